// The windowing layer under the launcher's window: one top-level window whose client
// area the launcher paints itself, the events it reacts to, its two timers and a message
// queue that any thread may post to. The window logic (launcher/ui) talks only to these
// interfaces; platform/sdl implements them over SDL2, platform/win32/ui over Win32, tests
// over a double.
//
// Threads: everything here belongs to the thread that created the window system (the
// main thread), except WindowSystem::post, which any thread may call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "errors/result.h"
#include "platform/window.h"

namespace lum::platform {

// The keys the launcher reacts to; every other key arrives as Other.
enum class KeyCode { Tab, Enter, Space, Escape, Up, Down, Other };

enum class CursorShape { Arrow, Hand };

struct WindowEvent {
  enum class Kind {
    MouseMove,        // X, Y: the pointer in client pixels (may lie outside while captured)
    ButtonDown,       // the left button went down at X, Y
    DoubleClick,      // the second press of a double click at X, Y (not a ButtonDown)
    ButtonUp,         // the left button went up at X, Y
    KeyDown,          // Key went down (auto-repeat included)
    Resized,          // the client area has a new size
    ScaleChanged,     // the display scale changed; X, Y, Width, Height: suggested frame
    CloseRequest,     // the user asked to close the window (a close with wParam 0)
    Posted,           // a message posted with WindowSystem::post: Message, WParam
    FrameTick,        // the periodic frame timer fired (ticks are coalesced)
    ActivationTimer,  // the one-shot activation timer fired
    Paint,            // a repaint was requested and the window can show it
    FrontRequest,     // another process asked this window to come to the front
                      // (platform/window_front.h)
  };
  Kind Type = Kind::Paint;
  int X = 0, Y = 0, Width = 0, Height = 0;
  KeyCode Key = KeyCode::Other;
  uint32_t Message = 0;
  uint64_t WParam = 0;
};

// An image for the window's icon: straight (not premultiplied) RGBA, rows top to bottom.
struct IconImage {
  int Width = 0, Height = 0;
  std::vector<uint8_t> Rgba;
};

struct WindowOptions {
  std::string Title;
  std::string ClassName;  // the X11 WM_CLASS, where the platform has one
  // The outer rectangle, frame included, in screen pixels.
  int X = 0, Y = 0, Width = 0, Height = 0;
  std::vector<IconImage> Icons;  // several sizes; the platform picks
  // The client area is never made smaller than this by the user (0: no limit).
  int MinClientWidth = 0, MinClientHeight = 0;
};

struct ScreenInfo {
  int Dpi = 0;  // the display's dots per inch, 0 when the platform cannot say
  int Width = 0, Height = 0;
};

// The launcher's window. Besides the questions of Window (visible, minimised, restore,
// raise, focus) it paints, sizes, shows and times.
class MainWindow : public Window {
 public:
  virtual int clientWidth() const = 0;
  virtual int clientHeight() const = 0;
  virtual bool maximised() const = 0;
  virtual void minimise() = 0;
  // Hides the window (no taskbar button); restore() shows it again.
  virtual void hide() = 0;
  // Puts the window's icon into the notification area with `tip` (UTF-8) as its tooltip.
  // A click on it arrives as a Posted event with the message TrayNotify and the event
  // (WM_LBUTTONUP, NIN_SELECT, ...) in WParam. The icon comes back by itself when the
  // shell restarts. False when the platform has no notification area or the shell
  // refused the icon.
  virtual bool addTrayIcon(const std::string& tip) = 0;
  // Takes the icon out of the notification area; harmless when it is not there.
  virtual void removeTrayIcon() = 0;
  // Shows the window maximised.
  virtual void maximise() = 0;
  // Moves and sizes the outer rectangle.
  virtual void setFrame(int x, int y, int width, int height) = 0;
  virtual void setCursor(CursorShape shape) = 0;
  // While captured, the window keeps receiving the mouse outside its area.
  virtual void setCapture(bool captured) = 0;
  // Asks for one Paint event once the pending events are handled; repeated requests
  // before it arrives make one paint. No paint while hidden or minimised.
  virtual void requestRepaint() = 0;
  // Shows a frame of clientWidth x clientHeight pixels (B, G, R, X bytes, rows without
  // padding) in one copy. Only the area (x0, y0)-(x1, y1) differs from the frame shown
  // before; the platform may copy just that, unless it lost the earlier frame (a new
  // surface after a resize, an expose). A frame of another size is ignored.
  virtual void present(std::span<const uint8_t> bgrx, int width, int height, int x0, int y0,
                       int x1, int y1) = 0;
  // The periodic frame timer (FrameTick) and the one-shot activation timer
  // (ActivationTimer). Starting a running timer restarts it; stopping a stopped one is
  // harmless.
  virtual void startFrameTimer(std::chrono::milliseconds interval) = 0;
  virtual void stopFrameTimer() = 0;
  virtual void startActivationTimer(std::chrono::milliseconds delay) = 0;
  virtual void stopActivationTimer() = 0;
  // Destroys the window; the loop returns once the current event is handled.
  virtual void destroy() = 0;
  // The address under which another process asks this window to come to the front
  // (askWindowToFront in platform/window_front.h); empty where the platform has none.
  virtual std::string frontAddress() const { return {}; }
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  virtual ScreenInfo screen() = 0;
  // Creates the one window, shown. Errors name the failed platform call.
  virtual Result<std::unique_ptr<MainWindow>> createWindow(const WindowOptions& options) = 0;
  // Delivers the window's events to `handle` until the window is destroyed.
  virtual void runLoop(const std::function<void(const WindowEvent&)>& handle) = 0;
  // Queues a Posted event for the window and wakes the loop. Any thread; does nothing
  // before the window exists and after it is gone.
  virtual void post(uint32_t message, uint64_t wParam) = 0;
};

}  // namespace lum::platform
