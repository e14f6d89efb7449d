// The disk space a run needs before it writes its first byte, and the check of it against
// the free space of the installation's volume (the work folder lies on the same volume).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "errors/result.h"
#include "platform/files.h"

namespace lum {

// One file the run writes in the work folder and keeps until the activation: its size,
// and what of it an earlier run left on the disk already.
struct PlannedWrite {
  uint64_t Size = 0;
  uint64_t Kept = 0;
};

// A file takes whole blocks; the activation's journal and records take a few more.
inline constexpr uint64_t kSpaceBlock = 4096;
inline constexpr uint64_t kActivationRecordsSpace = 4 * kSpaceBlock;

// The bytes the run adds to the volume at its peak: every planned file whole, less what
// is kept of it. The old files stay until the activation has moved the new ones in.
uint64_t spaceNeeded(std::span<const PlannedWrite> writes);

// A file the run writes at `path`, `size` bytes in the end: what a file there (one an
// interrupted run left) takes of the volume already counts as kept. Whether the run goes
// on with that file or writes it anew, it needs only the rest: a file written anew
// gives its blocks back first.
PlannedWrite plannedWrite(platform::FileSystem& fs, const std::string& path, uint64_t size);

// Fails with "Nicht genug Speicherplatz: benötigt N MiB, frei M MiB auf FOLDER" when the
// volume of `folder` has less than `need` free. Where the system cannot tell, the run goes
// on: a full disk is still reported when a write fails.
Result<void> requireFreeSpace(platform::FileSystem& fs, const std::string& folder, uint64_t need);

}  // namespace lum
