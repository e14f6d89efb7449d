#include "launcher/manifest/decode.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "launcher/base/text.h"
#include "launcher/manifest/validate.h"

namespace lum {
namespace {

namespace dom = simdjson::dom;
using simdjson::dom::element_type;

// The deepest nesting of arrays and objects the reader accepts; deeper is invalid JSON.
// The same limit as the reader of the publishing tools, so a document that they accept
// in an ignored member is accepted here too.
constexpr size_t kMaxDepth = 10000;

// ---------------------------------------------------------------------------------------
// Preparing the bytes for simdjson

std::optional<uint32_t> hex4(std::string_view text, size_t pos) {
  if (pos + 4 > text.size()) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data() + pos, text.data() + pos + 4, value, 16);
  if (ec != std::errc() || end != text.data() + pos + 4) return std::nullopt;
  return value;
}

// Length of the JSON number at `pos` (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?), or 0
// when the text there is not one.
size_t numberLength(std::string_view text, size_t pos) {
  const auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  size_t i = pos;
  if (i < text.size() && text[i] == '-') ++i;
  if (!digit(i)) return 0;
  if (text[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < text.size() && text[i] == '.') {
    if (!digit(i + 1)) return 0;
    ++i;
    while (digit(i)) ++i;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (!digit(j)) return 0;
    while (digit(j)) ++j;
    i = j;
  }
  return i - pos;
}

// True when the number (valid JSON) overflows a double. Underflow is fine: it reads as 0.
bool overflowsDouble(std::string_view number) {
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc()) return std::isinf(value);
  // Out of range one way or the other: the decimal exponent of the value tells which.
  const size_t e = number.find_first_of("eE");
  std::string_view mantissa = number.substr(0, e);
  if (mantissa.front() == '-') mantissa.remove_prefix(1);
  const size_t dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : mantissa.substr(dot + 1);
  int64_t magnitude = 0;
  if (whole != "0") {  // JSON has no leading zeros apart from a lone "0"
    magnitude = static_cast<int64_t>(whole.size()) - 1;
  } else {
    const size_t first = fraction.find_first_not_of('0');
    if (first == std::string_view::npos) return false;  // zero
    magnitude = -static_cast<int64_t>(first) - 1;
  }
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = number.substr(e + 1);
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    for (char d : digits) exponent = std::min<int64_t>(exponent * 10 + (d - '0'), int64_t{1} << 40);
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

// True when simdjson holds the number as an int64, a uint64 or a finite double.
bool simdjsonRepresents(std::string_view number) {
  const bool integer = number.find_first_of(".eE") == std::string_view::npos;
  if (!integer) return !overflowsDouble(number);
  const char* end = number.data() + number.size();
  if (number.front() == '-') {
    int64_t value = 0;
    return std::from_chars(number.data(), end, value).ec == std::errc();
  }
  uint64_t value = 0;
  return std::from_chars(number.data(), end, value).ec == std::errc();
}

// simdjson refuses three things in a document that is valid JSON to the publishing tools:
// invalid UTF-8 inside strings, \u escapes of unpaired surrogates, and numbers beyond its
// 64-bit integers and doubles. This rewrites exactly those, as that reader sees them:
// U+FFFD for each invalid byte and for each unpaired surrogate, and a fractional number in
// place of an unrepresentable one (it fails wherever an integer is expected and is skipped
// in an ignored member, like the original). Everything else is copied, so a document that
// is invalid for another reason stays invalid. Runs only after simdjson refused the bytes.
std::string repairForParser(std::string_view in) {
  // No rewrite makes a byte more than three (an invalid byte becomes U+FFFD), so this one
  // reservation is never outgrown: growing by doubling would briefly hold two copies. The
  // spare bytes at the end are simdjson's padding, so it reads this string in place.
  std::string out;
  out.reserve(3 * in.size() + simdjson::SIMDJSON_PADDING);
  bool inString = false;
  size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    if (!inString) {
      if (c == '"') inString = true;
      size_t length = (c == '-' || (c >= '0' && c <= '9')) ? numberLength(in, i) : 0;
      if (length > 0) {
        std::string_view number = in.substr(i, length);
        out += simdjsonRepresents(number) ? number : std::string_view("0.5");
        i += length;
      } else {
        out += static_cast<char>(c);
        ++i;
      }
      continue;
    }
    if (c == '"') {
      inString = false;
      out += '"';
      ++i;
    } else if (c == '\\') {
      std::optional<uint32_t> unit;
      if (i + 1 < in.size() && in[i + 1] == 'u') unit = hex4(in, i + 2);
      if (unit && *unit >= 0xD800 && *unit <= 0xDFFF) {
        std::optional<uint32_t> low;
        if (*unit < 0xDC00 && in.substr(i + 6, 2) == "\\u") low = hex4(in, i + 8);
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
          out.append(in.substr(i, 12));
          i += 12;
        } else {
          out += "\\uFFFD";
          i += 6;
        }
      } else {
        // Any other escape goes through as it is; simdjson judges it.
        out.append(in.substr(i, 2));
        i += 2;
      }
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      DecodedRune d = decodeRune(in, i);
      if (d.Rune == kReplacementChar && d.Length == 1) {
        appendUTF8(out, kReplacementChar);
      } else {
        out.append(in.substr(i, d.Length));
      }
      i += d.Length;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Member names

// A member name of a record, as it is published.
struct FieldName {
  std::string_view Key;
  int Id;
};

char foldASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Simple case folding of `key` against the ASCII name: ASCII letters in either case, and
// the two non-ASCII letters that fold to ASCII ones, long s (U+017F) and Kelvin (U+212A).
bool foldEqual(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char n : name) {
    if (i >= key.size()) return false;
    const char lower = foldASCII(n);
    if (static_cast<unsigned char>(key[i]) < 0x80) {
      if (foldASCII(key[i]) != lower) return false;
      ++i;
    } else if (lower == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (lower == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// The field a member name stands for: the exact name first, else one that matches without
// regard to case; nullptr for a member to ignore. The entry itself, so that its name and
// its id cannot come from different tables.
const FieldName* findField(std::string_view key, std::span<const FieldName> fields) {
  for (const FieldName& f : fields) {
    // The first byte first: most names differ there, and it saves a call to memcmp.
    if (f.Key.size() == key.size() && f.Key[0] == key[0] && f.Key == key) return &f;
  }
  for (const FieldName& f : fields) {
    if (foldEqual(key, f.Key)) return &f;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Values

// Where a value sits, for error texts: a chain on the stack, turned into text only when
// an error is reported.
struct Where {
  const Where* Parent = nullptr;
  std::string_view Name;  // a member; empty for an array element
  size_t Index = 0;       // an array element's position
};

std::string describe(const Where& w) {
  std::string parent = w.Parent ? describe(*w.Parent) : "";
  if (w.Name.empty()) return fmt::format("{}[{}]", parent, w.Index);
  return parent.empty() ? std::string(w.Name) : fmt::format("{}.{}", parent, w.Name);
}

const char* jsonKind(element_type type) {
  switch (type) {
    case element_type::ARRAY: return "array";
    case element_type::OBJECT: return "object";
    case element_type::STRING: return "string";
    case element_type::BOOL: return "bool";
    case element_type::NULL_VALUE: return "null";
    default: return "number";
  }
}

std::unexpected<Error> typeError(dom::element value, const Where& w, std::string_view type) {
  return std::unexpected(errorf("cannot unmarshal {} into {} of type {}", jsonKind(value.type()),
                                describe(w), type));
}

Result<void> readString(dom::element value, const Where& w, std::string& out) {
  if (value.type() == element_type::STRING) {
    out.assign(value.get_string().value_unsafe());
    return ok();
  }
  if (value.is_null()) return ok();
  return typeError(value, w, "string");
}

Result<void> readBool(dom::element value, const Where& w, bool& out) {
  if (value.type() == element_type::BOOL) {
    out = value.get_bool().value_unsafe();
    return ok();
  }
  if (value.is_null()) return ok();
  return typeError(value, w, "bool");
}

template <typename T>
constexpr std::string_view integerTypeName() {
  return std::is_signed_v<T> ? "int64" : "uint32";
}

// An integer field takes only numbers written as integers (no fraction, no exponent)
// within the field's range.
template <typename T>
Result<void> readInteger(dom::element value, const Where& w, T& out) {
  static_assert(std::is_same_v<T, int64_t> || std::is_same_v<T, uint32_t>);
  const auto outOfRange = [&](auto number) {
    return std::unexpected(errorf("cannot unmarshal number {} into {} of type {}", number,
                                  describe(w), integerTypeName<T>()));
  };
  switch (value.type()) {
    case element_type::INT64: {
      int64_t number = value.get_int64().value_unsafe();
      if constexpr (std::is_same_v<T, uint32_t>) {
        if (number < 0 || number > int64_t{std::numeric_limits<uint32_t>::max()}) {
          return outOfRange(number);
        }
      }
      out = static_cast<T>(number);
      return ok();
    }
    case element_type::UINT64:
      // simdjson uses uint64 only above the int64 range, which is beyond every field.
      return outOfRange(value.get_uint64().value_unsafe());
    case element_type::NULL_VALUE:
      return ok();
    default:
      return typeError(value, w, integerTypeName<T>());
  }
}

// Decodes an array into `out` element by element: an element that an earlier occurrence
// of the member left is decoded into (so objects merge), then the list is cut to this
// array's length. null empties the list.
template <typename T, typename DecodeElement>
Result<void> readArray(dom::element value, const Where& w, std::string_view typeName,
                       std::vector<T>& out, DecodeElement decodeElement) {
  if (value.is_null()) {
    out.clear();
    return ok();
  }
  if (value.type() != element_type::ARRAY) return typeError(value, w, typeName);
  dom::array items = value.get_array().value_unsafe();
  if (out.empty()) out.reserve(items.size());
  size_t count = 0;
  for (dom::element item : items) {
    if (count == out.size()) out.emplace_back();
    LUM_TRY(decodeElement(item, Where{&w, {}, count}, out[count]));
    ++count;
  }
  out.resize(count);
  return ok();
}

// --- ManifestFile and LauncherRelease

enum FileFieldId { kArchive, kPhysical, kCRC32, kPath, kRemote, kSize, kSHA256, kVersion };

constexpr FieldName kFileFields[] = {
    {"archive", kArchive}, {"physical", kPhysical}, {"crc32", kCRC32}, {"path", kPath},
    {"file", kRemote},     {"size", kSize},         {"sha256", kSHA256},
};
constexpr FieldName kLauncherFields[] = {
    {"version", kVersion}, {"archive", kArchive}, {"physical", kPhysical}, {"crc32", kCRC32},
    {"path", kPath},       {"file", kRemote},     {"size", kSize},         {"sha256", kSHA256},
};

// `version` is the launcher's Version field, or nullptr for a plain ManifestFile.
Result<void> readFile(dom::element value, const Where& w, std::string_view typeName,
                      ManifestFile& file, std::string* version) {
  if (value.is_null()) return ok();
  if (value.type() != element_type::OBJECT) return typeError(value, w, typeName);
  std::span<const FieldName> fields =
      version ? std::span<const FieldName>(kLauncherFields) : std::span<const FieldName>(kFileFields);
  const dom::object object = value.get_object().value_unsafe();
  for (dom::key_value_pair member : object) {
    const FieldName* field = findField(member.key, fields);
    if (field == nullptr) continue;
    const Where at{&w, field->Key, 0};
    switch (field->Id) {
      case kArchive: LUM_TRY(readInteger(member.value, at, file.Archive)); break;
      case kPhysical: LUM_TRY(readString(member.value, at, file.Physical)); break;
      case kCRC32: LUM_TRY(readInteger(member.value, at, file.CRC32)); break;
      case kPath: LUM_TRY(readString(member.value, at, file.Path)); break;
      case kRemote: LUM_TRY(readString(member.value, at, file.Remote)); break;
      case kSize: LUM_TRY(readInteger(member.value, at, file.Size)); break;
      case kSHA256: LUM_TRY(readString(member.value, at, file.SHA256)); break;
      case kVersion: LUM_TRY(readString(member.value, at, *version)); break;
    }
  }
  return ok();
}

Result<void> readResource(dom::element value, const Where& w, ManifestFile& file) {
  return readFile(value, w, "ManifestFile", file, nullptr);
}

// --- RFArchive

enum ArchiveFieldId { kNumber, kFolder, kArchiveSize, kArchiveSHA256, kActive };

constexpr FieldName kArchiveFields[] = {
    {"number", kNumber},         {"folder", kFolder}, {"size", kArchiveSize},
    {"sha256", kArchiveSHA256}, {"active", kActive},
};

Result<void> readArchive(dom::element value, const Where& w, RFArchive& archive) {
  if (value.is_null()) return ok();
  if (value.type() != element_type::OBJECT) return typeError(value, w, "RFArchive");
  const dom::object object = value.get_object().value_unsafe();
  for (dom::key_value_pair member : object) {
    const FieldName* field = findField(member.key, kArchiveFields);
    if (field == nullptr) continue;
    const Where at{&w, field->Key, 0};
    switch (field->Id) {
      case kNumber: LUM_TRY(readInteger(member.value, at, archive.Number)); break;
      case kFolder: LUM_TRY(readString(member.value, at, archive.Folder)); break;
      case kArchiveSize: LUM_TRY(readInteger(member.value, at, archive.Size)); break;
      case kArchiveSHA256: LUM_TRY(readString(member.value, at, archive.SHA256)); break;
      case kActive: LUM_TRY(readBool(member.value, at, archive.Active)); break;
    }
  }
  return ok();
}

// --- Manifest

enum ManifestFieldId {
  kLauncher, kArchives, kResourceFormat, kFormat, kGameVersion, kPublishedUTC, kEXE, kResources
};

constexpr FieldName kManifestFields[] = {
    {"launcher", kLauncher},       {"archives", kArchives},         {"resourceFormat", kResourceFormat},
    {"format", kFormat},           {"gameVersion", kGameVersion},   {"publishedUtc", kPublishedUTC},
    {"exe", kEXE},                 {"resources", kResources},
};

Result<void> readManifest(dom::element value, Manifest& m) {
  if (value.is_null()) return ok();
  if (value.type() != element_type::OBJECT) {
    return std::unexpected(
        errorf("cannot unmarshal {} into value of type Manifest", jsonKind(value.type())));
  }
  const dom::object object = value.get_object().value_unsafe();
  for (dom::key_value_pair member : object) {
    const FieldName* field = findField(member.key, kManifestFields);
    if (field == nullptr) continue;
    const Where at{nullptr, field->Key, 0};
    switch (field->Id) {
      case kLauncher:
        // Like a pointer field: null removes it, an object fills (or merges into) it.
        if (member.value.is_null()) {
          m.Launcher.reset();
          break;
        }
        if (!m.Launcher) m.Launcher.emplace();
        LUM_TRY(readFile(member.value, at, "LauncherRelease", *m.Launcher, &m.Launcher->Version));
        break;
      case kArchives:
        LUM_TRY(readArray(member.value, at, "[]RFArchive", m.Archives, readArchive));
        break;
      case kResourceFormat: LUM_TRY(readInteger(member.value, at, m.ResourceFormat)); break;
      case kFormat: LUM_TRY(readInteger(member.value, at, m.Format)); break;
      case kGameVersion: LUM_TRY(readString(member.value, at, m.GameVersion)); break;
      case kPublishedUTC: LUM_TRY(readString(member.value, at, m.PublishedUTC)); break;
      case kEXE: LUM_TRY(readFile(member.value, at, "ManifestFile", m.EXE, nullptr)); break;
      case kResources:
        LUM_TRY(readArray(member.value, at, "[]ManifestFile", m.Resources, readResource));
        break;
    }
  }
  return ok();
}

// The reader keeps its buffers from one document to the next: for a large manifest,
// allocating them afresh costs more than the parse itself (each new page is a page fault).
// One per thread, so no lock is needed and a worker thread's buffers go with the thread.
constexpr size_t kInitialCapacity = 64 * 1024;

dom::parser& threadParser() {
  thread_local dom::parser parser;
  return parser;
}

std::unexpected<Error> invalidDocument(const Error& cause) {
  return std::unexpected(wrap("manifest.json ist ungültig: {}", cause));
}

}  // namespace

Result<Manifest> decodeManifest(std::string_view data) {
  dom::parser& parser = threadParser();
  if (parser.max_depth() != kMaxDepth &&
      parser.allocate(kInitialCapacity, kMaxDepth) != simdjson::SUCCESS) {
    return invalidDocument(Error("not enough memory for the JSON reader"));
  }
  // simdjson reads past the end, so it needs the bytes in a padded buffer. Left to make that
  // copy itself, the parser would keep it for as long as it lives; this one goes as soon as
  // the parse is done (the values live in the parser's own buffers).
  dom::element root;
  simdjson::error_code code;
  {
    const simdjson::padded_string padded(data);
    code = parser.parse(padded).get(root);
  }
  if (code == simdjson::UTF8_ERROR || code == simdjson::STRING_ERROR ||
      code == simdjson::NUMBER_ERROR) {
    // The parsed values live in the parser's own buffers, so the rewritten bytes are freed
    // as soon as it is done with them, before the strings are copied out of it.
    const std::string repaired = repairForParser(data);
    code = parser.parse(repaired).get(root);
  }
  if (code != simdjson::SUCCESS) return invalidDocument(Error(simdjson::error_message(code)));

  Manifest manifest;
  LUM_TRY(readManifest(root, manifest), "manifest.json ist ungültig: {}");
  return manifest;
}

Result<Manifest> parseManifest(std::string_view data) {
  LUM_ASSIGN_OR_RETURN(Manifest manifest, decodeManifest(data));
  LUM_TRY(validateManifest(manifest));
  return manifest;
}

}  // namespace lum
