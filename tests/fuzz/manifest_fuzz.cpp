// Fuzz target: parseManifest (decoding and validation) on arbitrary bytes. Beyond "no
// crash", a manifest that validates must decode to the same records every time, keep
// every promise of the validation rules, and white space around the document must not
// change anything. What the reader takes for JSON is checked against a second, unrelated
// parser, simdjson's.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "launcher/archive/bvr2.h"
#include "launcher/archive/res_index.h"
#include "launcher/base/text.h"
#include "launcher/manifest/decode.h"
#include "launcher/manifest/json_reader.h"
#include "launcher/manifest/rules.h"
#include "launcher/manifest/validate.h"
#include "launcher/rf/catalog.h"
#include "tests/fuzz/memory_file_system.h"
#include "tests/fuzz/oracle.h"

namespace {

using lum::fuzz::require;

// The hash is compared as text, so the same digest in a different letter case counts as a
// difference.
bool sameFile(const lum::ManifestFile& a, const lum::ManifestFile& b) {
  return a.Archive == b.Archive && a.Physical == b.Physical && a.CRC32 == b.CRC32 &&
         a.Path == b.Path && a.Remote == b.Remote && a.Size == b.Size && a.SHA256 == b.SHA256;
}

// Lists are compared index by index, so the same records in another order count as different. Each
// size or presence check comes before the access that depends on it.
bool sameManifest(const lum::Manifest& a, const lum::Manifest& b) {
  if (a.Launcher.has_value() != b.Launcher.has_value()) return false;
  // Both sides agree on presence by now, so testing a.Launcher also covers the access to
  // b.Launcher. Version needs its own comparison because sameFile does not look at it.
  if (a.Launcher && (a.Launcher->Version != b.Launcher->Version ||
                     !sameFile(*a.Launcher, *b.Launcher))) {
    return false;
  }
  // The loops below index b with the sizes of a, so unequal lengths must end the comparison here.
  if (a.Archives.size() != b.Archives.size() || a.Resources.size() != b.Resources.size()) {
    return false;
  }
  for (size_t i = 0; i < a.Archives.size(); ++i) {
    const lum::RFArchive& x = a.Archives[i];
    const lum::RFArchive& y = b.Archives[i];
    if (x.Number != y.Number || x.Folder != y.Folder || x.Size != y.Size ||
        x.SHA256 != y.SHA256 || x.Active != y.Active) {
      return false;
    }
  }
  for (size_t i = 0; i < a.Resources.size(); ++i) {
    if (!sameFile(a.Resources[i], b.Resources[i])) return false;
  }
  return a.ResourceFormat == b.ResourceFormat && a.Format == b.Format &&
         a.GameVersion == b.GameVersion && a.PublishedUTC == b.PublishedUTC &&
         sameFile(a.EXE, b.EXE);
}

// Two failures are the same outcome only if their texts match; a success and a failure never are.
bool sameOutcome(const lum::Result<lum::Manifest>& a, const lum::Result<lum::Manifest>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? sameManifest(*a, *b) : a.error().text() == b.error().text();
}

// What the update relies on once a manifest has validated.
void checkValid(const lum::Manifest& m) {
  // Trimming first means a version made of white space alone counts as empty.
  require(m.Format == 1 && !lum::trimSpace(m.GameVersion).empty());
  require(lum::validateRemotePath(m.EXE.Remote).has_value() && m.EXE.Size >= 1);
  require(lum::decodeHash32(m.EXE.SHA256).has_value());
  if (m.Launcher) {
    require(!m.Launcher->Version.empty());
    // The upper bound is 2^28 bytes, or 256 MiB. The game's EXE above has only the lower bound of
    // one byte.
    require(m.Launcher->Size >= 1 && m.Launcher->Size <= 268'435'456);
    require(lum::validateRemotePath(m.Launcher->Remote).has_value());
    require(lum::decodeHash32(m.Launcher->SHA256).has_value());
  }
  // The two fields are tied together: no archives means format 0, one or more means format 1.
  require(m.Archives.empty() ? m.ResourceFormat == 0 : m.ResourceFormat == 1);
  std::set<uint32_t> active;
  std::set<uint32_t> numbers;
  for (const lum::RFArchive& a : m.Archives) {
    // insert().second is false for a number seen before. require is a function and not a macro, so
    // the insertion in its argument runs in every build type.
    require(a.Number != 0 && numbers.insert(a.Number).second);
    require(lum::rfSafe(a.Folder) && a.Folder.find('/') == std::string::npos);
    require(a.Size >= 44 && lum::rfSHA(a.SHA256));
    if (a.Active) active.insert(a.Number);
  }
  std::set<std::string> paths;
  for (const lum::ManifestFile& r : m.Resources) {
    require(lum::validateLogicalPath(r.Path).has_value());
    require(lum::fuzz::staysBelowRoot(r.Path) && lum::fuzz::cleanComponents(r.Path));
    // Paths are stored lower-cased, so "A.txt" and "a.txt" collide here just as they would on a
    // file system that ignores case.
    require(paths.insert(lum::unicodeLower(r.Path)).second);
    require(lum::validateRemotePath(r.Remote).has_value() && r.Size >= 0);
    require(lum::decodeHash32(r.SHA256).has_value());
    // Archive and Physical carry a promise only when the manifest lists archives. Each resource
    // must then name an active one; a number that is listed but inactive fails.
    if (!m.Archives.empty()) {
      require(active.contains(r.Archive) && lum::rfSafe(r.Physical));
      require(lum::fuzz::staysBelowRoot(r.Physical));
    }
  }
}

// The catalog the set preparation writes for a valid archive-set manifest must read back
// as the same lists; where a row cannot be written, the preparation refuses the set.
void checkCatalog(const lum::Manifest& m) {
  const std::vector<lum::RFSource> sources = lum::rfCatalogSources(m);
  // A refusal is accepted only if at least one logical name holds a tab, carriage return or line
  // feed. A refusal for any other reason aborts, and no catalog is written after one.
  if (!lum::rfCheckCatalogSources(sources)) {
    bool unwritable = false;
    for (const lum::RFSource& s : sources) {
      unwritable |= s.Logical.find_first_of("\t\r\n") != std::string::npos;
    }
    require(unwritable);
    return;
  }
  lum::test::MemoryFileSystem fs;
  fs.put("catalog", lum::rfRuntimeCatalog(m.Archives, sources));
  lum::Result<lum::RFCatalog> read = lum::readRFCatalog(fs, "catalog");
  // has_value() is tested first so that a failed read aborts before the result is dereferenced.
  // The comparison of the sources includes their order.
  require(read.has_value() && read->Sources == sources);
  require(read->Archives.size() == m.Archives.size());
  for (size_t i = 0; i < m.Archives.size(); ++i) {
    const lum::RFArchive& x = m.Archives[i];
    const lum::RFArchive& y = read->Archives[i];
    require(x.Number == y.Number && x.Folder == y.Folder && x.Size == y.Size &&
            x.SHA256 == y.SHA256 && x.Active == y.Active);
  }
}

// The rebuild lays out an archive for exactly the manifest's resources; what it writes
// must be an archive the reader accepts with the same entries. A valid manifest may only
// fail the layout with a stored path too long for the format or sizes past 2^63.
void checkLayout(const lum::Manifest& m) {
  lum::Result<lum::BVRLayout> layout = lum::buildBVREntries(m);
  if (!layout) {
    bool tooLong = false;
    // Sizes may each reach 2^63 - 1, and three of those already exceed 64 bits. The wider type
    // keeps the sum from wrapping to a small number.
    unsigned __int128 total = 0;
    for (const lum::ManifestFile& r : m.Resources) {
      // The limit covers the prefix and the path together: 4095 bytes still fit, 4096 do not.
      tooLong |= lum::kBVR2StoredPrefix.size() + r.Path.size() >= 4096;
      // The cast relies on checkValid having run before, which requires every resource size to be
      // at least 0.
      total += static_cast<uint64_t>(r.Size);
    }
    require(tooLong || total > static_cast<uint64_t>(INT64_MAX));
    return;
  }
  require(layout->Entries.size() == m.Resources.size());
  // Two running sums check the layout. With sizes 10 and 5 and data at D, the offsets must be D
  // and D + 10 and the file size D + 15. indexEnd adds up the header and each record, and must
  // land exactly on D.
  uint64_t position = layout->DataOffset;
  uint64_t indexEnd = lum::kBVR2HeaderSize;
  for (size_t i = 0; i < layout->Entries.size(); ++i) {
    const lum::BVRBuildEntry& e = layout->Entries[i];
    require(e.Stored == std::string(lum::kBVR2StoredPrefix) + e.Logical);
    if (i > 0) {
      // The strict comparison demands ascending order and also rules out two entries with equal
      // sort keys.
      require(lum::bvrSortKey(layout->Entries[i - 1].Stored) < lum::bvrSortKey(e.Stored));
    }
    require(e.Offset >= 0 && static_cast<uint64_t>(e.Offset) == position);
    position += static_cast<uint64_t>(e.Size);
    indexEnd += lum::kBVR2RecordFixed + e.Stored.size();
  }
  require(indexEnd == layout->DataOffset && position == layout->FileSize);
  // A few bytes of manifest can claim enormous sizes, and the next step allocates the whole
  // archive in memory. Layouts above 1 MiB therefore get the arithmetic checks alone.
  if (layout->FileSize > (1u << 20)) return;

  lum::test::MemoryFileSystem fs;
  // The file has its full length from the start, so every entry's range lies inside it when the
  // index is read. The data bytes stay zero.
  fs.put("archive", std::string(layout->FileSize, '\0'));
  auto file = fs.open("archive", lum::platform::OpenMode::ReadWrite, 0);
  require(file.has_value());
  // The handle shares its bytes with fs, so readRESIndex sees the header and index without a close
  // in between.
  require(lum::writeBVR2HeaderAndIndex(**file, layout->Entries, layout->DataOffset,
                                       layout->FileSize).has_value());
  lum::Result<lum::RESIndex> index = lum::readRESIndex(fs, "archive");
  require(index.has_value() && index->Order.size() == layout->Entries.size());
  for (size_t i = 0; i < layout->Entries.size(); ++i) {
    const lum::BVRBuildEntry& e = layout->Entries[i];
    require(index->Order[i] == e.Logical);
    const lum::RESEntry& r = index->Entries.at(e.Logical);
    require(r.Offset == e.Offset && r.Size == e.Size && r.StoredPath == e.Stored);
  }
}

// The reader refuses what simdjson's DOM parser refuses as JSON and accepts what it
// accepts, nested as deep. Not compared: what simdjson refuses and the reader takes on
// purpose, invalid UTF-8 and escaped unpaired surrogates (read as U+FFFD) and numbers
// beyond 64 bits (valid JSON, refused only where an integer field holds one); simdjson
// names only the first fault it meets, so these hide any other.
void checkSyntaxAgainstSimdjson(std::string_view document, const lum::Result<lum::Manifest>& decoded) {
  static simdjson::dom::parser parser(1 << 20);
  if (parser.max_depth() != lum::JsonReader::kMaxDepth) {
    require(parser.allocate(1 << 20, lum::JsonReader::kMaxDepth) == simdjson::SUCCESS);
  }
  const simdjson::padded_string padded(document);
  simdjson::dom::element root;
  const simdjson::error_code code = parser.parse(padded).get(root);
  const std::string_view prefix = "manifest.json ist ungültig: ";
  const bool typeError = !decoded && decoded.error().text().substr(prefix.size()).starts_with("cannot unmarshal");
  const bool syntaxError = !decoded && !typeError;
  switch (code) {
    case simdjson::SUCCESS: require(!syntaxError); break;
    case simdjson::UTF8_ERROR:
    case simdjson::STRING_ERROR:
    case simdjson::NUMBER_ERROR: break;
    default: require(syntaxError);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view document = lum::fuzz::asText(data, size);
  lum::Result<lum::Manifest> parsed = lum::parseManifest(document);
  lum::Result<lum::Manifest> decoded = lum::decodeManifest(document);
  checkSyntaxAgainstSimdjson(document, decoded);

  // parseManifest is exactly decoding followed by validation.
  if (!decoded) {
    require(!parsed && parsed.error().text() == decoded.error().text());
    require(parsed.error().text().starts_with("manifest.json ist ungültig: "));
  } else {
    lum::Result<void> valid = lum::validateManifest(*decoded);
    require(parsed.has_value() == valid.has_value());
    if (!valid) require(parsed.error().text() == valid.error().text());
  }
  // White space around the top-level value is not part of the document.
  const std::string padded = " \t\r\n" + std::string(document) + "\n\r\t ";
  lum::Result<lum::Manifest> paddedParsed = lum::parseManifest(padded);
  require(paddedParsed.has_value() == parsed.has_value());
  if (!parsed) return 0;

  checkValid(*parsed);
  if (!parsed->Archives.empty()) checkCatalog(*parsed);
  checkLayout(*parsed);
  require(sameManifest(*parsed, *decoded) && sameManifest(*parsed, *paddedParsed));
  require(sameOutcome(parsed, lum::parseManifest(document)));
  return 0;
}
