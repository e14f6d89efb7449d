// A real X display for end-to-end tests of the launcher window: Xvfb on a display number
// it picks itself, openbox beside it (without a window manager an X11 window can be
// neither framed nor minimised), and the tools that drive and watch the window: xdotool
// for the pointer and the keyboard, xprop and xwininfo for the window's state, ImageMagick
// for screenshots. Everything stays on the machine; Xvfb listens on no TCP port.
//
// Tests only: failures throw std::runtime_error, which GoogleTest reports. The session
// sets DISPLAY for the test process, so every program the test starts uses it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/ui/image.h"
#include "tests/support/child_process.h"
#include "tests/support/waiting.h"

namespace lum::test {

struct WindowInfo {
  std::string Id;
  int X = 0, Y = 0, Width = 0, Height = 0;  // the client area on the screen
};

class XSession {
 public:
  XSession();  // Xvfb 1920 x 1080 x 24 and openbox, ready
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  const std::string& display() const { return display_; }

  // Runs a tool to its end and returns what it printed; throws when it fails.
  std::string run(const std::vector<std::string>& argv);
  // The same, but a failure gives nothing instead.
  std::optional<std::string> tryRun(const std::vector<std::string>& argv);

  // The first visible window whose title is `title`, waiting at most `timeout`.
  std::optional<std::string> findWindow(const std::string& title, std::chrono::milliseconds timeout);
  WindowInfo geometry(const std::string& id);
  // The window is iconic (minimised) by its WM_STATE.
  bool iconic(const std::string& id);
  // A property of the window as xprop prints it ("" when it has none).
  std::string property(const std::string& id, const std::string& name);
  // Whether the window manager stacks window `upper` above window `lower` (both framed).
  bool stackedAbove(const std::string& upper, const std::string& lower);
  // Whether the window manager has made the window the active one.
  bool active(const std::string& id);

  // Moves the pointer to the design point (x, y) of a 1280 x 720 design space stretched
  // over the window's client area and clicks the left button there.
  void clickDesign(const WindowInfo& w, int x, int y);
  void moveDesign(const WindowInfo& w, int x, int y);
  // Holds the left button down, or lets it go, wherever the pointer is.
  void button(bool down);
  // Asks for a client area of width x height pixels (the window may keep a larger one).
  void resize(const std::string& id, int width, int height);
  // Raises the window above the others.
  void raise(const std::string& id);
  // Clicks the left button at the screen point (x, y).
  void clickAt(int x, int y);
  // Gives the window the input focus and types the keys (xdotool key names).
  void keys(const std::string& id, const std::vector<std::string>& names);
  // Asks the window to close as its close button does (openbox's Alt+F4).
  void requestClose(const std::string& id);

  // The window's client area as it is on the screen now (premultiplied RGBA).
  ui::Image screenshot(const WindowInfo& w);
  // The same, saved as a PNG file at `path`.
  void saveScreenshot(const WindowInfo& w, const std::string& path);

 private:
  int xvfbPid_ = -1;
  std::string display_;
  std::unique_ptr<ChildProcess> windowManager_;
};

// The average colour (R, G, B) of the design rectangle `r` in a screenshot of `w`.
struct AverageColour {
  double R = 0, G = 0, B = 0;
};
AverageColour averageDesign(const ui::Image& shot, const WindowInfo& w, ui::Rect r);

// How much longer than written every wait of a journey may last. The limits only end a
// wait for a look or an event that never comes (nothing here bounds how fast the launcher
// must be), and a window, an X server and a window manager that share a loaded machine
// with other tests can be several times slower than the figures were written for.
inline constexpr int kWaitRoom = 4;

// Waits until `ready` holds, polling every 50 ms, at most `timeout` (stretched by the room
// above and the test time scale); its last answer.
template <typename F>
bool waitFor(std::chrono::milliseconds timeout, F&& ready) {
  const auto end = std::chrono::steady_clock::now() + scaled(timeout) * kWaitRoom;
  while (true) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace lum::test
