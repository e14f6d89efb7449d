// Paths as the logic handles them: UTF-8 text with "/" as separator.
#pragma once

#include <string>
#include <string_view>

namespace lum {

// `base` and `name` joined by one "/" (no cleaning).
std::string joinPath(std::string_view base, std::string_view name);

// The folder that holds `path`: "." for a bare name, "/" for a name in the root.
std::string parentPath(std::string_view path);

// The last component of `path`.
std::string baseName(std::string_view path);

}  // namespace lum
