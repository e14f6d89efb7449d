#include "launcher/archive/rebuild.h"

#include <map>
#include <utility>

#include "launcher/archive/staged.h"
#include "launcher/archive/verify.h"
#include "launcher/base/path.h"
#include "launcher/base/work_ahead.h"
#include "launcher/manifest/rules.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/work_context.h"

namespace lum {

namespace {

// Helpers that copy reusable resources beside the rebuild, and how far ahead. Copying is
// hashing-bound: with the rebuild's own thread mostly waiting for a copy or a download,
// two helpers keep two cores busy and overlap the copies with the downloads.
constexpr int kCopyHelpers = 2;
constexpr size_t kCopyWindow = 32;

// The CRC-32 of an entry copied intact, or none when the local bytes could not be read or
// were not the expected ones (then its place must be overwritten by a download). A failed
// write of the new file is an error: a download would meet the same disk.
using Copied = Result<std::optional<uint32_t>>;

Copied copyIntact(platform::File& target, platform::File& source, const BVRBuildEntry& entry,
                  const PlannedEntry& plan) {
  bool writeFailed = false;
  const LocalCopy& local = *plan.Copy;
  Result<CopyOutcome> copy =
      local.HashedCRC32
          ? copyEntryHashed(target, entry.Offset, source, local.Entry, *local.HashedCRC32,
                            &writeFailed)
          : copyEntryVerified(target, entry.Offset, source, local.Entry, plan.Expected,
                              &writeFailed);
  if (writeFailed) return std::unexpected(copy.error());
  if (!copy || !copy->Ok) return std::optional<uint32_t>();
  // Lets the disk take the bytes while the rebuild goes on, so the final flush is short.
  target.startWriteback(static_cast<uint64_t>(entry.Offset), static_cast<uint64_t>(entry.Size));
  return copy->CRC32;
}

// A copy from a file that is complete before the rebuild begins: one a helper may make.
bool completeSource(const PlannedEntry& plan) {
  return plan.Copy && plan.Copy->File != nullptr && plan.Copy->Ahead;
}

}  // namespace

// Copies the reusable resources ahead of the rebuild's position, on helper threads with
// file handles of their own (an open File serves one thread at a time). Every copy goes
// to the entry's own extent of the new file, so copies never overlap each other; a
// resource whose copy failed is downloaded by the rebuild only after that copy has ended.
// A resource that is the caller's own (no helper has started it, in CopyMode::Beside), or
// whose source a helper could not open, is copied by the caller itself.
class RebuildCopies {
 public:
  RebuildCopies(platform::FileSystem& fs, const RebuildLayout& layout,
                const std::vector<PlannedEntry>& plan)
      : entries_(layout.Archive.Entries), plan_(plan) {
    size_t candidates = 0;
    for (const PlannedEntry& p : plan) candidates += completeSource(p) ? 1 : 0;
    const bool alone = layout.Copies == CopyMode::OneWriter;
    const int helpers = layout.Copies == CopyMode::CallerOnly ? 0 : alone ? 1 : kCopyHelpers;
    std::vector<Handles> handles;
    for (int i = 0; candidates >= (alone ? 1u : 2u) && i < helpers; ++i) {
      auto target = fs.open(layout.Path, platform::OpenMode::ReadWrite);
      if (!target) break;  // fewer helpers; the caller copies the rest
      handles.push_back({&fs, std::move(*target), {}});
    }
    WorkAheadPolicy policy;
    policy.Ahead = [this](size_t i) { return completeSource(plan_[i]); };
    if (!alone) policy.Window = kCopyWindow;
    policy.CallerWaits = alone;
    ahead_ = std::make_unique<WorkAhead<std::optional<Copied>, Handles>>(
        entries_.size(), std::move(handles),
        [this](Handles& h, size_t i) -> std::optional<Copied> {
          platform::File* source = h.source(plan_[i].Copy->Path);
          if (source == nullptr) return std::nullopt;
          return copyIntact(*h.Target, *source, entries_[i], plan_[i]);
        },
        std::move(policy));
  }

  // The outcome of copying entry `i`, made by a helper or, when none has, here with the
  // caller's handles.
  Copied take(size_t i, platform::File& target) {
    const PlannedEntry& plan = plan_[i];
    platform::File& source = plan.Copy->File != nullptr ? *plan.Copy->File : target;
    if (ahead_->claim(i)) {
      if (std::optional<Copied> made = ahead_->wait(i)) return std::move(*made);
    }
    return copyIntact(target, source, entries_[i], plan);
  }

