// Paths as the logic handles them: UTF-8 text with "/" as separator (Windows takes it as
// well as "\\"; the platform layer turns it into what the system calls need).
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

// Whether `path` names a place independently of the working folder: it starts with "/"
// and, in a Windows build, also with a drive ("C:/", "C:\\") or a UNC share ("\\\\server",
// "//server").
bool isAbsolutePath(std::string_view path);

// `path` as an absolute path in the logic's form: relative to `workingFolder` unless
// absolute, "." and ".." resolved without climbing above the root ("/", "C:/" or
// "//server/share/"), no doubled or trailing "/"; in a Windows build backslashes become
// "/" first.
std::string absolutePath(std::string_view path, std::string_view workingFolder);

// `path` as a player reads it in a message: with the platform's separators (backslashes
// in a Windows build).
std::string shownPath(std::string_view path);

}  // namespace lum
