#include "launcher/manifest/rules.h"

#include <vector>

#include "launcher/base/text.h"

namespace lum {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

namespace {

// True when the lexically cleaned form of `path` is ".", "..", begins with "../" or differs
// from `path`. For a relative path that is exactly the case when it is not made of
// non-empty segments joined by single "/" with none of them "." or "..", which is checked
// here without building the cleaned form (this runs for every file of a manifest).
bool hasUnsafeSegments(std::string_view path) {
  if (!path.empty() && path.front() == '/') {
    std::string cleaned = cleanPath(path);
    return cleaned != path;
  }
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters a URL path carries as they are: the unreserved ones and the reserved ones
// that keep no special meaning inside a path.
bool pathKeeps(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<void> validateLogicalPath(std::string_view path) {
  if (path.empty() || contains(path, std::string_view("\0", 1)) || contains(path, "\\")) {
    return std::unexpected(Error("ungültiger Resource-Pfad"));
  }
  if (path.front() == '/' || path.front() == '~' || contains(path, ":")) {
    return std::unexpected(Error("absolute/unsichere Resource-Pfade sind nicht erlaubt"));
  }
  if (hasUnsafeSegments(path)) {
    return std::unexpected(Error("Resource-Pfad enthält unsichere Segmente"));
  }
  return ok();
}

Result<void> validateRemotePath(std::string_view name) {
  if (name.empty() || contains(name, std::string_view("\0", 1)) || contains(name, "\\") ||
      name.front() == '/' || contains(name, "://")) {
    return std::unexpected(Error("ungültiger Server-Pfad"));
  }
  if (hasUnsafeSegments(name)) {
    return std::unexpected(Error("Server-Pfad enthält unsichere Segmente"));
  }
  return ok();
}

bool rfSafe(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (c == '\\' || c == ':' || c == '\0' || c == '\t' || c == '\r' || c == '\n') return false;
  }
  if (name.front() == '/') return false;
  std::string framed = "/" + std::string(name) + "/";
  if (contains(framed, "/../") || contains(framed, "/./")) return false;
  return !contains(name, "//");
}

bool rfSHA(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!isHexDigit(c) || (c >= 'A' && c <= 'F')) return false;
  }
  return true;
}

Result<std::string> normalizeHash(std::string_view text) {
  // Full Unicode lower-casing, as the publishing side does it: a non-ASCII letter may
  // change the length in bytes, which decides between the two messages below.
  std::string lowered = unicodeLower(trimSpace(text));
  if (lowered.size() != 64) {
    return std::unexpected(Error("SHA-256 muss 64 Hex-Zeichen haben"));
  }
  for (char c : lowered) {
    if (!isHexDigit(c)) return std::unexpected(Error("ungültiger SHA-256"));
  }
  return lowered;
}

Result<Digest32> decodeHash32(std::string_view text) {
  LUM_ASSIGN_OR_RETURN(std::string canonical, normalizeHash(text));
  std::optional<std::string> bytes = hexDecode(canonical);
  Digest32 digest{};
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>((*bytes)[i]);
  return digest;
}

Result<std::string> resolveServerURL(std::string_view baseURL, std::string_view name) {
  LUM_TRY(validateRemotePath(name));
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url(baseURL);
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (pathKeeps(c)) {
      url += ch;
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 0x0F];
    }
  }
  return url;
}

}  // namespace lum
