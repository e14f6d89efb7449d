// The rebuild of one BVR2 archive, for both layouts: the single archive and each archive
// of a set. Writes the archive's header and index, then each resource once, at its final
// offset, hashed on the way, from the first of:
//   the bytes an interrupted rebuild of the same release left there, when they verify;
//   a verified local copy (the layout's local source: an installed archive, an earlier
//   archive of the same run, an earlier entry of this one);
//   a download (the layout's download source), which overwrites whatever a failed copy
//   left in the resource's place: the cheaper way first (a patch from local bytes, a
//   compressed copy; docs/patches.md) where the resource has one, else the file itself.
// Copies of complete files are made ahead on helper threads with file handles of their
// own (as the layout says: two beside the caller a few resources ahead, or one writer of
// the file alone); the downloads are announced before the first, so that the download
// source may fetch them ahead. What the user sees (status, notes, work done)
// happens on the caller's thread in the archive's order, as if each resource were made
// when the caller reaches it.
//
// Runs on the update worker. Every handle it opens is closed before it returns, except
// the new archive's, which it hands back. A cancellation of the launcher's work ends the
// rebuild before its next resource, or inside a download.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/result.h"
#include "launcher/archive/bvr2.h"
#include "launcher/archive/res_index.h"
#include "launcher/base/digest.h"
#include "launcher/net/download_ahead.h"
#include "launcher/net/http_client.h"
#include "launcher/net/sources.h"
#include "platform/files.h"

namespace lum {

// A resource's bytes on the disk, whose SHA-256 is known to be the manifest's.
struct LocalCopy {
  // The file that holds them, for the helpers to open handles of their own; ignored for
  // an entry of the archive being rebuilt.
  std::string Path{};
  // The caller's handle of that file; none: the archive being rebuilt, an earlier entry
  // of which holds them (copied only once that entry is written, by the caller).
  platform::File* File = nullptr;
  RESEntry Entry;  // where they lie; Size is the resource's
  // The CRC-32 the bytes had when this run computed their SHA-256 from them (or wrote them,
  // verified): the copy then checks CRC-32 alone, and the final check of the new archive
  // reads them against the SHA-256 again. None: their SHA-256 is a stored claim that no
  // byte of this run has shown, and the copy computes it.
  std::optional<uint32_t> HashedCRC32{};
  // The file is complete before the rebuild begins, so a helper may copy ahead from it;
  // otherwise (an archive written earlier in the same run) the caller copies when it
  // gets there.
  bool Ahead = true;
};

// Who makes the copies of complete files.
enum class CopyMode {
  // Two helpers a few resources ahead of the caller, and the caller itself where it gets
  // first.
  Beside,
  // One helper alone, as far ahead as it gets, the caller waiting for it: one thread
  // writes the copies into the file (threads writing one file wait for each other on its
  // lock), so that several files are written side by side.
  OneWriter,
  // The caller alone.
  CallerOnly,
};

// How a resource got into the new archive.
enum class EntryMade { InPlace, Copied, Downloaded };

// One entry as the rebuild plans it, before anything is written.
struct PlannedEntry {
  Digest32 Expected{};
  // The bytes an interrupted run left in place verify: nothing to write.
  std::optional<uint32_t> InPlaceCRC32;
  // Otherwise the start a download of that run left there, to continue after.
  int64_t Started = 0;
  std::optional<LocalCopy> Copy;
  // The download's index among the rebuild's Jobs; none: the entry is copied or in
  // place (a failed copy is downloaded all the same, without an announcement), or taken
  // a cheaper way.
  std::optional<size_t> Job;
  // Downloaded a cheaper way first, when its turn comes (never ahead, so that the file
  // itself is fetched only when that way fails); Base: the local bytes its patch applies to.
  bool Cheaper = false;
  std::optional<LocalCopy> Base;
};

// Where the bytes come from that no local copy serves.
struct RebuildDownloads {
  // Before the first fetch: every download the rebuilds will ask for, in the order they
  // will ask, each into its archive (open in the caller too). A later announcement means
  // the earlier ones ask for nothing more. May be empty.
  std::function<void(std::vector<DownloadAhead::Job> jobs)> Announce;
  // Writes `job`'s resource into `file` (a handle of job.Path) at its offset, verified,
  // and returns its CRC-32. `announced`: its index in the last announcement; none for one
  // never announced.
  std::function<Result<uint32_t>(platform::File& file, const DownloadAhead::Job& job,
                                 std::optional<size_t> announced)>
      Fetch;
  // Writes `job`'s resource a cheaper way than Fetch (a patch from `base`, which may be
  // none, or a compressed copy) and returns its CRC-32, or no value when no such way
  // served (Fetch then fetches the resource itself). Empty: Fetch alone. The expected
  // download total counts the entry as expectedWaySize once the plan is made.
  std::function<Result<std::optional<uint32_t>>(platform::File& file, const DownloadAhead::Job& job,
                                                const PatchBase* base)>
      Cheaper;
};

// What differs between the layouts: where the archive goes, what the user is shown and
// what the layout learns of each entry.
struct RebuildLayout {
  std::string Path;           // the new archive; its folder exists
  uint32_t Permissions = 0;   // of a file created afresh
  BVRLayout Archive;          // its entries get their CRC-32 values
  // The verified local copy of entry `i`, if any (called once per entry, in order, for
  // the entries not in place).
  std::function<std::optional<LocalCopy>(size_t i, const Digest32& expected)> Local{};
  // The local bytes a patch of entry `i` applies to, if any (docs/patches.md).
  std::function<std::optional<LocalCopy>(size_t i)> Base{};
  CopyMode Copies = CopyMode::Beside;
  // The plan is made: the last moment before the first write of a resource.
  std::function<void(const std::vector<PlannedEntry>& plan)> Planned{};
  // The status of entry `i` as the rebuild takes it up.
  std::function<void(size_t i)> Begin{};
  // The local copy of entry `i` did not verify; it is downloaded instead.
  std::function<void(size_t i)> Damaged{};
  // Entry `i` is in the file (its work counted); an error ends the rebuild.
  std::function<Result<void>(size_t i, EntryMade how)> Written{};
};

class RebuildCopies;

// A rebuild begun: its file open, header and index written, its plan made and its
// downloads listed (not yet announced). Its copies refer to it: it stays put once they
// have started.
struct BegunRebuild {
  BegunRebuild();
  ~BegunRebuild();  // ends the copies (after the one in hand)
  BegunRebuild(BegunRebuild&&);
  BegunRebuild& operator=(BegunRebuild&&);

