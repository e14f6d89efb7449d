#include "launcher/rf/prepare.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "launcher/archive/staged.h"
#include "launcher/archive/bvr2.h"
#include "launcher/archive/rebuild.h"
#include "launcher/archive/res_index.h"
#include "launcher/archive/verify.h"
#include "launcher/base/digest.h"
#include "launcher/base/installation_files.h"
#include "launcher/base/path.h"
#include "launcher/base/text.h"
#include "launcher/manifest/rules.h"
#include "launcher/manifest/validate.h"
#include "launcher/rf/catalog.h"
#include "launcher/workfolder/names.h"
#include "launcher/workfolder/paths.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/work_context.h"

namespace lum {

namespace {


// A verified local copy of a resource: the open file that holds it and where.
struct rfLocal {
  std::string path;
  platform::File* file = nullptr;
  RESEntry entry;  // SHA256 verified, HasSHA256 true
  bool thisRun = false;  // in an archive this run writes: complete once that is written
};

// The content key of a manifest resource: its hash text in the canonical form, so that a
// hash published in upper case meets the keys of local data as sameSHA256 would.
std::string manifestKey(const ManifestFile& resource) {
  Result<std::string> canonical = normalizeHash(resource.SHA256);
  return (canonical ? *canonical : resource.SHA256) + "/" + std::to_string(resource.Size);
}

std::string localKey(const Digest32& sha256, int64_t size) {
  return hexLower(sha256) + "/" + std::to_string(size);
}

// Everything one run holds: the handles it opened (closed when the run ends, however it
// ends) and the local content index that points into them.
struct Run {
  Run(platform::FileSystem& fs, std::string_view installation, const Manifest& manifest,
      const RebuildDownloads& downloads, rfPrepared& result)
      : fs(fs), installation(installation), manifest(manifest), downloads(downloads),
        result(result) {}

  platform::FileSystem& fs;
  std::string installation;
  const Manifest& manifest;
  const RebuildDownloads& downloads;
  rfPrepared& result;
  std::string folder;  // the prepared folder, checked

  std::vector<std::unique_ptr<platform::File>> handles;
  std::unordered_map<std::string, rfLocal> local;
  std::unordered_set<std::string> oldPaths;  // lower-cased logical paths of old entries
  // The contents counted in DownloadTotal (as `needed`) that no archive of this run has
  // written yet.
  std::unordered_set<std::string> toFetch;
  // Per manifest archive: the installed file is current. Bytes, not bits: the readers
  // set their own elements at the same time.
  std::vector<uint8_t> current;
  unsigned workers = 1;
  int64_t progress = 0;

  platform::File* keep(std::unique_ptr<platform::File> file) {
    handles.push_back(std::move(file));
    return handles.back().get();
  }
};

// The old archives that may hold reusable bytes: the installation's set archives in
// ascending byte order of their names, then the single archive.
std::vector<std::string> candidateArchives(Run& run) {
  std::vector<std::string> names;
  // A folder that cannot be listed offers no candidates; nothing is lost but reuse.
  if (auto entries = run.fs.listDirectory(run.installation)) {
    for (const platform::DirectoryEntry& entry : *entries) {
      if (entry.Name.starts_with(kRFArchivePrefix)) names.push_back(entry.Name);
    }
  }
  std::sort(names.begin(), names.end());
  names.emplace_back(kSingleArchiveName);
  return names;
}

// What one old archive offers: its open handle, its entries whose bytes hash
// consistently (under their content keys, in index order) and the lower-cased logical
// paths of all its entries.
struct OldArchive {
  std::string path;
  std::unique_ptr<platform::File> file;
  std::vector<std::pair<std::string, RESEntry>> entries;
  std::vector<std::string> paths;
};

// Reads and hashes one old archive. Nothing here is an error: an unreadable archive or
// entry only means its bytes are downloaded. Touches nothing shared, so that several
// archives can be read at once.
OldArchive readOldArchive(platform::FileSystem& fs, std::string_view installation,
                          const std::string& name) {
  OldArchive old;
  if (name != kSingleArchiveName && !rfInstallTarget(name)) return old;
  std::string path = joinPath(installation, name);
  Result<RESIndex> index = readRESIndex(fs, path);
  if (!index) return old;
  Result<std::unique_ptr<platform::File>> opened = fs.open(path, platform::OpenMode::Read);
  if (!opened) return old;
  old.file = std::move(*opened);
  old.path = path;
  for (const std::string& logical : index->Order) {
    const RESEntry& entry = index->Entries.at(logical);
    old.paths.push_back(unicodeLower(entry.Path));
    Result<EntryDigest> digest = hashArchiveEntry(*old.file, entry);
    if (!digest) continue;
    // A set archive stores each entry's CRC-32: bytes that do not match it are damaged.
    // The legacy format stores none; its entries count on their hash alone.
    if (index->Format == kBVR2Format && digest->CRC32 != entry.CRC32) continue;
    RESEntry verified = entry;
    verified.SHA256 = digest->SHA256;
    verified.HasSHA256 = true;
    verified.CRC32 = digest->CRC32;  // what a copy of these bytes is checked against
    old.entries.emplace_back(localKey(digest->SHA256, entry.Size), std::move(verified));
  }
  return old;
}

// Runs every task, on up to `workers` threads (the calling one included).
void runAll(std::vector<std::function<void()>>& tasks, unsigned workers) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < tasks.size();) tasks[i]();
  };
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < std::min<size_t>(workers, tasks.size()); ++t) threads.emplace_back(work);
  work();
  for (std::thread& thread : threads) thread.join();
}

