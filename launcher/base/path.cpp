/*
 * Works on path text alone and asks the file system nothing, so links are not resolved.
 * isAbsolutePath and absolutePath first turn backslashes into "/" in a Windows build and then let
 * rootLength decide where the root ends; joinPath, parentPath and baseName know only "/" and take
 * their input as it stands.
 */
#include "launcher/base/path.h"

#include <algorithm>
#include <vector>

#include "platform/path_style.h"

namespace lum {

std::string joinPath(std::string_view base, std::string_view name) {
  if (base.empty()) return std::string(name);
  std::string out(base);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string parentPath(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  // For "/a" the slash is at 0; cutting there would give an empty text instead of the root.
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string baseName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

namespace {

using platform::kWindowsPaths;

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The length of the root of a "/"-separated absolute path: "/" (1), "C:/" (3),
// "//server/share/" (up to the "/" after the share); 0 for a relative path.
size_t rootLength(std::string_view path) {
  if (kWindowsPaths) {
    if (path.size() >= 3 && isDriveLetter(path[0]) && path[1] == ':' && path[2] == '/') return 3;
    if (path.starts_with("//") && path.size() > 2 && path[2] != '/') {
      size_t server = path.find('/', 2);
      // "//server" without a share is root as a whole, so ".." cannot remove the server name.
      if (server == std::string_view::npos) return path.size();
      size_t share = path.find('/', server + 1);
      return share == std::string_view::npos ? path.size() : share + 1;
    }
  }
  return path.starts_with('/') ? 1 : 0;
}

std::string withSlashes(std::string_view path) {
  std::string out(path);
  if (kWindowsPaths) {
    for (char& c : out) {
      if (c == '\\') c = '/';
    }
  }
  return out;
}

}  // namespace

bool isAbsolutePath(std::string_view path) { return rootLength(withSlashes(path)) > 0; }

std::string absolutePath(std::string_view path, std::string_view workingFolder) {
  std::string full = withSlashes(path);
  if (rootLength(full) == 0) full = joinPath(withSlashes(workingFolder), full);
  // Measured again because joining may have put a root in front; with a relative working folder it
  // stays 0 and the result is relative.
  size_t root = rootLength(full);
  std::string out = full.substr(0, root);
  // A root such as "//server/share" lacks its closing "/", and the first part would otherwise run
  // into the share name.
  if (!out.empty() && out.back() != '/') out += '/';
  // These are views into full, which must not change until the parts are joined.
  std::vector<std::string_view> parts;
  std::string_view rest = std::string_view(full).substr(std::min(root, full.size()));
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // With no part left, ".." is dropped: "/a/../../b" gives "/b".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // "//server/share/" and "C:/" keep their closing "/" only when nothing follows.
  if (out.size() > 1 && out.back() == '/' && !parts.empty()) out.pop_back();
  return out;
}

std::string shownPath(std::string_view path) {
  std::string shown(path);
  if (kWindowsPaths) std::replace(shown.begin(), shown.end(), '/', '\\');
  return shown;
}

}  // namespace lum
