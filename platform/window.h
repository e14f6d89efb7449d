// The launcher's main window as the logic sees it: the few questions and requests that
// bringing the window forward after a self-update needs. The real window implements this
// over the platform's windowing system; tests use a double.
//
// Thread safety: main thread only, like the window itself.
#pragma once

namespace lum::platform {

class Window {
 public:
  virtual ~Window() = default;

  // The window is shown (not hidden). A minimised window still counts as visible.
  virtual bool visible() const = 0;
  // The window is minimised (iconic).
  virtual bool minimised() const = 0;
  // Shows the window and restores it from the minimised or maximised state.
  virtual void restore() = 0;
  // Raises the window above the others and asks for the input focus; the window manager
  // may refuse.
  virtual void raise() = 0;
  // The window has the input focus (it is the foreground window).
  virtual bool hasFocus() const = 0;
};

}  // namespace lum::platform
