#include "platform/win32/ui/foreground.h"

namespace lum::platform::win32 {

namespace {
constexpr UINT showNoMove = SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW;
}  // namespace

void bringToFront(HWND window) {
  // Through the topmost band and back to the top of the others: a plain HWND_TOP may
  // leave the window below those of other programs (under Wine, below every window that
  // is not Wine's), while the band is the window manager's to keep.
  SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, showNoMove);
  SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, showNoMove);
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
}

}  // namespace lum::platform::win32
