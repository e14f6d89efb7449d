// What an interrupted rebuild leaves behind, and how a later rebuild tells what of it is
// worth keeping. A rebuild writes the header and index of its archive first and each
// resource at its final offset; a file left by a rebuild of the same release therefore
// holds its completed resources exactly where the next rebuild puts them. Nothing in such
// a file is trusted: each resource kept is hashed against the manifest first.
//
// Any thread; each call opens what it reads, or reads the file it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/archive/bvr2.h"
#include "launcher/base/digest.h"
#include "launcher/workfolder/cleanup.h"
#include "platform/files.h"

namespace lum {

// The file a rebuild of `layout` writes its archive into, open for reading and writing.
struct StagedArchive {
  std::unique_ptr<platform::File> File;
  // It is the file an interrupted run of the same release left: it holds what a rebuild
  // of `layout` writes first, the same header and index apart from the CRC-32 values (0
  // until a rebuild ends), so its completed resources sit where this run puts them.
  bool Resumed = false;
};

// Keeps the file at `path` when an interrupted run of the same release left it there and
// it has no other name; otherwise removes whatever stands at `path` (another file, a
// second name of a file elsewhere, which stays as it is, or a folder) and creates the file
// afresh with `permissions`. A kept file is written in place, so a second name would let
// the rebuild write to a file outside the work folder.
Result<StagedArchive> openStagedArchive(platform::FileSystem& fs, const std::string& path,
                                        const BVRLayout& layout, uint32_t permissions);

// What a kept file holds of one resource.
struct InPlace {
  // The CRC-32 of the resource's bytes when they hash to the manifest's SHA-256.
  std::optional<uint32_t> CRC32;
  // Otherwise the length of the leading bytes that may be the start of the resource, as a
  // download that broke off leaves it: a download may continue after them (they are hashed
  // again then, and the whole resource's hash decides). 0 when nothing is worth it.
  int64_t Started = 0;
};

// Hashes `entry`'s bytes in `file` against `expected`. A resource whose bytes do not
// verify but end in a run of zero blocks (the part a download never reached: a hole, or
// pages a power loss took) was cut short there; its bytes before the first zero block,
// less the block before it (where the cut may lie), are reported as started. A resource
// without a zero block was written to its end and is wrong as a whole.
InPlace inspectInPlace(platform::File& file, const BVRBuildEntry& entry, const Digest32& expected);

// The granularity of that search: the page size, below which a lost write never goes.
inline constexpr int64_t kInPlaceBlock = 4096;

// The flushes of a staged archive while a rebuild completes it in order: what a power
// loss leaves of a kept file is what was flushed, so a rebuild cut off by one fetches at
// most about one interval again that it had already fetched (besides what was in
// flight). At most 16 flushes per file, none closer than 8 MiB.
class StagedFlushes {
 public:
  explicit StagedFlushes(int64_t fileSize);
  // Every byte of `file` before `end` is complete: flushes it once an interval has been
  // completed since the last flush.
  Result<void> completedTo(platform::File& file, int64_t end);

 private:
  int64_t every_;
  int64_t flushedTo_ = 0;  // the file is complete and on the disk up to here
};

// True when the file at `path` may be what an interrupted rebuild left (it starts like a
// BVR2 archive, and has no other name): worth keeping for the next rebuild, which checks
// every byte it keeps.
bool mayResumeStagedArchive(platform::FileSystem& fs, const std::string& path);

// What a clean-up of the work folder keeps for the next rebuild: the staged archives of
// the layouts named that mayResumeStagedArchive accepts.
KeepForResume resumableStagedArchives(platform::FileSystem& fs, bool singleArchive, bool set);

}  // namespace lum
