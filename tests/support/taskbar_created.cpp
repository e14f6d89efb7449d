// lum_taskbar_created: tells every top-level window that the shell's taskbar was created
// anew, as Explorer does when it starts again; the window journey under Wine runs it to
// see the launcher's tray icon survive a shell restart.
#include <windows.h>

int main() {
  const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
  if (message == 0) return 1;
  return PostMessageW(HWND_BROADCAST, message, 0, 0) != FALSE ? 0 : 1;
}
