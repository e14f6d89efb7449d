// UTF-8 texts as the NUL-terminated UTF-16 strings the window's W functions take.
#pragma once

#include <string>
#include <string_view>

#include "platform/win32/wide.h"

namespace lum::platform::win32 {

// `text` in UTF-16; a text that cannot be carried over exactly (one with a NUL character,
// which Win32 would cut there, or invalid UTF-8) gives an empty string.
inline std::wstring wide(std::string_view text) { return widen(text).value_or(std::wstring()); }

}  // namespace lum::platform::win32