 private:
  // A helper's handles: the new archive's, and one per source file as it needs them (a
  // few at a time, so that a set of many archives does not run out of them).
  struct Handles {
    static constexpr size_t kSources = 4;
    platform::FileSystem* Fs;
    std::unique_ptr<platform::File> Target;
    std::map<std::string, std::unique_ptr<platform::File>> Sources;

    platform::File* source(const std::string& path) {
      if (!Sources.contains(path) && Sources.size() >= kSources) Sources.clear();
      auto [at, added] = Sources.try_emplace(path);
      if (added) {
        if (auto opened = Fs->open(path, platform::OpenMode::Read)) at->second = std::move(*opened);
      }
      return at->second.get();
    }
  };

  const std::vector<BVRBuildEntry>& entries_;
  const std::vector<PlannedEntry>& plan_;
  std::unique_ptr<WorkAhead<std::optional<Copied>, Handles>> ahead_;
};

BegunRebuild::BegunRebuild() = default;
BegunRebuild::~BegunRebuild() = default;
BegunRebuild::BegunRebuild(BegunRebuild&&) = default;
BegunRebuild& BegunRebuild::operator=(BegunRebuild&&) = default;

namespace {

// A stand-in for entry's patch base where only its size matters (which way would be
// tried); its bytes are checked when they are used.
std::optional<PatchBase> sizeOfBase(const PlannedEntry& p) {
  if (!p.Base) return std::nullopt;
  return PatchBase{nullptr, 0, static_cast<uint64_t>(p.Base->Entry.Size)};
}

// What each entry needs, and the downloads in the rebuild's order. With `staged` (the
// new file as an interrupted run left it), an entry whose bytes there hash to the
// manifest's SHA-256 stays as it is; reading them is far cheaper than fetching them
// again, and anything else there is overwritten.
Result<std::vector<PlannedEntry>> planEntries(const RebuildLayout& layout, platform::File* staged,
                                              const RebuildDownloads& downloads,
                                              std::vector<DownloadAhead::Job>& jobs) {
  const std::vector<BVRBuildEntry>& entries = layout.Archive.Entries;
  std::vector<PlannedEntry> plan(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    PlannedEntry& p = plan[i];
    LUM_ASSIGN_OR_RETURN(p.Expected, decodeHash32(entries[i].Remote.SHA256));
    if (staged != nullptr) {
      const InPlace there = inspectInPlace(*staged, entries[i], p.Expected);
      if (there.CRC32) {
        p.InPlaceCRC32 = there.CRC32;
        continue;
      }
      p.Started = there.Started;
    }
    if (layout.Local) p.Copy = layout.Local(i, p.Expected);
    if (p.Copy) continue;
    if (downloads.Cheaper) {
      if (layout.Base) p.Base = layout.Base(i);
      const std::optional<PatchBase> base = sizeOfBase(p);
      p.Cheaper = hasCheaperWay(entries[i].Remote, base ? &*base : nullptr);
      if (p.Cheaper) continue;
    }
    p.Job = jobs.size();
    jobs.push_back({.Path = layout.Path, .Offset = entries[i].Offset, .Entry = entries[i].Remote,
                    .Started = p.Started});
  }
  return plan;
}

template <typename F, typename... Args>
void call(const F& hook, Args&&... args) {
  if (hook) hook(std::forward<Args>(args)...);
}

Result<void> written(RebuildLayout& layout, size_t i, EntryMade how) {
  return layout.Written ? layout.Written(i, how) : ok();
}

Result<void> writeEntries(RebuildLayout& layout, const RebuildDownloads& downloads,
                          size_t firstJob, platform::File& target,
                          const std::vector<PlannedEntry>& plan, RebuildCopies& copies) {
  const Context context = launcherContext();
  std::vector<BVRBuildEntry>& entries = layout.Archive.Entries;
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
    call(layout.Begin, i);
    if (plan[i].InPlaceCRC32) {
      entry.CRC32 = *plan[i].InPlaceCRC32;
      updateState(addWork(entry.Remote.Size));
      LUM_TRY(written(layout, i, EntryMade::InPlace));
      continue;
    }
    if (plan[i].Copy) {
      LUM_ASSIGN_OR_RETURN(std::optional<uint32_t> crc, copies.take(i, target));
      if (crc) {
        entry.CRC32 = *crc;
        updateState(addWork(entry.Remote.Size));
        LUM_TRY(written(layout, i, EntryMade::Copied));
        continue;
      }
      call(layout.Damaged, i);
    }
    if (plan[i].Cheaper) {
      std::optional<PatchBase> base;
      if (const std::optional<LocalCopy>& b = plan[i].Base) {
        base = PatchBase{b->File != nullptr ? b->File : &target, static_cast<uint64_t>(b->Entry.Offset),
                         static_cast<uint64_t>(b->Entry.Size)};
      }
      const DownloadAhead::Job job{.Path = layout.Path, .Offset = entry.Offset,
                                   .Entry = entry.Remote, .Started = plan[i].Started};
      LUM_ASSIGN_OR_RETURN(std::optional<uint32_t> crc,
                           downloads.Cheaper(target, job, base ? &*base : nullptr));
      if (crc) {
        entry.CRC32 = *crc;
        LUM_TRY(written(layout, i, EntryMade::Downloaded));
        continue;
      }
    }
    // Overwrites whatever a failed copy or a cheaper way left in the entry's place.
    const DownloadAhead::Job job{.Path = layout.Path, .Offset = entry.Offset,
                                 .Entry = entry.Remote,
                                 .Started = plan[i].Job ? plan[i].Started : 0};
    std::optional<size_t> announced;
    if (plan[i].Job) announced = firstJob + *plan[i].Job;
    LUM_ASSIGN_OR_RETURN(entry.CRC32, downloads.Fetch(target, job, announced));
    LUM_TRY(written(layout, i, EntryMade::Downloaded));
  }
  return ok();
}

}  // namespace

