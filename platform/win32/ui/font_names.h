// The family name under which GDI knows a TrueType or OpenType font file once it is
// registered: the legacy family (name id 1) of the file's name table, the Windows entry
// in US English first. The launcher needs it to ask GDI for a built-in font by name.
//
// A pure function over untrusted bytes: every offset is checked against the file.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace lum::platform::win32 {

// The family name in UTF-8, or nothing when the file has no readable one.
std::optional<std::string> fontFamilyName(std::span<const unsigned char> file);

}  // namespace lum::platform::win32
