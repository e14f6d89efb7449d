#include "platform/win32/ui/foreground.h"

namespace lum::platform::win32 {

namespace {
constexpr UINT showNoMove = SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW;
}  // namespace

void bringToFront(HWND window) {
  SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, showNoMove);
  SetForegroundWindow(window);
  HWND foreground = GetForegroundWindow();
  if (foreground != nullptr && foreground != window) {
    // A process may take the foreground from a thread whose input it shares.
    const DWORD own = GetCurrentThreadId();
    const DWORD theirs = GetWindowThreadProcessId(foreground, nullptr);
    if (theirs != 0 && theirs != own && AttachThreadInput(own, theirs, TRUE) != FALSE) {
      BringWindowToTop(window);
      SetActiveWindow(window);
      SetForegroundWindow(window);
      AttachThreadInput(own, theirs, FALSE);
    }
    SetForegroundWindow(window);
  }
  UpdateWindow(window);
  if (GetForegroundWindow() != window) {
    SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, showNoMove);
    SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, showNoMove);
    SetForegroundWindow(window);
  }
}

}  // namespace lum::platform::win32