// Whether the installed archive read as `old` may be the manifest's archive `number`: its
// index lists exactly that archive's resources, each with bytes of the manifest's
// content. Any other cannot have the archive's SHA-256, as the manifest's archive holds
// its resources.
bool mayBeCurrent(const OldArchive& old, const Manifest& manifest, uint32_t number) {
  if (!old.file) return false;
  std::unordered_set<std::string> held;
  for (const auto& [key, entry] : old.entries) held.insert(entry.Path + "\n" + key);
  size_t resources = 0;
  for (const ManifestFile& resource : manifest.Resources) {
    if (resource.Archive != number) continue;
    ++resources;
    if (!held.contains(resource.Path + "\n" + manifestKey(resource))) return false;
  }
  return resources == old.paths.size();
}

// Everything the run learns from the installation before it writes: the local content
// index from the old archives and which active archives are already current. Only reads;
// with several workers the files are read at once, and the results are merged in the
// order a single reader would have produced them. An installed archive is hashed whole
// only when its entries may make it current: a changed one is read once.
void readInstallation(Run& run, unsigned workers) {
  std::vector<std::string> names = candidateArchives(run);
  std::vector<OldArchive> old(names.size());
  const std::vector<RFArchive>& archives = run.manifest.Archives;
  run.current.assign(archives.size(), 0);
  std::vector<std::function<void()>> tasks;
  for (size_t i = 0; i < names.size(); ++i) {
    tasks.push_back([&run, &old, &names, i] {
      old[i] = readOldArchive(run.fs, run.installation, names[i]);
    });
  }
  runAll(tasks, workers);
  tasks.clear();
  for (size_t i = 0; i < archives.size(); ++i) {
    if (!archives[i].Active) continue;
    const std::string name = Name(archives[i]);
    auto installed = std::find(names.begin(), names.end(), name);
    if (installed == names.end() ||
        !mayBeCurrent(old[size_t(installed - names.begin())], run.manifest, archives[i].Number)) {
      continue;
    }
    tasks.push_back([&run, &archives, i, name] {
      Result<FileHash> hash = hashFile(run.fs, joinPath(run.installation, name));
      run.current[i] = hash && sameContent(*hash, archives[i].SHA256, archives[i].Size);
    });
  }
  runAll(tasks, workers);

  for (OldArchive& archive : old) {
    if (!archive.file) continue;
    platform::File* file = run.keep(std::move(archive.file));
    for (std::string& path : archive.paths) run.oldPaths.insert(std::move(path));
    // A later insertion under the same key replaces the earlier one.
    for (auto& [key, entry] : archive.entries) {
      run.local.insert_or_assign(std::move(key),
                                 rfLocal{archive.path, file, std::move(entry), false});
    }
  }
}

