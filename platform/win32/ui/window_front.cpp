// Bringing the launcher's window to the front on Windows. The asking process is the one
// the user just started, so it may hand the foreground on: it allows the running
// launcher's process to take it and posts the window our front request, which the
// running launcher receives as FrontRequest and answers by restoring and raising itself
// (from the notification area too). A stale address (the launcher ended, and the handle
// now names another window, or none) reaches nobody: the class must be ours.
#include <windows.h>

#include <string>

#include "errors/error.h"
#include "platform/win32/ui/message_decoding.h"
#include "platform/window_front.h"

namespace lum::platform {

namespace {
constexpr wchar_t launcherClass[] = L"LumenfallLUMLauncherWindowV100";
}  // namespace

Result<void> askWindowToFront(const std::string& address) {
  const std::optional<uint64_t> handle = win32::windowOfFrontAddress(address);
  if (!handle) return std::unexpected(errorf("keine Fensteradresse: {}", address));
  HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(*handle));
  wchar_t name[64] = {};
  if (IsWindow(window) == FALSE || GetClassNameW(window, name, 64) == 0 ||
      std::wstring(name) != launcherClass) {
    return std::unexpected(errorf("kein Launcher-Fenster unter {}", address));
  }
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process != 0) (void)AllowSetForegroundWindow(process);
  if (PostMessageW(window, win32::frontRequestMessage, 0, 0) == FALSE) {
    return std::unexpected(errorf("PostMessage an {}: Fehler {}", address, GetLastError()));
  }
  return {};
}

}  // namespace lum::platform
