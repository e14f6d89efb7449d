// The archive set's catalog "Lumenfall.RFI" and the names of its archives.
//
// The catalog is a text file of lines ending in LF, fields separated by TAB: the line
// "LFRF1", one "A" line per archive of the set (active or not), then one "R" line per
// resource naming the archive that holds it. docs/rf-catalog-format.md describes it for
// publishers. Reading is strict: the first broken rule ends it with an error, nothing is
// repaired or skipped. Pure functions of their arguments apart from the file reads; any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/result.h"
#include "launcher/base/installation_files.h"
#include "launcher/manifest/manifest.h"
#include "platform/files.h"

namespace lum {

// One resource row of the catalog.
struct RFSource {
  uint32_t Archive = 0;  // number of the archive that holds it
  std::string Physical;  // the manifest's "physical" name, recorded only
  std::string Logical;   // "Resource/" followed by the manifest path
  std::string SHA256;    // 64 lower-case hex digits
  int64_t Size = 0;
  uint32_t CRC = 0;      // CRC-32 (IEEE) of the resource's bytes

  bool operator==(const RFSource&) const = default;
};

// What a catalog lists, in file order.
struct RFCatalog {
  std::vector<RFArchive> Archives;
  std::vector<RFSource> Sources;
};

// The file name of an archive of the set: "Lumenfall.RF" and its number in decimal
// ("Lumenfall.RF12"). The only place that forms such a name.
std::string Name(const RFArchive& archive);

// The SHA-256 of a whole file and the number of bytes read.
struct RFFileHash {
  std::string SHA256;  // 64 lower-case hex digits
  int64_t Size = 0;
};

// Hashes the file at `path`; an open or read error is returned as it came.
Result<RFFileHash> rfHash(platform::FileSystem& fs, const std::string& path);

// Reads and validates the catalog at `path`. Reads at most the first 64 MiB; a line with
// its LF must fit in 64 KiB ("RF catalog line too long"); one CR before a LF, or at the
// end of the last line, is dropped. Errors: "unsupported RF catalog", "invalid RF archive
// descriptor", "invalid/duplicate RF resource", "invalid RF catalog row", "resource
// references missing/inactive RF archive"; open and read errors pass through unchanged.
Result<RFCatalog> readRFCatalog(platform::FileSystem& fs, const std::string& path);

// The catalog rows of a validated archive-set manifest, one per resource in list order:
// "Resource/" + path as the logical name, the SHA-256 in its canonical lower-case form.
// The manifest may publish a hash in upper case or with white space around it; the
// catalog admits only the canonical form, and a hash with a line end around it would
// even break the catalog's lines.
std::vector<RFSource> rfCatalogSources(const Manifest& manifest);

// Whether every row of `sources` can be written as a catalog line that reads back: the
// logical name must be a safe name ("invalid/duplicate RF resource" otherwise). A
// logical path may hold a TAB, CR or LF, which the catalog has no way to carry.
Result<void> rfCheckCatalogSources(const std::vector<RFSource>& sources);

// The complete catalog text for the given lists, byte for byte as the set preparation
// writes it. The lists are taken as they are (validation is the reader's job).
std::string rfRuntimeCatalog(const std::vector<RFArchive>& archives,
                             const std::vector<RFSource>& sources);

// The catalog of the manifest's set: its archives and resources, byte for byte as the
// set preparation writes it.
std::string rfManifestCatalog(const Manifest& manifest);

// True when the file at `path` holds exactly `text`; a file that cannot be read differs.
bool rfFileHoldsExactly(platform::FileSystem& fs, const std::string& path, std::string_view text);

}  // namespace lum