void publishPlanningCounts(Run& run) {
  int64_t unchanged = 0, changed = 0, fresh = 0;
  std::unordered_set<std::string> counted;
  for (const ManifestFile& resource : run.manifest.Resources) {
    std::string key = manifestKey(resource);
    if (run.local.contains(key)) {
      ++unchanged;
      continue;
    }
    if (run.oldPaths.contains(unicodeLower(resource.Path))) {
      ++changed;
    } else {
      ++fresh;
    }
    if (counted.insert(key).second) run.result.needed += resource.Size;
  }
  run.toFetch = counted;
  updateState([&, needed = run.result.needed](UIState& s) {
    s.DownloadTotal = needed;
    s.NewCount = fresh;
    s.ChangedCount = changed;
    s.UnchangedCount = unchanged;
  });
}

Manifest subManifest(const Manifest& manifest, uint32_t number) {
  Manifest sub = manifest;
  sub.Resources.clear();
  for (const ManifestFile& resource : manifest.Resources) {
    if (resource.Archive == number) sub.Resources.push_back(resource);
  }
  return sub;
}

// The remaining time is reckoned from what this run has to fetch: what an interrupted
// run left in the archive and this one keeps is taken off DownloadTotal, the resources
// that verify whole and the starts that the downloads continue after.
void discountKept(Run& run, const BVRLayout& layout, const std::vector<PlannedEntry>& plan) {
  int64_t kept = 0;
  for (size_t i = 0; i < layout.Entries.size(); ++i) {
    if (plan[i].InPlaceCRC32 && run.toFetch.erase(manifestKey(layout.Entries[i].Remote)) > 0) {
      kept += layout.Entries[i].Size;
    }
  }
  for (size_t i = 0; i < layout.Entries.size(); ++i) {
    if (plan[i].Job && run.toFetch.contains(manifestKey(layout.Entries[i].Remote))) {
      kept += plan[i].Started;
    }
  }
  if (kept == 0) return;
  updateState(
      [kept](UIState& s) { s.DownloadTotal = std::max<int64_t>(0, s.DownloadTotal - kept); });
}

// Where entry `i` of `entries` lies in the archive at `path`, as a local copy.
rfLocal entryOf(const std::string& path, platform::File* file,
                const std::vector<BVRBuildEntry>& entries, size_t i, const Digest32& sha256) {
  const BVRBuildEntry& entry = entries[i];
  rfLocal copy{path, file, {}, true};
  copy.entry.Path = entry.Remote.Path;
  copy.entry.StoredPath = entry.Stored;
  copy.entry.Offset = entry.Offset;
  copy.entry.Size = entry.Size;
  copy.entry.SHA256 = sha256;
  copy.entry.HasSHA256 = true;
  // The manifest's: an entry written with another ends the rebuild, so once it is written
  // (which a copy from it waits for) it holds this one.
  copy.entry.CRC32 = entry.Remote.CRC32;
  return copy;
}

