#include "launcher/archive/build_res.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "launcher/archive/bvr2.h"
#include "launcher/archive/staged.h"
#include "launcher/archive/verify.h"
#include "launcher/base/work_ahead.h"
#include "launcher/base/path.h"
#include "launcher/manifest/rules.h"
#include "launcher/net/download_ahead.h"
#include "launcher/net/fetch.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/work_context.h"

namespace lum {

namespace {

// Helper threads that copy reusable resources ahead of the rebuild, and how far ahead.
// Copying is hashing-bound: with the rebuild's own thread mostly waiting for a copy or a
// download, two helpers keep two cores busy and overlap the copies with the downloads.
constexpr int kCopyHelpers = 2;
constexpr size_t kCopyWindow = 32;

// One resource of the new archive as the rebuild sees it.
struct Planned {
  Digest32 Expected{};
  const RESEntry* Old = nullptr;  // the installed entry to copy from; none: download
  // The staged file of an interrupted run already holds the entry's bytes in their place,
  // verified against the manifest: nothing to write.
  bool InPlace = false;
  uint32_t InPlaceCRC32 = 0;
  // Otherwise the start of the entry a download of that run left there, to continue from.
  int64_t Started = 0;
};

// The installed entry that may stand in for `entry`: same logical path, the manifest's
// size, and a digest known (stored, or computed during the check) to be the manifest's.
const RESEntry* reuseCandidate(const RESIndex* oldIndex, const BVRBuildEntry& entry,
                               const Digest32& expected) {
  if (oldIndex == nullptr) return nullptr;
  auto it = oldIndex->Entries.find(entry.Logical);
  if (it == oldIndex->Entries.end()) return nullptr;
  const RESEntry& old = it->second;
  if (old.Size != entry.Remote.Size || !old.HasSHA256 || old.SHA256 != expected) return nullptr;
  return &old;
}

// The CRC-32 of an entry copied intact, or none when the installed bytes could not be
// read or were not the expected ones (then its place must be overwritten by a download).
// A failed write of the new file is an error: a download would meet the same disk.
Result<std::optional<uint32_t>> copyIntact(platform::File& target, platform::File& installed,
                                           const BVRBuildEntry& entry, const Planned& plan) {
  bool writeFailed = false;
  Result<CopyOutcome> copy =
      copyEntryVerified(target, entry.Offset, installed, *plan.Old, plan.Expected, &writeFailed);
  if (writeFailed) return std::unexpected(copy.error());
  if (!copy || !copy->Ok) return std::optional<uint32_t>();
  // Lets the disk take the bytes while the rebuild goes on, so the final flush is short.
  target.startWriteback(static_cast<uint64_t>(entry.Offset), static_cast<uint64_t>(entry.Size));
  return copy->CRC32;
}

// Copies the reusable resources a little ahead of the rebuild's position, on helper
// threads with file handles of their own (an open File serves one thread at a time).
// Every copy goes to the entry's own extent of the new file, so copies never overlap
// each other; a resource whose copy failed is downloaded by the rebuild only after that
// copy has ended. A resource no helper has started yet is copied by the caller itself.
class CopyAhead {
 public:
  CopyAhead(platform::FileSystem& fs, const std::string& oldPath, const std::string& newPath,
            const std::vector<BVRBuildEntry>& entries, const std::vector<Planned>& plan)
      : entries_(entries), plan_(plan) {
    size_t candidates = 0;
    for (const Planned& p : plan) candidates += p.Old != nullptr ? 1 : 0;
    std::vector<Handles> handles;
    for (int i = 0; candidates >= 2 && i < kCopyHelpers; ++i) {
      auto installed = fs.open(oldPath, platform::OpenMode::Read);
      auto target = fs.open(newPath, platform::OpenMode::ReadWrite);
      if (!installed || !target) break;  // fewer helpers; the caller copies the rest
      handles.push_back({std::move(*installed), std::move(*target)});
    }
    WorkAheadPolicy policy;
    policy.Ahead = [this](size_t i) { return plan_[i].Old != nullptr; };
    policy.Window = kCopyWindow;
    ahead_ = std::make_unique<WorkAhead<Copied, Handles>>(
        entries.size(), std::move(handles),
        [this](Handles& h, size_t i) {
          return copyIntact(*h.Target, *h.Installed, entries_[i], plan_[i]);
        },
        std::move(policy));
  }

  // The outcome of copying entry `i`, made by a helper or, when none has started it, here
  // with the caller's handles.
  Result<std::optional<uint32_t>> take(size_t i, platform::File& target,
                                       platform::File& installed) {
    if (!ahead_->claim(i)) return copyIntact(target, installed, entries_[i], plan_[i]);
    return ahead_->wait(i);
  }

