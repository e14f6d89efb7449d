// Fuzz target: readRFCatalog on arbitrary bytes. An accepted catalog must satisfy every
// rule of the format, and what rfRuntimeCatalog writes for its lists must read back as
// the same lists (the set preparation writes a catalog that the next update reads).
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "launcher/base/text.h"
#include "launcher/manifest/rules.h"
#include "launcher/rf/catalog.h"
#include "tests/fuzz/memory_file_system.h"
#include "tests/fuzz/oracle.h"

namespace {

using lum::fuzz::require;

bool sameArchive(const lum::RFArchive& a, const lum::RFArchive& b) {
  return a.Number == b.Number && a.Folder == b.Folder && a.Size == b.Size &&
         a.SHA256 == b.SHA256 && a.Active == b.Active;
}

// The sizes are compared first because the loop indexes both lists. Sources are compared with
// their own operator, and order counts in both lists.
bool sameLists(const lum::RFCatalog& a, const lum::RFCatalog& b) {
  if (a.Archives.size() != b.Archives.size() || a.Sources != b.Sources) return false;
  for (size_t i = 0; i < a.Archives.size(); ++i) {
    if (!sameArchive(a.Archives[i], b.Archives[i])) return false;
  }
  return true;
}

// Archives are checked before sources, because that pass collects the active numbers which the
// sources must refer to.
void checkInvariants(const lum::RFCatalog& catalog) {
  std::set<uint32_t> numbers;
  std::set<uint32_t> active;
  for (const lum::RFArchive& a : catalog.Archives) {
    require(a.Number != 0 && numbers.insert(a.Number).second);
    require(lum::rfSafe(a.Folder) && a.Folder.find('/') == std::string::npos);
    require(lum::fuzz::staysBelowRoot(a.Folder));
    require(lum::rfSHA(a.SHA256) && a.Size >= 44);
    if (a.Active) active.insert(a.Number);
  }
  std::set<std::string> logicals;
  for (const lum::RFSource& s : catalog.Sources) {
    // A source that names an inactive archive fails just like one that names an unknown number.
    require(active.contains(s.Archive));
    require(lum::rfSafe(s.Physical) && lum::fuzz::staysBelowRoot(s.Physical));
    require(lum::rfSafe(s.Logical) && s.Logical.starts_with("Resource/"));
    require(lum::fuzz::staysBelowRoot(s.Logical));
    // Lower-casing makes names that differ only in case count as duplicates.
    require(logicals.insert(lum::unicodeLower(s.Logical)).second);
    require(lum::rfSHA(s.SHA256) && s.Size >= 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lum::test::MemoryFileSystem fs;
  fs.put("catalog", std::string(lum::fuzz::asText(data, size)));
  lum::Result<lum::RFCatalog> read = lum::readRFCatalog(fs, "catalog");
  if (!read) {
    require(!read.error().text().empty());
    return 0;
  }
  checkInvariants(*read);

  const std::string written = lum::rfRuntimeCatalog(read->Archives, read->Sources);
  fs.put("rewritten", written);
  lum::Result<lum::RFCatalog> again = lum::readRFCatalog(fs, "rewritten");
  // The input bytes need not equal the rewritten ones; only the lists must survive. has_value()
  // guards the dereference of again.
  require(again.has_value() && sameLists(*read, *again));
  // Writing the lists read back must give identical bytes, so one pass through the writer reaches
  // a stable form.
  require(lum::rfRuntimeCatalog(again->Archives, again->Sources) == written);
  return 0;
}
