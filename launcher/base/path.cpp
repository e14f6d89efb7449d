/*
 * Joins and splits paths purely as text, without touching the file system or resolving dots.
 */
#include "launcher/base/path.h"

namespace lum {

std::string joinPath(std::string_view base, std::string_view name) {
  if (base.empty()) return std::string(name);
  std::string out(base);
  // Both "data" and "data/" joined with "a" give "data/a".
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string parentPath(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string baseName(std::string_view path) {
  // A trailing slash leaves an empty name: "a/b/" gives "", and its parentPath is "a/b".
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace lum