 private:
  using Copied = Result<std::optional<uint32_t>>;
  struct Handles {
    std::unique_ptr<platform::File> Installed;
    std::unique_ptr<platform::File> Target;
  };

  const std::vector<BVRBuildEntry>& entries_;
  const std::vector<Planned>& plan_;
  std::unique_ptr<WorkAhead<Copied, Handles>> ahead_;
};

// What each entry needs. With `staged` (the new file as an interrupted run left it), an
// entry whose bytes there hash to the manifest's SHA-256 stays as it is; reading them is
// far cheaper than fetching them again, and anything else there is overwritten.
Result<std::vector<Planned>> planEntries(const std::vector<BVRBuildEntry>& entries,
                                         const RESIndex* oldIndex, bool reuse,
                                         platform::File* staged) {
  std::vector<Planned> plan(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    LUM_ASSIGN_OR_RETURN(plan[i].Expected, decodeHash32(entries[i].Remote.SHA256));
    if (staged != nullptr) {
      const InPlace there = inspectInPlace(*staged, entries[i], plan[i].Expected);
      if (there.CRC32) {
        plan[i].InPlace = true;
        plan[i].InPlaceCRC32 = *there.CRC32;
        continue;
      }
      plan[i].Started = there.Started;
    }
    if (reuse) plan[i].Old = reuseCandidate(oldIndex, entries[i], plan[i].Expected);
  }
  return plan;
}

// The downloads of the entries that have nothing to copy from, in the rebuild's order:
// the ones that go ahead. An entry whose copy fails is downloaded by the rebuild itself.
std::vector<DownloadAhead::Job> downloadJobs(const std::vector<BVRBuildEntry>& entries,
                                             const std::vector<Planned>& plan,
                                             std::vector<size_t>& jobOf) {
  std::vector<DownloadAhead::Job> jobs;
  jobOf.assign(entries.size(), SIZE_MAX);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (plan[i].Old != nullptr || plan[i].InPlace) continue;
    jobOf[i] = jobs.size();
    jobs.push_back(
        {.Offset = entries[i].Offset, .Entry = entries[i].Remote, .Started = plan[i].Started});
  }
  return jobs;
}

// How many bytes more (or, when negative, fewer) the rebuild fetches than the comparison
// of the installation counted (every resource the installed archive does not hold
// intact): an interrupted run's bytes kept in the staged file are not fetched again, and
// without an installed archive to copy from its intact resources are.
int64_t fetchedBeyondCounted(const std::vector<BVRBuildEntry>& entries,
                             const std::vector<Planned>& plan, const RESIndex* oldIndex) {
  int64_t beyond = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const int64_t size = entries[i].Remote.Size;
    if (reuseCandidate(oldIndex, entries[i], plan[i].Expected) == nullptr) beyond -= size;
    if (!plan[i].InPlace && plan[i].Old == nullptr) beyond += size - plan[i].Started;
  }
  return beyond;
}

Result<void> writeEntries(const UpdateServerClient& client, platform::File& target,
                          platform::File* installed, std::vector<BVRBuildEntry>& entries,
                          const std::vector<Planned>& plan, CopyAhead& ahead,
                          DownloadAhead& downloads, const std::vector<size_t>& jobOf) {
  const Context context = launcherContext();
  const size_t n = entries.size();
  StagedFlushes flushes(n == 0 ? 0 : entries.back().Offset + entries.back().Size);
  for (size_t i = 0; i < n; ++i) {
    BVRBuildEntry& entry = entries[i];
    // Every entry before this one is complete in the file: a flush now keeps all of them
    // through a power loss, for a later run to resume.
    if (i > 0) LUM_TRY(flushes.completedTo(target, entries[i - 1].Offset + entries[i - 1].Size));
    // Copies never look at the work context: without this a cancelled rebuild from local
    // data would run to its end.
    LUM_TRY(context.err());
    updateState([&](UIState& s) {
      s.CurrentIndex = static_cast<int64_t>(i + 1);
      s.CurrentFile = entry.Logical;
      s.Detail = fmt::format("BVR2 Resource {} von {}", i + 1, n);
    });
    if (plan[i].InPlace) {
      entry.CRC32 = plan[i].InPlaceCRC32;
      updateState(addWork(entry.Remote.Size));
      continue;
    }
    if (plan[i].Old != nullptr) {
      LUM_ASSIGN_OR_RETURN(std::optional<uint32_t> crc, ahead.take(i, target, *installed));
      if (crc) {
        entry.CRC32 = *crc;
        updateState(addWork(entry.Remote.Size));
        continue;
      }
      updateState(note("Lokale Resource beschädigt – wird neu geladen: " + entry.Logical));
    }
    // Overwrites whatever a failed copy left in the entry's place.
    LUM_ASSIGN_OR_RETURN(entry.CRC32,
                         jobOf[i] != SIZE_MAX
                             ? downloads.take(jobOf[i], target)
                             : downloadInto(client, target, entry.Offset, entry.Remote),
                         "Download {} fehlgeschlagen: {}", entry.Logical);
  }
  return ok();
}

