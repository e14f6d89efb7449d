#include "platform/user_folders.h"

#include <windows.h>

#include <string>

#include "platform/win32/wide.h"

namespace lum::platform {

namespace {

// The variable as Windows keeps it, in UTF-16: the ANSI view of the environment turns a
// letter outside the system's code page (a user name "Zoë" under a Cyrillic one, any
// Chinese name under a Western one) into "?", and the folder into one that does not exist.
std::string environmentUTF8(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return {};
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.resize(n);  // n counts the terminating NUL when the buffer was too small
  }
  Result<std::string> text = win32::narrow(value);
  return text ? *text : std::string();
}

}  // namespace

std::string userSettingsFile(const std::string& app, const std::string& name) {
  const std::string base = environmentUTF8(L"APPDATA");
  if (base.empty()) return {};
  return base + "\\" + app + "\\" + name;
}

}  // namespace lum::platform
