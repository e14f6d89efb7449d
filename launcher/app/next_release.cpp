/*
 * Stages the archives of a coming release in the work folder while the installed game stays as it
 * is. stageNextRelease resets the progress counters, then takes one of two paths: a manifest
 * without archives is rebuilt as a single archive that reuses intact entries of the installed one,
 * and a manifest with archives is prepared as a set. Both paths publish their totals through
 * updateState before the long work begins. removeStagedNextRelease is the counterpart that clears
 * the staged files again.
 */
#include "launcher/app/next_release.h"

#include <optional>
#include <span>
#include <vector>

#include "launcher/archive/build_res.h"
#include "launcher/archive/rebuild.h"
#include "launcher/archive/bvr2.h"
#include "launcher/archive/res_index.h"
#include "launcher/archive/staged.h"
#include "launcher/archive/verify.h"
#include "launcher/base/installation_files.h"
#include "launcher/base/path.h"
#include "launcher/manifest/rules.h"
#include "launcher/net/fetch.h"
#include "launcher/rf/prepare.h"
#include "launcher/status/ui_state.h"
#include "launcher/workfolder/cleanup.h"
#include "launcher/workfolder/names.h"
#include "launcher/workfolder/paths.h"
#include "launcher/workfolder/space.h"

namespace lum {

namespace {

// The installed archive's index with the digests of what is intact, so that the rebuild
// copies it; none when there is none or it cannot be read (then everything is fetched).
std::optional<RESIndex> reusableIndex(platform::FileSystem& fs, const std::string& path,
                                      const Manifest& next) {
  if (!fs.statNoFollow(path)) return std::nullopt;
  Result<RESIndex> index = readRESIndex(fs, path);
  if (!index) return std::nullopt;
  // A BVR2 index needs its digests computed from the data before entries can be compared. If that
  // fails the whole index is dropped, which costs a full download but does not fail the staging.
  if (index->Format == kBVR2Format && !hydrateBVRHashes(fs, path, &*index, next)) {
    return std::nullopt;
  }
  return std::move(*index);
}

// True only when the entry exists with the same size and a known, equal digest. A manifest digest
// that does not decode counts as not intact, so the resource is counted as a download. The end
// check must come first, since the later terms dereference the iterator.
bool intact(const std::optional<RESIndex>& index, const ManifestFile& resource) {
  if (!index) return false;
  auto it = index->Entries.find(resource.Path);
  Result<Digest32> want = decodeHash32(resource.SHA256);
  return it != index->Entries.end() && it->second.Size == resource.Size &&
         it->second.HasSHA256 && want && it->second.SHA256 == *want;
}

// What a kept file of an earlier staging already holds on the disk: its size, when it
// may be one (the rebuild checks every byte it keeps).
uint64_t keptBytes(platform::FileSystem& fs, const std::string& path) {
  // Zero is the cautious answer: a file that cannot be resumed or examined earns no credit in the
  // space check.
  if (!mayResumeStagedArchive(fs, path)) return 0;
  Result<platform::FileStatus> status = fs.statNoFollow(path);
  return status ? static_cast<uint64_t>(status->Size) : 0;
}

Result<void> stageSingleArchive(platform::FileSystem& fs, const std::string& folder,
                                const UpdateServerClient& client, const Manifest& next) {
  const std::string archive = joinPath(folder, kSingleArchiveName);
  const std::string staged = joinPath(joinPath(folder, kUpdateFolderName), kStagedArchiveName);
  const std::optional<RESIndex> index = reusableIndex(fs, archive, next);
  int64_t total = 0, download = 0;
  for (const ManifestFile& r : next.Resources) {
    // Total counts every resource, download only those that cannot be copied locally. With
    // resources of 70 and 30 bytes of which the first is intact, total is 100 and download is 30.
    total += r.Size;
    if (!intact(index, r)) download += r.Size;
  }
  LUM_ASSIGN_OR_RETURN(const BVRLayout layout, buildBVREntries(next));
  // Pairs the finished archive's full size with the bytes already on the disk. The space check
  // comes before the work folder is made, so a full disk ends the staging before this function
  // writes anything.
  const PlannedWrite write{layout.FileSize, keptBytes(fs, staged)};
  LUM_TRY(requireFreeSpace(fs, folder, spaceNeeded(std::span(&write, 1))));
  LUM_TRY(rfMakeUpdateDirectory(fs, folder, ""));
  updateState([&](UIState& s) {
    s.WorkTotal = total;
    s.DownloadTotal = download;
    s.TotalFiles = static_cast<int64_t>(next.Resources.size());
  });
  // A null index tells the rebuild that there is nothing to reuse. The pointer refers to the local
  // index, which outlives the call.
  return buildRES(client, fs, archive, staged, index ? &*index : nullptr, next);
}

Result<void> stageSet(platform::FileSystem& fs, const std::string& folder,
                      const UpdateServerClient& client, const Manifest& next) {
  int64_t total = 0;
  for (const ManifestFile& r : next.Resources) total += r.Size;
  // DownloadTotal is not set on this path and keeps the zero from stageNextRelease.
  updateState([&](UIState& s) {
    s.WorkTotal = total;
    s.TotalFiles = static_cast<int64_t>(next.Resources.size());
  });
  ServerDownloads server(client, fs);
  rfPrepared prepared;
  // The result is kept instead of returned at once, so that the downloads are stopped after a
  // failure as well as after a success.
  Result<void> ready = prepareRFSet(fs, folder, server.source(), next, prepared);
  server.stop();  // nothing stays in flight once the files are left to the clean-up
  return ready;
}

}  // namespace

Result<void> stageNextRelease(platform::FileSystem& fs, const std::string& folder,
                              const UpdateServerClient& client, const Manifest& next) {
  // Clears what an earlier run counted and restarts the clock before either path sets its own
  // totals.
  updateState([](UIState& s) {
    s.Percent = 0;
    s.WorkDone = 0;
    s.Downloaded = 0;
    s.DownloadTotal = 0;
    s.CurrentIndex = 0;
    s.Started = StatusClock::now();
  });
  if (next.Archives.empty()) return stageSingleArchive(fs, folder, client, next);
  return stageSet(fs, folder, client, next);
}

// Returns nothing, so a caller does not learn from it whether files stayed behind.
void removeStagedNextRelease(platform::FileSystem& fs, const std::string& folder) {
  removeStaleWork(fs, folder, StaleScope::Staged);  // keeps nothing for a resume
}

}  // namespace lum
