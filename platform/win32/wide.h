// UTF-8 (the logic's text) and UTF-16 (Win32's), and the logic's paths ("/" separated,
// UTF-8) as Win32 calls take them.
//
// Each conversion carries a text over exactly or fails with ERROR_NO_UNICODE_TRANSLATION:
// invalid UTF-8, an unpaired surrogate, and a NUL character (where Win32 would end the
// string) are refused. A stand-in character or a cut would turn a name into another one,
// and a path into another file.
#pragma once

#include <string>
#include <string_view>

#include "errors/result.h"

namespace lum::platform::win32 {

Result<std::wstring> widen(std::string_view text);
Result<std::string> narrow(std::wstring_view text);

// `path` as an absolute Win32 path with the "\\?\" prefix (so that no MAX_PATH limit
// applies): separators become backslashes, a relative path is taken from the working
// folder, "." and ".." are resolved (the prefix turns that off in the system calls).
Result<std::wstring> longPath(const std::string& path);

// A path from the system ("C:\x\y", "\\?\C:\x\y") as the logic writes it ("C:/x/y").
Result<std::string> logicPath(std::wstring_view systemPath);

}  // namespace lum::platform::win32
