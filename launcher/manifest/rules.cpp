#include "launcher/manifest/rules.h"

#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The bytes the path rules look at, as marks found in one pass over a text.
enum ByteMark : unsigned {
  kControlByte = 1,  // below 0x20: NUL, TAB, CR and LF among them
  kBackslash = 2,
  kColon = 4,
  kDoubleSlash = 8,  // "//"
  kSlashDot = 16,    // "/."
};

// The marks of `text`, byte by byte.
unsigned exactByteMarks(std::string_view text) {
  unsigned marks = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char after = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c < 0x20) marks |= kControlByte;
    if (c == '\\') marks |= kBackslash;
    if (c == ':') marks |= kColon;
    if (c == '/' && after == '/') marks |= kDoubleSlash;
    if (c == '/' && after == '.') marks |= kSlashDot;
  }
  return marks;
}

#if defined(__SSE2__)
// Whether any of the 16 bytes `x` would be marked; `next` holds the byte after each.
inline __m128i anyMark(__m128i x, __m128i next) {
  const __m128i slash = _mm_cmpeq_epi8(x, _mm_set1_epi8('/'));
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
  const __m128i pair = _mm_or_si128(_mm_cmpeq_epi8(next, _mm_set1_epi8('/')),
                                    _mm_cmpeq_epi8(next, _mm_set1_epi8('.')));
  return _mm_or_si128(_mm_or_si128(control, _mm_and_si128(slash, pair)),
                      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\\')),
                                   _mm_cmpeq_epi8(x, _mm_set1_epi8(':'))));
}

inline __m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Whether `text` has any mark, sixteen bytes at a time.
bool anyByteMark(std::string_view text) {
  const char* p = text.data();
  const size_t n = text.size();
  __m128i marks = _mm_setzero_si128();
  if (n >= 17) {
    for (size_t i = 0; i + 17 <= n; i += 16) marks = _mm_or_si128(marks, anyMark(load16(p + i), load16(p + i + 1)));
    // The last pairs again, from 17 bytes before the end; the last byte has no pair.
    marks = _mm_or_si128(marks, anyMark(load16(p + n - 17), load16(p + n - 16)));
    marks = _mm_or_si128(marks, anyMark(_mm_set1_epi8(p[n - 1]), _mm_set1_epi8('a')));
  } else {
    // A short text, in a buffer whose filler marks nothing and pairs with nothing.
    char buffer[17];
    std::memset(buffer, 'a', sizeof(buffer));
    if (n > 0) std::memcpy(buffer, p, n);
    marks = anyMark(load16(buffer), load16(buffer + 1));
  }
  return _mm_movemask_epi8(marks) != 0;
}
#endif

// These rules run for several texts of every file of a manifest, and nearly every text has
// no mark at all: with SSE2 (every x86-64) that is found sixteen bytes at a time, and only
// a text with a mark is looked at byte by byte.
unsigned byteMarks(std::string_view text) {
#if defined(__SSE2__)
  if (!anyByteMark(text)) return 0;
#endif
  return exactByteMarks(text);
}

// True when the path has no NUL, backslash or colon and no place where a segment could be
// empty, "." or "..": it neither begins with "." or "/" nor ends with "/", and no "/" is
// followed by "/" or ".". Such a path has nothing for the exact scan to find; nearly every
// path is one.
bool isPlainPath(std::string_view path) {
  if (path.empty() || path.front() == '.' || path.front() == '/' || path.back() == '/') return false;
  return byteMarks(path) == 0;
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
  const unsigned marks = byteMarks(name);
  if (marks & kControlByte) {
    // Only NUL, TAB, CR and LF are refused among the control bytes.
    for (char c : name) {
      if (c == '\0' || c == '\t' || c == '\r' || c == '\n') return false;
    }
  }
  if (marks & (kBackslash | kColon | kDoubleSlash)) return false;
  // The component check only when a component may be "." or "..".
  if (name.front() != '.' && !(marks & kSlashDot)) return true;
  const size_t n = name.size();
  for (size_t start = 0; start <= n;) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = n;
    std::string_view component = name.substr(start, slash - start);
    if (component == "." || component == "..") return false;
    start = slash + 1;
  }
  return true;
}

namespace {

// Whether every byte of `text` is a hex digit, upper-case letters counting only with
// `allowUpper`. Hash digits are random, so a branch per digit would mispredict half the
// time: sixteen at a time with SSE2, else without branches.
bool allHexDigits(std::string_view text, bool allowUpper) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = 0;
  unsigned bad = 0;
#if defined(__SSE2__)
  const __m128i upper = _mm_set1_epi8(allowUpper ? 0x20 : 0);
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i letter = _mm_or_si128(x, upper);
    // Signed comparisons: a byte of 0x80 or above is below '0' and 'a' here.
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
    const __m128i hexLetter = _mm_and_si128(_mm_cmpgt_epi8(letter, _mm_set1_epi8('a' - 1)),
                                            _mm_cmplt_epi8(letter, _mm_set1_epi8('f' + 1)));
    bad |= static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(digit, hexLetter))) ^ 0xFFFFu;
  }
#endif
  for (; i < n; ++i) {
    const unsigned c = static_cast<unsigned char>(p[i]);
    const unsigned letter = (allowUpper ? (c | 0x20u) : c) - 'a';
    bad |= static_cast<unsigned>(c - '0' > 9u) & static_cast<unsigned>(letter > 5u);
  }
  return bad == 0;
}

}  // namespace

bool rfSHA(std::string_view text) {
  return text.size() == 64 && allHexDigits(text, false);
}

namespace {

bool isCanonicalLength(std::string_view text) { return text.size() == 64; }

// The common case, published as 64 hex digits and nothing else: nothing to trim or lower
// beyond ASCII.
bool isPlainHex64(std::string_view text) {
  return isCanonicalLength(text) && allHexDigits(text, true);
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