  std::unique_ptr<platform::File> File;
  std::vector<PlannedEntry> Plan;
  std::vector<DownloadAhead::Job> Jobs;
  std::unique_ptr<RebuildCopies> Copies;  // started; none: not yet
};

// Begins the archive of `layout` at layout.Path: a file an interrupted rebuild of the
// same release left there is kept (openStagedArchive), anything else is replaced; the
// layout's Planned hook has run when it returns. Errors: the file system's, unchanged.
Result<BegunRebuild> beginRebuild(platform::FileSystem& fs, RebuildLayout& layout,
                                  const RebuildDownloads& downloads);

// Starts the helpers of a begun rebuild's local copies before it is completed (a set
// starts those of the next archives while one is written). `layout` and `begun` stay put
// from now on.
void startCopies(platform::FileSystem& fs, const RebuildLayout& layout, BegunRebuild& begun);

// Writes every entry of a begun rebuild, whose downloads are announced from index
// `firstJob` on (in the order of its Jobs). Every entry is complete and flushed to the
// disk in intervals (StagedFlushes), so that a power loss costs little of what was done.
// On success the header and index hold every CRC-32, the file has its final length and
// is returned open, not yet flushed as a whole; on error it is left as it is, for a
// later rebuild to resume. Errors: the file system's, the download source's and the
// layout's, unchanged; the cancellation error between two resources.
Result<std::unique_ptr<platform::File>> completeRebuild(platform::FileSystem& fs,
                                                        RebuildLayout& layout,
                                                        BegunRebuild& begun,
                                                        const RebuildDownloads& downloads,
                                                        size_t firstJob);

// Both for one archive, whose downloads are announced alone.
Result<std::unique_ptr<platform::File>> rebuildArchive(platform::FileSystem& fs,
                                                       RebuildLayout& layout,
                                                       const RebuildDownloads& downloads);

// The download source of the programs: the update server, the downloads of the last
// announcement made ahead by a DownloadAhead. Threads: the update worker.
class ServerDownloads {
 public:
  ServerDownloads(const UpdateServerClient& client, platform::FileSystem& fs)
      : client_(client), fs_(fs) {}
  ServerDownloads(const ServerDownloads&) = delete;
  ServerDownloads& operator=(const ServerDownloads&) = delete;

  // Bound to this object, which must outlive its use.
  RebuildDownloads source();
  // Stops what is still in flight.
  void stop() { ahead_.reset(); }

 private:
  const UpdateServerClient& client_;
  platform::FileSystem& fs_;
  std::unique_ptr<DownloadAhead> ahead_;
};

}  // namespace lum
