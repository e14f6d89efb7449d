/*
 * Turns a list of planned files into the bytes still to be allocated, then compares that total
 * with the volume's free space.
 */
#include "launcher/workfolder/space.h"

#include "launcher/base/path.h"

namespace lum {

namespace {

// Rounds up: 4097 bytes give 8192, 0 stays 0.
uint64_t wholeBlocks(uint64_t bytes) { return (bytes + kSpaceBlock - 1) / kSpaceBlock * kSpaceBlock; }

constexpr uint64_t kMiB = 1024 * 1024;

}  // namespace

uint64_t spaceNeeded(std::span<const PlannedWrite> writes) {
  uint64_t need = 0;
  for (const PlannedWrite& w : writes) {
    uint64_t size = wholeBlocks(w.Size);
    // Never exceeds `size`, so the unsigned subtraction cannot wrap: Size 10000 with Kept 5000
    // adds 12288 - 4096 = 8192.
    uint64_t kept = w.Kept >= w.Size ? size : w.Kept / kSpaceBlock * kSpaceBlock;
    need += size - kept;
  }
  // Zero stays zero, so requireFreeSpace passes without a query when everything is kept.
  return need == 0 ? 0 : need + kActivationRecordsSpace;
}

PlannedWrite plannedWrite(platform::FileSystem& fs, const std::string& path, uint64_t size) {
  Result<platform::FileStatus> there = fs.statNoFollow(path);
  // A link, a folder or a failed query counts as nothing kept.
  if (!there || there->Type != platform::FileType::Regular) return {size, 0};
  return {size, there->Allocated};
}

Result<void> requireFreeSpace(platform::FileSystem& fs, const std::string& folder, uint64_t need) {
  if (need == 0) return ok();
  Result<uint64_t> free = fs.freeSpace(folder);
  if (!free || *free >= need) return ok();
  // The need rounded up and the free space down, so that the figures never read as enough.
  return std::unexpected(errorf("Nicht genug Speicherplatz: benötigt {} MiB, frei {} MiB auf {}",
                (need + kMiB - 1) / kMiB, *free / kMiB, shownPath(folder)));
}

}  // namespace lum
