// UTF-8 texts as the NUL-terminated UTF-16 strings the W functions take.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace lum::platform::win32 {

// `text` in UTF-16 (invalid UTF-8 becomes U+FFFD); a text with a NUL character gives an
// empty string, since Win32 would cut it there.
inline std::wstring wide(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(std::max(0, n)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

}  // namespace lum::platform::win32