// The set's side of the rebuild of one archive: every content is taken from the last
// place of this run that holds it (an earlier entry of this archive, an archive built
// before, an old archive), each resource is counted as reused or downloaded, and its
// CRC-32 must be the manifest's. The hooks refer to `layout` and `run`, which stay put.
void describeSetArchive(Run& run, RebuildLayout& layout) {
  const std::vector<BVRBuildEntry>& entries = layout.Archive.Entries;
  layout.Permissions = 0600;
  // Each archive's copies have a writer of their own, so that several archives are
  // written side by side; with one worker the caller copies alone.
  layout.Copies = run.workers > 1 ? CopyMode::OneWriter : CopyMode::CallerOnly;
  // The contents of this archive's entries before the one asked about, and the last
  // entry of each (shared by the hooks, which outlive this call).
  auto earlier = std::make_shared<std::pair<size_t, std::unordered_map<std::string, size_t>>>();
  layout.Local = [&run, &entries, earlier](size_t i, const Digest32&) -> std::optional<LocalCopy> {
    auto& [seen, at] = *earlier;
    for (; seen < i; ++seen) at.insert_or_assign(manifestKey(entries[seen].Remote), seen);
    const std::string key = manifestKey(entries[i].Remote);
    if (auto here = at.find(key); here != at.end()) {
      // Written by the time this entry is reached: copied then, from the archive itself,
      // with the manifest's CRC-32 (an entry written with another has ended the rebuild).
      return LocalCopy{.Entry = entryOf({}, nullptr, entries, here->second, {}).entry,
                       .HashedCRC32 = entries[here->second].Remote.CRC32};
    }
    auto found = run.local.find(key);
    if (found == run.local.end()) return std::nullopt;
    // Every local copy of the set was hashed by this run, or written by it verified.
    return LocalCopy{.Path = found->second.path, .File = found->second.file,
                     .Entry = found->second.entry, .HashedCRC32 = found->second.entry.CRC32,
                     .Ahead = !found->second.thisRun};
  };
  // A patch's base: any verified local content with its SHA-256 and size, wherever it lies
  // (a resource that moved to another archive finds its old bytes).
  layout.Base = [&run, &entries](size_t i) -> std::optional<LocalCopy> {
    const SharedSources& sources = entries[i].Remote.Sources;
    if (!sources || sources->Patch.Remote.empty()) return std::nullopt;
    Result<std::string> base = normalizeHash(sources->Patch.BaseSHA256);
    if (!base) return std::nullopt;
    auto found = run.local.find(*base + "/" + std::to_string(sources->Patch.BaseSize));
    if (found == run.local.end()) return std::nullopt;
    return LocalCopy{.Path = found->second.path, .File = found->second.file,
                     .Entry = found->second.entry};
  };
  layout.Planned = [&run, &layout](const std::vector<PlannedEntry>& plan) {
    discountKept(run, layout.Archive, plan);
  };
  layout.Begin = [&run, &entries](size_t i) {
    int64_t index = ++run.progress;
    updateState([index, path = entries[i].Remote.Path](UIState& s) {
      s.CurrentIndex = index;
      s.CurrentFile = path;
    });
  };
  layout.Written = [&run, &entries](size_t i, EntryMade how) -> Result<void> {
    const BVRBuildEntry& entry = entries[i];
    (how == EntryMade::Downloaded ? run.result.downloaded : run.result.reused) += entry.Size;
    if (entry.CRC32 != entry.Remote.CRC32) {
      return std::unexpected(errorf("RF manifest CRC differs: {}", entry.Remote.Path));
    }
    return ok();
  };
}

// One archive of the set being built. Its layout's hooks refer to it: it stays put.
struct SetBuild {
  const RFArchive* Archive = nullptr;
  Manifest Sub;
  RebuildLayout Layout;
  BegunRebuild Begun;
  size_t FirstJob = 0;  // of its downloads among all announced
};

// Begins the archive's rebuild and lists its entries as the local copies of later
// archives: they are complete by the time a later archive is written.
Result<void> beginArchive(Run& run, SetBuild& build, std::vector<DownloadAhead::Job>& jobs) {
  const RFArchive& archive = *build.Archive;
  build.Sub = subManifest(run.manifest, archive.Number);
  LUM_ASSIGN_OR_RETURN(BVRLayout bvr, buildBVREntries(build.Sub));
  if (bvr.FileSize != static_cast<uint64_t>(archive.Size)) {
    return std::unexpected(Error("RF size differs from resource layout"));
  }
  const std::string path = joinPath(run.folder, Name(archive));
  // An archive an interrupted run was building for the same release is kept: each of its
  // resources that verifies stays where it is, the rest is written over.
  build.Layout.Path = path;
  build.Layout.Archive = std::move(bvr);
  describeSetArchive(run, build.Layout);
  LUM_ASSIGN_OR_RETURN(build.Begun, beginRebuild(run.fs, build.Layout, run.downloads));
  build.FirstJob = jobs.size();
  for (DownloadAhead::Job& job : build.Begun.Jobs) jobs.push_back(job);
  const std::vector<BVRBuildEntry>& entries = build.Layout.Archive.Entries;
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string key = manifestKey(entries[i].Remote);
    run.toFetch.erase(key);
    run.local.insert_or_assign(
        std::move(key), entryOf(path, build.Begun.File.get(), entries, i, build.Begun.Plan[i].Expected));
  }
  return ok();
}

