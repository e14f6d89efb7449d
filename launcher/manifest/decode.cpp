#include "launcher/manifest/decode.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "launcher/manifest/json_reader.h"
#include "launcher/manifest/validate.h"

namespace lum {
namespace {

using Kind = JsonReader::Kind;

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
// its id cannot come from different tables. `next` is where the exact search starts and
// is left after the field found: a publisher writes the members of every record in the
// same order, so the next name is nearly always the one after the last.
const FieldName* findField(std::string_view key, std::span<const FieldName> fields, size_t& next) {
  // The reader's hint, handed back (expectKey): the table's own bytes.
  if (key.data() == fields[next].Key.data() && key.size() == fields[next].Key.size()) {
    const FieldName* found = &fields[next];
    next = next + 1 == fields.size() ? 0 : next + 1;
    return found;
  }
  for (size_t tried = 0, i = next; tried < fields.size(); ++tried, i = i + 1 == fields.size() ? 0 : i + 1) {
    if (JsonReader::sameName(key, fields[i].Key)) {
      next = i + 1 == fields.size() ? 0 : i + 1;
      return &fields[i];
    }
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

const char* jsonKind(Kind kind) {
  switch (kind) {
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    case Kind::String: return "string";
    case Kind::Bool: return "bool";
    case Kind::Null: return "null";
    case Kind::Number: break;
  }
  return "number";
}

template <typename T>
constexpr std::string_view integerTypeName() {
  return std::is_signed_v<T> ? "int64" : "uint32";
}

// The integer an integer field takes from a number: written as an integer (no fraction,
// no exponent) and within the field's range.
template <typename T>
std::optional<T> integerValue(JsonReader::Number written) {
  static_assert(std::is_same_v<T, int64_t> || std::is_same_v<T, uint32_t>);
  if (!written.Value) return std::nullopt;
  const int64_t value = *written.Value;
  if constexpr (std::is_same_v<T, uint32_t>) {
    if (value < 0 || value > int64_t{std::numeric_limits<uint32_t>::max()}) return std::nullopt;
  }
  return static_cast<T>(value);
}

// Why a number does not fit an integer field. The number is named when it is an integer
// within 64 bits, signed or unsigned.
template <typename T>
std::string integerRefusal(JsonReader::Number written, const Where& w) {
  std::string_view shown;
  if (written.Integer) {
    const char* end = written.Text.data() + written.Text.size();
    int64_t signedValue = 0;
    uint64_t unsignedValue = 0;
    if (std::from_chars(written.Text.data(), end, signedValue).ec == std::errc() ||
        std::from_chars(written.Text.data(), end, unsignedValue).ec == std::errc()) {
      shown = written.Text;
    }
  }
  return fmt::format("cannot unmarshal number {}{}into {} of type {}", shown,
                     shown.empty() ? "" : " ", describe(w), integerTypeName<T>());
}

// Reads values into the records. A value of the wrong type or range does not stop the
// reading: the rest of the document must still be valid JSON, which goes first. The
// first such error is kept and given when the document is done. Each read returns false
// on a syntax error, which the reader keeps.
class Decoder {
 public:
  explicit Decoder(std::string_view data) : reader_(data) {}

  JsonReader& reader() { return reader_; }
  const std::optional<Error>& typeError() const { return typeError_; }

  // The field that member `key` stands for (findField), with the name most likely next
  // handed to the reader as a hint.
  const FieldName* field(std::string_view key, std::span<const FieldName> fields, size_t& next) {
    const FieldName* found = findField(key, fields, next);
    reader_.expectKey(fields[next].Key);
    return found;
  }

  // Notes that the value at the cursor, of `kind`, does not fit and passes over it.
  bool mismatch(Kind kind, const Where& w, std::string_view type) {
    keep(fmt::format("cannot unmarshal {} into {} of type {}", jsonKind(kind), describe(w), type));
    return reader_.skip();
  }

  void keep(std::string text) {
    if (!typeError_) typeError_.emplace(std::move(text));
  }

  bool readString(const Where& w, std::string& out) {
    Kind kind{};
    if (!reader_.peek(kind)) return false;
    if (kind == Kind::String) return reader_.readString(out);
    if (kind == Kind::Null) return reader_.readNull();
    return mismatch(kind, w, "string");
  }

  bool readBool(const Where& w, bool& out) {
    Kind kind{};
    if (!reader_.peek(kind)) return false;
    if (kind == Kind::Null) return reader_.readNull();
    if (kind != Kind::Bool) return mismatch(kind, w, "bool");
    return reader_.readBool(out);
  }

  template <typename T>
  bool readInteger(const Where& w, T& out) {
    Kind kind{};
    if (!reader_.peek(kind)) return false;
    if (kind == Kind::Null) return reader_.readNull();
    if (kind != Kind::Number) return mismatch(kind, w, integerTypeName<T>());
    JsonReader::Number number;
    if (!reader_.readNumber(number)) return false;
    if (const std::optional<T> value = integerValue<T>(number)) {
      out = *value;
    } else {
      keep(integerRefusal<T>(number, w));
    }
    return true;
  }

  // Decodes an array into `out` element by element: an element that an earlier occurrence
  // of the member left is decoded into (so objects merge), then the list is cut to this
  // array's length. null empties the list.
  template <typename T, typename DecodeElement>
  bool readArray(const Where& w, std::string_view typeName, std::vector<T>& out,
                 DecodeElement decodeElement) {
    Kind kind{};
    if (!reader_.peek(kind)) return false;
    if (kind == Kind::Null) {
      out.clear();
      return reader_.readNull();
    }
    if (kind != Kind::Array) return mismatch(kind, w, typeName);
    size_t count = 0;
    const size_t start = reader_.position();
    const bool read = reader_.readArray([&](size_t index) {
      if (index == out.size()) {
        if (!makeRoom(out, start)) return false;
        out.emplace_back();
      }
      count = index + 1;
      return decodeElement(*this, Where{&w, {}, index}, out[index]);
    });
    out.resize(count);
    return read;
  }

  // Before an element is added to a list that began at `start`: a full list makes room
  // once for all the elements it likely still has, instead of growing step by step, which
  // copies the list and touches fresh memory at every step. The likely number is what the
  // rest of the document holds of elements as long as those so far; where that falls short,
  // the list grows by at least an eighth. Beyond kCountAhead elements a full list counts
  // the remaining ones exactly: a list of empty objects takes 48 times the bytes it is
  // written in, and a guess that falls short there, with the old and the new buffer held
  // at once, would need gigabytes more than the records take.
  template <typename T>
  bool makeRoom(std::vector<T>& out, size_t start) {
    constexpr size_t kFirstGuess = 1024;              // enough elements to judge their length
    constexpr size_t kCountAhead = size_t{1} << 18;
    constexpr size_t kShortestGuessed = 32;           // bytes; shorter elements are guessed so
    if (out.size() < kFirstGuess || out.size() < out.capacity()) return true;
    if (out.size() >= kCountAhead) {
      size_t remaining = 0;
      if (!reader_.countElements(remaining)) return false;
      out.reserve(out.size() + remaining);
      return true;
    }
    const size_t perElement = std::max((reader_.position() - start) / out.size(), kShortestGuessed);
    const size_t likely = reader_.remaining() / perElement;
    out.reserve(out.size() + std::max(likely + likely / 16, out.size() / 8));
    return true;
  }

 private:
  JsonReader reader_;
  std::optional<Error> typeError_;
};

// --- ManifestFile and LauncherRelease

enum FileFieldId {
  kArchive, kPhysical, kCRC32, kPath, kRemote, kSize, kSHA256, kVersion, kPatch, kCompressed
};

constexpr FieldName kFileFields[] = {
    {"archive", kArchive}, {"physical", kPhysical}, {"crc32", kCRC32}, {"path", kPath},
    {"file", kRemote},     {"size", kSize},         {"sha256", kSHA256}, {"patch", kPatch},
    {"compressed", kCompressed},
};
constexpr FieldName kLauncherFields[] = {
    {"version", kVersion}, {"archive", kArchive}, {"physical", kPhysical}, {"crc32", kCRC32},
    {"path", kPath},       {"file", kRemote},     {"size", kSize},         {"sha256", kSHA256},
    {"patch", kPatch},     {"compressed", kCompressed},
};

// --- FileSource ("patch" and "compressed")

enum SourceFieldId { kSourceRemote, kSourceSize, kSourceSHA256, kSourceBase, kSourceBaseSize };

constexpr FieldName kSourceFields[] = {
    {"file", kSourceRemote}, {"size", kSourceSize}, {"sha256", kSourceSHA256},
    {"base", kSourceBase},   {"baseSize", kSourceBaseSize},
};

bool readSource(Decoder& d, const Where& w, FileSource& source) {
  Kind kind{};
  if (!d.reader().peek(kind)) return false;
  if (kind == Kind::Null) return d.reader().readNull();
  if (kind != Kind::Object) return d.mismatch(kind, w, "FileSource");
  size_t next = 0;
  return d.reader().readObject([&](std::string_view key) {
    const FieldName* field = findField(key, kSourceFields, next);
    if (field == nullptr) return d.reader().skip();
    const Where at{&w, field->Key, 0};
    switch (field->Id) {
      case kSourceRemote: return d.readString(at, source.Remote);
      case kSourceSize: return d.readInteger(at, source.Size);
      case kSourceSHA256: return d.readString(at, source.SHA256);
      case kSourceBase: return d.readString(at, source.BaseSHA256);
      case kSourceBaseSize: return d.readInteger(at, source.BaseSize);
    }
    return d.reader().skip();
  });
}

// Decodes into a copy of the file's sources and puts the copy in their place, so that
// copies of the file made before keep what they had.
bool readSources(Decoder& d, const Where& w, ManifestFile& file, FileSource FileSources::*which) {
  FileSources sources = file.Sources ? *file.Sources : FileSources{};
  const bool read = readSource(d, w, sources.*which);
  file.Sources = SharedSources(std::move(sources));
  return read;
}

// `version` is the launcher's Version field, or nullptr for a plain ManifestFile.
bool readFile(Decoder& d, const Where& w, std::string_view typeName, ManifestFile& file,
              std::string* version) {
  Kind kind{};
  if (!d.reader().peek(kind)) return false;
  if (kind == Kind::Null) return d.reader().readNull();
  if (kind != Kind::Object) return d.mismatch(kind, w, typeName);
  std::span<const FieldName> fields =
      version ? std::span<const FieldName>(kLauncherFields) : std::span<const FieldName>(kFileFields);
  size_t next = 0;
  const FieldName* first = nullptr;
  const bool read = d.reader().readObject([&](std::string_view key) {
    const FieldName* field = d.field(key, fields, next);
    if (first == nullptr) first = field;
    if (field == nullptr) return d.reader().skip();
    const Where at{&w, field->Key, 0};
    switch (field->Id) {
      case kArchive: return d.readInteger(at, file.Archive);
      case kPhysical: return d.readString(at, file.Physical);
      case kCRC32: return d.readInteger(at, file.CRC32);
      case kPath: return d.readString(at, file.Path);
      case kRemote: return d.readString(at, file.Remote);
      case kSize: return d.readInteger(at, file.Size);
      case kSHA256: return d.readString(at, file.SHA256);
      case kVersion: return d.readString(at, *version);
      case kPatch: return readSources(d, at, file, &FileSources::Patch);
      case kCompressed: return readSources(d, at, file, &FileSources::Compressed);
    }
    return d.reader().skip();
  });
  // The next record of a list most likely begins as this one did (a member that is zero is
  // left out, so not always with the first field).
  if (first != nullptr) d.reader().expectKey(first->Key);
  return read;
}

bool readResource(Decoder& d, const Where& w, ManifestFile& file) {
  return readFile(d, w, "ManifestFile", file, nullptr);
}

// --- RFArchive

enum ArchiveFieldId { kNumber, kFolder, kArchiveSize, kArchiveSHA256, kActive };

constexpr FieldName kArchiveFields[] = {
    {"number", kNumber},         {"folder", kFolder}, {"size", kArchiveSize},
    {"sha256", kArchiveSHA256}, {"active", kActive},
};

bool readArchive(Decoder& d, const Where& w, RFArchive& archive) {
  Kind kind{};
  if (!d.reader().peek(kind)) return false;
  if (kind == Kind::Null) return d.reader().readNull();
  if (kind != Kind::Object) return d.mismatch(kind, w, "RFArchive");
  size_t next = 0;
  return d.reader().readObject([&](std::string_view key) {
    const FieldName* field = d.field(key, kArchiveFields, next);
    if (field == nullptr) return d.reader().skip();
    const Where at{&w, field->Key, 0};
    switch (field->Id) {
      case kNumber: return d.readInteger(at, archive.Number);
      case kFolder: return d.readString(at, archive.Folder);
      case kArchiveSize: return d.readInteger(at, archive.Size);
      case kArchiveSHA256: return d.readString(at, archive.SHA256);
      case kActive: return d.readBool(at, archive.Active);
    }
    return d.reader().skip();
  });
}

// --- Manifest

enum ManifestFieldId {
  kLauncher, kArchives, kResourceFormat, kFormat, kGameVersion, kPublishedUTC, kEXE, kResources,
  kMirrors
};

constexpr FieldName kManifestFields[] = {
    {"launcher", kLauncher},       {"archives", kArchives},         {"resourceFormat", kResourceFormat},
    {"format", kFormat},           {"gameVersion", kGameVersion},   {"publishedUtc", kPublishedUTC},
    {"mirrors", kMirrors},         {"exe", kEXE},                   {"resources", kResources},
};

bool readLauncher(Decoder& d, const Where& w, std::optional<LauncherRelease>& launcher) {
  // Like a pointer field: null removes it, an object fills (or merges into) it.
  Kind kind{};
  if (!d.reader().peek(kind)) return false;
  if (kind == Kind::Null) {
    launcher.reset();
    return d.reader().readNull();
  }
  if (!launcher) launcher.emplace();
  return readFile(d, w, "LauncherRelease", *launcher, &launcher->Version);
}

bool readManifest(Decoder& d, Manifest& m) {
  Kind kind{};
  if (!d.reader().peek(kind)) return false;
  if (kind == Kind::Null) return d.reader().readNull();
  if (kind != Kind::Object) {
    d.keep(fmt::format("cannot unmarshal {} into value of type Manifest", jsonKind(kind)));
    return d.reader().skip();
  }
  size_t next = 0;
  return d.reader().readObject([&](std::string_view key) {
    const FieldName* field = d.field(key, kManifestFields, next);
    if (field == nullptr) return d.reader().skip();
    const Where at{nullptr, field->Key, 0};
    switch (field->Id) {
      case kLauncher: return readLauncher(d, at, m.Launcher);
      case kArchives: return d.readArray(at, "[]RFArchive", m.Archives, readArchive);
      case kResourceFormat: return d.readInteger(at, m.ResourceFormat);
      case kFormat: return d.readInteger(at, m.Format);
      case kGameVersion: return d.readString(at, m.GameVersion);
      case kPublishedUTC: return d.readString(at, m.PublishedUTC);
      case kEXE: return readFile(d, at, "ManifestFile", m.EXE, nullptr);
      case kResources: return d.readArray(at, "[]ManifestFile", m.Resources, readResource);
      case kMirrors:
        return d.readArray(at, "[]string", m.Mirrors,
                           [](Decoder& dec, const Where& w, std::string& url) {
                             return dec.readString(w, url);
                           });
    }
    return d.reader().skip();
  });
}

std::unexpected<Error> invalidDocument(const Error& cause) {
  return std::unexpected(wrap("manifest.json ist ungültig: {}", cause));
}

}  // namespace

Result<Manifest> decodeManifest(std::string_view data) {
  Decoder decoder(data);
  Manifest manifest;
  if (!readManifest(decoder, manifest) || !decoder.reader().finish()) {
    return invalidDocument(decoder.reader().error());
  }
  if (decoder.typeError()) return invalidDocument(*decoder.typeError());
  return manifest;
}

Result<std::vector<TopLevelMember>> readTopLevelMembers(std::string_view data,
                                                        std::span<const std::string_view> names) {
  JsonReader reader(data);
  Kind kind{};
  if (!reader.peek(kind)) return invalidDocument(reader.error());
  if (kind != Kind::Object) {
    if (!reader.skip() || !reader.finish()) return invalidDocument(reader.error());
    return std::unexpected(Error("manifest.json ist kein JSON-Objekt"));
  }
  std::vector<TopLevelMember> found;
  const bool read = reader.readObject([&](std::string_view key) {
    const auto name = std::find(names.begin(), names.end(), key);
    if (name == names.end()) return reader.skip();
    TopLevelMember& member = found.emplace_back();
    member.Name = *name;
    Kind valueKind{};
    if (!reader.peek(valueKind)) return false;
    if (valueKind == Kind::String) {
      member.Kind = TopLevelMember::Type::Text;
      return reader.readString(member.Text);
    }
    if (valueKind != Kind::Number) return reader.skip();
    JsonReader::Number number;
    if (!reader.readNumber(number)) return false;
    const char* end = number.Text.data() + number.Text.size();
    if (number.Integer &&
        std::from_chars(number.Text.data(), end, member.Integer).ptr == end) {
      member.Kind = TopLevelMember::Type::Integer;
    }
    return true;
  });
  if (!read || !reader.finish()) return invalidDocument(reader.error());
  return found;
}

Result<Manifest> parseManifest(std::string_view data) {
  LUM_ASSIGN_OR_RETURN(Manifest manifest, decodeManifest(data));
  LUM_TRY(validateManifest(manifest));
  return manifest;
}

}  // namespace lum