Result<BegunRebuild> beginRebuild(platform::FileSystem& fs, RebuildLayout& layout,
                                  const RebuildDownloads& downloads) {
  BVRLayout& archive = layout.Archive;
  // What an interrupted run of the same release wrote is kept and checked entry by entry;
  // any other file there is started afresh.
  LUM_ASSIGN_OR_RETURN(StagedArchive staged,
                       openStagedArchive(fs, layout.Path, archive, layout.Permissions));
  const bool resume = staged.Resumed;
  std::unique_ptr<platform::File> target = std::move(staged.File);
  // Reserves the index at its final length; the CRC-32 values follow once the data is in.
  LUM_TRY(writeBVR2HeaderAndIndex(*target, archive.Entries, archive.DataOffset, archive.FileSize));
  if (!resume) {
    // A new file and its name on the disk before its data: the flushes during the rebuild
    // then keep what is done through a power loss.
    LUM_TRY(target->sync());
    LUM_TRY(fs.syncDirectory(parentPath(layout.Path)));
  }

  BegunRebuild begun;
  LUM_ASSIGN_OR_RETURN(begun.Plan,
                       planEntries(layout, resume ? target.get() : nullptr, downloads, begun.Jobs));
  begun.File = std::move(target);
  const std::vector<PlannedEntry>& plan = begun.Plan;
  call(layout.Planned, plan);
  // The layouts count each download at the file's size; a cheaper way fetches less, and the
  // remaining time is reckoned from that from the start.
  int64_t cheaper = 0;
  for (size_t i = 0; i < plan.size(); ++i) {
    if (!plan[i].Cheaper) continue;
    const std::optional<PatchBase> base = sizeOfBase(plan[i]);
    const ManifestFile& remote = archive.Entries[i].Remote;
    cheaper += remote.Size - expectedWaySize(remote, base ? &*base : nullptr);
  }
  if (cheaper != 0) {
    updateState([cheaper](UIState& s) { s.DownloadTotal = std::max<int64_t>(0, s.DownloadTotal - cheaper); });
  }
  return begun;
}

void startCopies(platform::FileSystem& fs, const RebuildLayout& layout, BegunRebuild& begun) {
  if (!begun.Copies) begun.Copies = std::make_unique<RebuildCopies>(fs, layout, begun.Plan);
}

Result<std::unique_ptr<platform::File>> completeRebuild(platform::FileSystem& fs,
                                                        RebuildLayout& layout,
                                                        BegunRebuild& begun,
                                                        const RebuildDownloads& downloads,
                                                        size_t firstJob) {
  BVRLayout& archive = layout.Archive;
  platform::File& target = *begun.File;
  startCopies(fs, layout, begun);
  LUM_TRY(writeEntries(layout, downloads, firstJob, target, begun.Plan, *begun.Copies));
  begun.Copies.reset();  // the helpers are idle: every copy was taken
  LUM_TRY(writeBVR2HeaderAndIndex(target, archive.Entries, archive.DataOffset, archive.FileSize));
  LUM_TRY(target.truncate(archive.FileSize));
  return std::move(begun.File);
}

Result<std::unique_ptr<platform::File>> rebuildArchive(platform::FileSystem& fs,
                                                       RebuildLayout& layout,
                                                       const RebuildDownloads& downloads) {
  LUM_ASSIGN_OR_RETURN(BegunRebuild begun, beginRebuild(fs, layout, downloads));
  call(downloads.Announce, begun.Jobs);
  return completeRebuild(fs, layout, begun, downloads, 0);
}

}  // namespace lum