// Writes the archive, then flushes and checks it; a good one is listed as a move.
Result<void> finishArchive(Run& run, SetBuild& build) {
  const RFArchive& archive = *build.Archive;
  const std::string name = Name(archive);
  const std::string& path = build.Layout.Path;
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> built,
                       completeRebuild(run.fs, build.Layout, build.Begun, run.downloads,
                                       build.FirstJob));
  platform::File* file = run.keep(std::move(built));

  // An archive that the disk would not take or that does not read back as written is of
  // no use to a later run: emptied, it is no longer kept for one.
  auto discard = [&](Result<void> failure) {
    (void)file->truncate(0);
    return failure;
  };
  if (Result<void> synced = file->sync(); !synced) return discard(std::move(synced));
  // The final check reads the flushed file back whole against the archive's SHA-256. Each
  // resource was verified as it was written (downloads against their SHA-256, copies
  // against the CRC-32 of bytes this run hashed) into the layout of the manifest's
  // resources: when the file is the manifest's archive, it holds exactly those resources,
  // and reading each one again finds nothing more. Only a file that is not is checked
  // resource by resource as well, so that the first difference is named as before.
  Result<FileHash> hash = hashFile(run.fs, path);
  if (!hash || !sameContent(*hash, archive.SHA256, archive.Size)) {
    if (Result<void> verified = verifyBVR2AgainstManifest(run.fs, path, build.Sub); !verified) {
      return discard(std::move(verified));
    }
    // A file that cannot be read back is a fault of the disk, not of the release.
    if (!hash) {
      return discard(std::unexpected(wrap("RF archive could not be hashed: {}: {}", name, hash.error())));
    }
    return discard(std::unexpected(errorf("RF archive SHA-256 differs: {}", name)));
  }
  updateReplacement move;
  move.source = path;
  move.target = joinPath(run.installation, name);
  run.result.moves.push_back(std::move(move));
  return ok();
}

// Files an earlier run left in the prepared folder that this run will not build (kept
// because they might have been resumed) go now, or they would be kept for good.
void removeUnbuiltPrepared(Run& run) {
  std::unordered_set<std::string> building;
  for (size_t i = 0; i < run.manifest.Archives.size(); ++i) {
    const RFArchive& archive = run.manifest.Archives[i];
    if (archive.Active && run.current[i] == 0) building.insert(Name(archive));
  }
  Result<std::vector<platform::DirectoryEntry>> entries = run.fs.listDirectory(run.folder);
  if (!entries) return;  // nothing is lost but space, until a later run
  for (const platform::DirectoryEntry& entry : *entries) {
    if (!building.contains(entry.Name)) (void)run.fs.removeAll(joinPath(run.folder, entry.Name));
  }
}

// The archives to build, less what files an interrupted run left at their names take
// already, the new catalog, the transaction's record of each move, and what the caller
// writes besides.
uint64_t spaceForBuilding(const Run& run, std::vector<PlannedWrite> writes) {
  size_t moves = writes.size() + 1;  // the caller's files and the catalog
  for (size_t i = 0; i < run.manifest.Archives.size(); ++i) {
    const RFArchive& archive = run.manifest.Archives[i];
    if (archive.Active && run.current[i] == 0) {
      writes.push_back(plannedWrite(run.fs, joinPath(run.folder, Name(archive)),
                                    static_cast<uint64_t>(archive.Size)));
      ++moves;
    }
  }
  if (writes.empty()) return 0;
  writes.push_back({rfManifestCatalog(run.manifest).size(), 0});
  writes.push_back({moves * kSpaceBlock, 0});
  return spaceNeeded(writes);
}

// What becomes of one active archive, in manifest order.
struct SetStep {
  size_t Index = 0;                 // in the manifest's archives
  std::unique_ptr<SetBuild> Build;  // none: the installed archive is current
  std::optional<Error> Failed;      // it could not be begun
};

void countCurrent(Run& run, const RFArchive& archive) {
  for (const ManifestFile& resource : run.manifest.Resources) {
    if (resource.Archive != archive.Number) continue;
    updateState(addWork(resource.Size));
    ++run.progress;
  }
}

