/*
 * Converts text between UTF-8 and UTF-16 and rewrites paths on top of that. widen and narrow
 * measure with one system call, allocate, then convert with a second. longPath begins with widen
 * and logicPath ends with narrow, so both pass on their refusals.
 */
#include "platform/win32/wide.h"

#include <windows.h>

#include "platform/errors.h"

namespace lum::platform::win32 {

namespace {

Error notTranslatable(std::string_view what) {
  return systemError(std::string(what), "", ERROR_NO_UNICODE_TRANSLATION);
}

}  // namespace

Result<std::wstring> widen(std::string_view text) {
  // The system call rejects a length of 0, so empty text is answered here.
  if (text.empty()) return std::wstring();
  if (text.find('\0') != std::string_view::npos) return std::unexpected(notTranslatable("UTF-16"));
  const int size = static_cast<int>(text.size());
  // With an explicit length the view needs no terminating NUL and n counts none: "Zoë" is 4 bytes
  // and gives 3.
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (n <= 0) return std::unexpected(notTranslatable("UTF-16"));
  std::wstring out(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), n) != n) {
    return std::unexpected(notTranslatable("UTF-16"));
  }
  return out;
}

Result<std::string> narrow(std::wstring_view text) {
  if (text.empty()) return std::string();
  if (text.find(L'\0') != std::wstring_view::npos) return std::unexpected(notTranslatable("UTF-8"));
  const int size = static_cast<int>(text.size());
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, nullptr, 0,
                                    nullptr, nullptr);
  if (n <= 0) return std::unexpected(notTranslatable("UTF-8"));
  std::string out(static_cast<size_t>(n), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), size, out.data(), n,
                          nullptr, nullptr) != n) {
    return std::unexpected(notTranslatable("UTF-8"));
  }
  return out;
}

Result<std::wstring> longPath(const std::string& path) {
  LUM_ASSIGN_OR_RETURN(std::wstring wide, widen(path));
  // Comes before the prefix test, so "//?/C:/x" also counts as prefixed.
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  if (wide.starts_with(L"\\\\?\\")) return wide;
  // Without a buffer the count includes the NUL, with one it does not: "C:\x" gives 5, then 4.
  DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return wide;  // the call that uses it reports what is wrong
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  full.resize(n);
  // Device names keep their form: "NUL" resolves to "\\.\NUL".
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
  // "\\server\share" loses its two backslashes and becomes "\\?\UNC\server\share".
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

Result<std::string> logicPath(std::wstring_view systemPath) {
  std::wstring p(systemPath);
  // Tested first because the shorter prefix matches too and would leave "UNC\server\share".
  if (p.starts_with(L"\\\\?\\UNC\\")) {
    p = L"\\\\" + p.substr(8);
  } else if (p.starts_with(L"\\\\?\\")) {
    p = p.substr(4);
  }
  for (wchar_t& c : p) {
    if (c == L'\\') c = L'/';
  }
  return narrow(p);
}

}  // namespace lum::platform::win32
