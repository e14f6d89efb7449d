// Fuzz target: readRESIndex on arbitrary bytes. Beyond "no crash, no hang, no undefined
// behaviour, no allocation past the limit", an accepted index must keep the promises its
// users rely on; a broken promise aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "launcher/archive/bvr2.h"
#include "launcher/archive/res_index.h"
#include "launcher/archive/verify.h"
#include "launcher/manifest/rules.h"
#include "tests/fuzz/memory_file_system.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void checkIndex(const lum::RESIndex& index, uint64_t fileSize, lum::platform::File& file) {
  const bool bvr2 = index.Format == lum::kBVR2Format;
  require(bvr2 || index.Format == lum::kLegacyRESFormat);
  require(index.Order.size() == index.Entries.size());
  uint64_t expectedOffset = 0;
  for (size_t i = 0; i < index.Order.size(); ++i) {
    auto it = index.Entries.find(index.Order[i]);
    require(it != index.Entries.end());
    const lum::RESEntry& e = it->second;
    require(e.Path == index.Order[i]);
    require(lum::validateLogicalPath(e.Path).has_value());
    require(e.Offset >= 0 && e.Size >= 0);
    require(uint64_t(e.Offset) + uint64_t(e.Size) <= fileSize);
    require(e.HasSHA256 == !bvr2);
    if (bvr2) {
      // Data back to back in index order, ending at the end of the file.
      if (i > 0) require(uint64_t(e.Offset) == expectedOffset);
      expectedOffset = uint64_t(e.Offset) + uint64_t(e.Size);
      require(lum::logicalFromBVRStored(e.StoredPath).value_or("") == e.Path);
    } else {
      require(e.StoredPath == e.Path && e.CRC32 == 0);
    }
    // Every extent the reader accepted can be read completely (a few suffice: each
    // call takes a 1 MiB buffer).
    if (i < 8) require(lum::hashArchiveEntry(file, e).has_value());
  }
  if (bvr2 && !index.Order.empty()) require(expectedOffset == fileSize);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lum::test::MemoryFileSystem fs;
  fs.put("archive", std::string(reinterpret_cast<const char*>(data), size));
  lum::Result<lum::RESIndex> index = lum::readRESIndex(fs, "archive");
  if (index) {
    auto file = fs.open("archive", lum::platform::OpenMode::Read, 0);
    require(file.has_value());
    checkIndex(*index, size, **file);
  } else {
    require(!index.error().text().empty());
  }
  return 0;
}