// Writes the whole new archive and sets its final length; the file stays open for the
// flush.
Result<std::unique_ptr<platform::File>> writeArchive(const UpdateServerClient& client,
                                                     platform::FileSystem& fs,
                                                     const std::string& oldPath,
                                                     const std::string& newPath,
                                                     const RESIndex* oldIndex, BVRLayout& layout) {
  // What an interrupted run of the same release wrote is kept and checked entry by entry;
  // any other file there is started afresh.
  LUM_ASSIGN_OR_RETURN(StagedArchive staged, openStagedArchive(fs, newPath, layout, 0644));
  const bool resume = staged.Resumed;
  std::unique_ptr<platform::File> target = std::move(staged.File);
  // Reserves the index at its final length; the CRC-32 values follow once the data is in.
  LUM_TRY(writeBVR2HeaderAndIndex(*target, layout.Entries, layout.DataOffset, layout.FileSize));
  if (!resume) {
    // A new file and its name on the disk before its data: the flushes during the rebuild
    // then keep what is done through a power loss.
    LUM_TRY(target->sync());
    LUM_TRY(fs.syncDirectory(parentPath(newPath)));
  }

  std::unique_ptr<platform::File> installed;
  if (oldIndex != nullptr) {
    // An installed archive that cannot be opened (locked, gone) only means no reuse.
    if (auto opened = fs.open(oldPath, platform::OpenMode::Read)) installed = std::move(*opened);
  }
  LUM_ASSIGN_OR_RETURN(const std::vector<Planned> plan,
                       planEntries(layout.Entries, oldIndex, installed != nullptr,
                                   resume ? target.get() : nullptr));
  // The remaining time is reckoned from what this run has to fetch.
  if (const int64_t beyond = fetchedBeyondCounted(layout.Entries, plan, oldIndex); beyond != 0) {
    updateState([beyond](UIState& s) {
      s.DownloadTotal = std::max<int64_t>(0, s.DownloadTotal + beyond);
    });
  }
  {
    std::vector<size_t> jobOf;
    DownloadAhead downloads(client, fs, newPath, downloadJobs(layout.Entries, plan, jobOf));
    CopyAhead ahead(fs, oldPath, newPath, layout.Entries, plan);
    LUM_TRY(writeEntries(client, *target, installed.get(), layout.Entries, plan, ahead,
                         downloads, jobOf));
  }
  installed.reset();

  LUM_TRY(writeBVR2HeaderAndIndex(*target, layout.Entries, layout.DataOffset, layout.FileSize));
  LUM_TRY(target->truncate(layout.FileSize));
  return target;
}

}  // namespace

Result<void> buildRES(const UpdateServerClient& client, platform::FileSystem& fs,
                      const std::string& oldPath, const std::string& newPath,
                      const RESIndex* oldIndex, const Manifest& manifest) {
  LUM_ASSIGN_OR_RETURN(BVRLayout layout, buildBVREntries(manifest));
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> target,
                       writeArchive(client, fs, oldPath, newPath, oldIndex, layout));

  updateState([](UIState& s) {
    s.Status = "BVR2-Archiv wird verifiziert …";
    s.Detail = "Index, CRC32 und SHA-256 aller Ressourcen werden geprüft";
  });
  // The flush to the disk and the final check both take a while and need each other's
  // result only at the end: the check reads what was written through its own handle
  // while this thread waits for the disk. A flush failure is reported first, as if the
  // flush had come before the check.
  Result<void> synced = ok();
  std::thread flush([&] { synced = target->sync(); });
  Result<void> verified = verifyBVR2AgainstManifest(fs, newPath, manifest);
  flush.join();
  Result<void> closed = target->close();
  if (!synced || !closed || !verified) {
    // A file that the disk would not take or that does not read back as written is of
    // no use to a later run either.
    (void)fs.removeFile(newPath);
  }
  LUM_TRY(synced);
  LUM_TRY(closed);
  LUM_TRY(verified, "BVR2-Endprüfung fehlgeschlagen: {}");
  return ok();
}

}  // namespace lum
