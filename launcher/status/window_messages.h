// The private window messages the logic posts to the main window, from any thread.
//
// The window registers its poster once it exists (that is `mainWindow` becoming non-zero);
// until then, and after it is gone, posting does nothing. A poster only queues the message
// and wakes the window's loop: it never paints and never takes the status lock.
#pragma once

#include <cstdint>

namespace lum {

enum class WindowMessage : uint32_t {
  StatusChanged = 0x8029,     // the status record changed: repaint from a snapshot
  GameEnded = 0x802A,         // the game started by the launcher has ended
  GameStarted = 0x802B,       // the game acknowledged its start token
  TrayNotify = 0x802C,        // the notification-area icon was used
  FinishActivation = 0x802D,  // bring the window forward after a self-update
  MusicReady = 0x802F,        // the background music has been rendered (0x802E is the
                              // Windows front request's)
  Close = 0x0010,             // WM_CLOSE; wParam 1 marks a close the launcher asked for
};

using WindowPoster = void (*)(WindowMessage message, uint64_t wParam);

// Registers the window's poster, or removes it with nullptr.
void setWindowPoster(WindowPoster poster);

// True once the window has registered its poster.
bool windowExists();

// Posts `message` to the window if it exists.
void postWindowMessage(WindowMessage message, uint64_t wParam = 0);

}  // namespace lum
