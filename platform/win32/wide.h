// UTF-8 (the logic's text) and UTF-16 (Win32's), and the logic's paths ("/" separated,
// UTF-8) as Win32 calls take them.
#pragma once

#include <string>
#include <string_view>

namespace lum::platform::win32 {

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

// `path` as an absolute Win32 path with the "\\?\" prefix (so that no MAX_PATH limit
// applies): separators become backslashes, a relative path is taken from the working
// folder, "." and ".." are resolved (the prefix turns that off in the system calls).
std::wstring longPath(const std::string& path);

// A path from the system ("C:\x\y", "\\?\C:\x\y") as the logic writes it ("C:/x/y").
std::string logicPath(std::wstring_view systemPath);

}  // namespace lum::platform::win32