// How many archives have their local copies made side by side, each by a writer of its
// own (a thread with one buffer): the one being written and the next ones, whose copies
// go on while the one before is checked. A few keep the disk busy; the other cores check
// the archives, and the memory stays within a few buffers beside the downloads in flight.
constexpr size_t kArchivesSideBySide = 4;
size_t archivesSideBySide(const Run& run) {
  return std::clamp<size_t>(run.workers / 2, 1, kArchivesSideBySide);
}

// Every archive to build is begun before the first is written, and the downloads of all
// are announced at once: those of the next archives are in flight while one is finished,
// instead of waiting a round trip each. An archive that cannot be begun ends the list;
// its error comes in its turn, after the archives before it are built, as if each were
// begun when it is written. While one archive is written and checked, the local copies of
// the next ones are made beside it, each archive by a writer of its own.
Result<void> buildArchives(Run& run) {
  removeUnbuiltPrepared(run);
  std::vector<SetStep> steps;
  std::vector<DownloadAhead::Job> jobs;
  for (size_t i = 0; i < run.manifest.Archives.size(); ++i) {
    const RFArchive& archive = run.manifest.Archives[i];
    if (!archive.Active) continue;  // neither built nor installed nor removed
    SetStep& step = steps.emplace_back();
    step.Index = i;
    if (run.current[i] != 0) continue;
    step.Build = std::make_unique<SetBuild>();
    step.Build->Archive = &archive;
    if (Result<void> begun = beginArchive(run, *step.Build, jobs); !begun) {
      step.Failed = std::move(begun.error());
      break;
    }
  }
  if (run.downloads.Announce) run.downloads.Announce(std::move(jobs));
  std::vector<SetBuild*> builds;
  for (SetStep& step : steps) {
    if (step.Build && !step.Failed) builds.push_back(step.Build.get());
  }
  size_t written = 0;
  for (SetStep& step : steps) {
    if (step.Failed) return std::unexpected(std::move(*step.Failed));
    if (!step.Build) {
      countCurrent(run, run.manifest.Archives[step.Index]);
      continue;
    }
    if (run.workers > 1) {
      const size_t end = std::min(builds.size(), written + archivesSideBySide(run));
      for (size_t k = written; k < end; ++k) {
        startCopies(run.fs, builds[k]->Layout, builds[k]->Begun);
      }
    }
    ++written;
    LUM_TRY(finishArchive(run, *step.Build));
  }
  return ok();
}

Result<void> writeCatalog(Run& run) {
  std::string text = rfManifestCatalog(run.manifest);
  std::string installed = joinPath(run.installation, kRFCatalogName);
  if (rfFileHoldsExactly(run.fs, installed, text)) return ok();
  std::string path = joinPath(run.folder, kRFCatalogName);
  LUM_TRY(rfWriteSync(run.fs, path, std::as_bytes(std::span(text.data(), text.size()))));
  updateReplacement move;
  move.source = path;
  move.target = installed;
  run.result.moves.push_back(std::move(move));
  return ok();
}

}  // namespace

Result<void> prepareRFSet(platform::FileSystem& fs, std::string_view installation,
                          const RebuildDownloads& downloads, const Manifest& manifest,
                          rfPrepared& prepared, const RFPrepareOptions& options) {
  LUM_TRY(validateRFManifest(manifest));
  // A set whose catalog could not be read back is refused before anything is written.
  LUM_TRY(rfCheckCatalogSources(rfCatalogSources(manifest)));
  Run run(fs, installation, manifest, downloads, prepared);
  run.workers = options.Workers != 0 ? options.Workers
                                     : std::max(1u, std::thread::hardware_concurrency());
  const std::string preparedFolder = workFolderPath(kPreparedFolderName);
  prepared.folder = joinPath(installation, preparedFolder);
  LUM_TRY(rfMakeUpdateDirectory(fs, installation, kPreparedFolderName));
  LUM_ASSIGN_OR_RETURN(run.folder, rfCheckedJoin(fs, installation, preparedFolder));

  readInstallation(run, run.workers);
  publishPlanningCounts(run);
  LUM_TRY(requireFreeSpace(fs, std::string(installation), spaceForBuilding(run, options.OtherWrites)));
  LUM_TRY(buildArchives(run));
  return writeCatalog(run);
}

}  // namespace lum
