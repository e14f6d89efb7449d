#include "launcher/manifest/rules.h"

#include <cstdint>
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

// What the path rules look at, found in one pass (these rules run for every file of a
// manifest, so they avoid building the cleaned form).
struct PathFacts {
  bool NulOrBackslash = false;
  bool Colon = false;
  bool SchemeSeparator = false;  // "://"
  // An empty, "." or ".." segment. For a path that does not begin with "/" this is exactly
  // the case in which its cleaned form is ".", "..", begins with "../" or differs from it.
  bool UnsafeSegment = false;
};

// A quick pass with no branch per byte, which the compiler vectorises: true when the path
// has no NUL, backslash or colon and no place where a segment could be empty, "." or "..":
// it neither begins with "." or "/" nor ends with "/", and no "/" is followed by "/" or
// ".". Such a path has nothing for the exact scan to find; nearly every path is one.
bool isPlainPath(std::string_view path) {
  if (path.empty()) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(path.data());
  const size_t n = path.size();
  unsigned odd = (b[0] == '.') | (b[0] == '/') | (b[n - 1] == '/');
  for (size_t i = 0; i < n; ++i) odd |= (b[i] == 0) | (b[i] == '\\') | (b[i] == ':');
  for (size_t i = 0; i + 1 < n; ++i) odd |= (b[i] == '/') & ((b[i + 1] == '/') | (b[i + 1] == '.'));
  return odd == 0;
}

PathFacts scanPath(std::string_view path) {
  PathFacts facts;
  if (isPlainPath(path)) return facts;
  size_t segment = 0;  // where the current segment begins
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string_view part = path.substr(segment, i - segment);
      if (part.empty() || part == "." || part == "..") facts.UnsafeSegment = true;
      segment = i + 1;
    } else if (path[i] == '\0' || path[i] == '\\') {
      facts.NulOrBackslash = true;
    } else if (path[i] == ':') {
      facts.Colon = true;
      if (path.substr(i, 3) == "://") facts.SchemeSeparator = true;
    }
  }
  return facts;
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
  const PathFacts facts = scanPath(path);
  if (path.empty() || facts.NulOrBackslash) {
    return std::unexpected(Error("ungültiger Resource-Pfad"));
  }
  if (path.front() == '/' || path.front() == '~' || facts.Colon) {
    return std::unexpected(Error("absolute/unsichere Resource-Pfade sind nicht erlaubt"));
  }
  if (facts.UnsafeSegment) {
    return std::unexpected(Error("Resource-Pfad enthält unsichere Segmente"));
  }
  return ok();
}

Result<void> validateRemotePath(std::string_view name) {
  const PathFacts facts = scanPath(name);
  if (name.empty() || facts.NulOrBackslash || name.front() == '/' || facts.SchemeSeparator) {
    return std::unexpected(Error("ungültiger Server-Pfad"));
  }
  if (facts.UnsafeSegment) {
    return std::unexpected(Error("Server-Pfad enthält unsichere Segmente"));
  }
  return ok();
}

bool rfSafe(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  // One pass with no branch per byte; the component check below only when a component
  // may be "." or "..".
  const auto* b = reinterpret_cast<const unsigned char*>(name.data());
  const size_t n = name.size();
  unsigned refused = 0;
  for (size_t i = 0; i < n; ++i) {
    refused |= (b[i] == '\\') | (b[i] == ':') | (b[i] == 0) | (b[i] == '\t') | (b[i] == '\r') |
               (b[i] == '\n');
  }
  unsigned dotted = b[0] == '.';
  for (size_t i = 0; i + 1 < n; ++i) {
    refused |= (b[i] == '/') & (b[i + 1] == '/');  // an empty component
    dotted |= (b[i] == '/') & (b[i + 1] == '.');
  }
  if (refused) return false;
  if (!dotted) return true;
  for (size_t start = 0; start <= n;) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = n;
    std::string_view component = name.substr(start, slash - start);
    if (component == "." || component == "..") return false;
    start = slash + 1;
  }
  return true;
}

// Hash digits are random, so a branch per digit would mispredict half the time: these
// tests accumulate without branches (and vectorise).
unsigned nonHexDigits(std::string_view text, bool allowUpper) {
  unsigned bad = 0;
  for (char ch : text) {
    const unsigned c = static_cast<unsigned char>(ch);
    const unsigned letter = (allowUpper ? (c | 0x20u) : c) - 'a';
    bad |= static_cast<unsigned>(c - '0' > 9u) & static_cast<unsigned>(letter > 5u);
  }
  return bad;
}

bool rfSHA(std::string_view text) {
  return text.size() == 64 && nonHexDigits(text, false) == 0;
}

namespace {

bool isCanonicalLength(std::string_view text) { return text.size() == 64; }

// The common case, published as 64 hex digits and nothing else: nothing to trim or lower
// beyond ASCII.
bool isPlainHex64(std::string_view text) {
  return isCanonicalLength(text) && nonHexDigits(text, true) == 0;
}

}  // namespace

Result<void> checkHash(std::string_view text) {
  if (isPlainHex64(text)) return ok();
  LUM_TRY(normalizeHash(text));
  return ok();
}

Result<std::string> normalizeHash(std::string_view text) {
  if (isPlainHex64(text)) return asciiLower(text);
  // Full Unicode lower-casing, not only ASCII: a non-ASCII letter may change the length in
  // bytes (the Kelvin sign becomes "k"), which decides between the two messages below.
  std::string lowered = unicodeLower(trimSpace(text));
  if (!isCanonicalLength(lowered)) {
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

bool sameSHA256(std::string_view a, std::string_view b) {
  Result<std::string> first = normalizeHash(a);
  Result<std::string> second = normalizeHash(b);
  return first && second && *first == *second;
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
