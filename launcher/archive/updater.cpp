#include "launcher/archive/updater.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "launcher/archive/build_res.h"
#include "launcher/archive/bvr2.h"
#include "launcher/archive/res_index.h"
#include "launcher/archive/staged.h"
#include "launcher/archive/verify.h"
#include "launcher/base/installation_files.h"
#include "launcher/base/path.h"
#include "launcher/manifest/rules.h"
#include "launcher/net/fetch.h"
#include "launcher/net/sources.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/work_context.h"
#include "launcher/workfolder/names.h"
#include "launcher/workfolder/paths.h"
#include "launcher/workfolder/space.h"
#include "launcher/workfolder/transaction.h"

namespace lum {

namespace {

// What the comparison of the installation with the manifest found.
struct Comparison {
  int64_t New = 0;
  int64_t Changed = 0;
  int64_t Unchanged = 0;
  int64_t TotalBytes = 0;
  int64_t DownloadBytes = 0;
};

bool unchanged(const RESIndex& index, const ManifestFile& resource) {
  auto it = index.Entries.find(resource.Path);
  if (it == index.Entries.end()) return false;
  const RESEntry& entry = it->second;
  Result<Digest32> want = decodeHash32(resource.SHA256);
  return entry.Size == resource.Size && entry.HasSHA256 && want && entry.SHA256 == *want;
}

Comparison compare(const Manifest& manifest, const std::optional<RESIndex>& index,
                   bool exeCurrent) {
  Comparison c;
  c.TotalBytes = manifest.EXE.Size;
  if (!exeCurrent) c.DownloadBytes = manifest.EXE.Size;
  for (const ManifestFile& resource : manifest.Resources) {
    c.TotalBytes += resource.Size;
    if (!index || !index->Entries.contains(resource.Path)) {
      ++c.New;
      c.DownloadBytes += resource.Size;
    } else if (unchanged(*index, resource)) {
      ++c.Unchanged;
    } else {
      ++c.Changed;
      c.DownloadBytes += resource.Size;
    }
  }
  return c;
}

// The installed archive's index, with the digests of a BVR2 archive computed from its
// data; none when there is no archive.
Result<std::optional<RESIndex>> installedIndex(platform::FileSystem& fs,
                                               const std::string& path,
                                               const Manifest& manifest) {
  if (!fs.statNoFollow(path)) {
    updateState([](UIState& s) { s.LocalVersion = "Nicht installiert"; });
    return std::optional<RESIndex>();
  }
  LUM_ASSIGN_OR_RETURN(RESIndex index, readRESIndex(fs, path),
                       "vorhandenes Lumenfall.RES hat ein unbekanntes/inkompatibles Format: {}");
  if (index.Format == kBVR2Format) {
    updateState([](UIState& s) {
      s.Status = "BVR2-Spieldaten werden geprüft …";
      s.Detail = "SHA-256 und CRC32 der vorhandenen Ressourcen werden geprüft";
    });
    // On every core; a cancellation ends it, as it ends a download.
    LUM_TRY(hydrateBVRHashes(fs, path, &index, manifest,
                             {.Workers = 0, .Cancel = launcherContext()}),
            "vorhandenes BVR2-Archiv konnte nicht geprüft werden: {}");
    updateState([](UIState& s) { s.LocalVersion = "Installiert"; });
  } else {
    updateState([version = index.GameVersion](UIState& s) { s.LocalVersion = version; });
    updateState(note("Bestehendes LFRES001 wird lokal in das echte BVR2-Format migriert"));
  }
  return std::optional<RESIndex>(std::move(index));
}

bool programCurrent(platform::FileSystem& fs, const std::string& path, const ManifestFile& exe) {
  Result<FileHash> hash = hashFile(fs, path);
  return hash && sameContent(*hash, exe.SHA256, exe.Size);
}

void removeNewFiles(platform::FileSystem& fs, const std::vector<std::string>& paths) {
  // Not activated, so never needed again; whatever stays goes with "Update.tmp".
  for (const std::string& path : paths) (void)fs.removeFile(path);
}

// The installation's files and where the run stages their new versions.
struct SingleArchivePaths {
  explicit SingleArchivePaths(std::string_view installation)
      : Folder(installation),
        Archive(joinPath(Folder, kSingleArchiveName)),
        Program(joinPath(Folder, kGameProgramName)),
        NewArchive(joinPath(joinPath(Folder, kUpdateFolderName), kStagedArchiveName)),
        NewProgram(joinPath(joinPath(Folder, kUpdateFolderName), kStagedProgramName)) {}

  std::string Folder;
  std::string Archive;
  std::string Program;
  std::string NewArchive;
  std::string NewProgram;
};

void publishComparison(const Comparison& c, int64_t totalFiles) {
  updateState([&](UIState& s) {
    s.NewCount = c.New;
    s.ChangedCount = c.Changed;
    s.UnchangedCount = c.Unchanged;
    s.DownloadTotal = c.DownloadBytes;
    s.WorkTotal = c.TotalBytes;
    s.TotalFiles = totalFiles;
    s.Detail = fmt::format("{} neu • {} geändert • {} unverändert", c.New, c.Changed, c.Unchanged);
  });
}

// The new archive staged, or the current one counted as done.
Result<void> stageArchive(const UpdateServerClient& client, platform::FileSystem& fs,
                          const SingleArchivePaths& p, const std::optional<RESIndex>& index,
                          const Manifest& manifest, const Comparison& c, bool archiveCurrent) {
  if (archiveCurrent) {
    removeNewFiles(fs, {p.NewArchive});  // kept from an interrupted rebuild, not needed now
    updateState(addWork(c.TotalBytes - manifest.EXE.Size));
    return ok();
  }
  updateState([](UIState& s) {
    s.Phase = phase::Transferring;
    s.Status = "Spieldaten werden aktualisiert …";
    s.Detail = "Unveränderte Daten lokal übernehmen, Änderungen direkt vom Server schreiben";
  });
  // A rebuild that did not finish leaves its file for the next run, which keeps every
  // resource of it that verifies (a file that failed its final check is gone already).
  return buildRES(client, fs, p.Archive, p.NewArchive, index ? &*index : nullptr, manifest);
}

// The new game program staged, or the current one counted as done.
Result<void> stageProgram(const UpdateServerClient& client, platform::FileSystem& fs,
                          const SingleArchivePaths& p, const Manifest& manifest,
                          bool exeCurrent) {
  if (exeCurrent) {
    updateState(addWork(manifest.EXE.Size));
    return ok();
  }
  updateState([&](UIState& s) {
    s.Phase = phase::Transferring;
    s.Status = "Neue Spielversion wird geladen …";
    s.CurrentFile = std::string(kGameProgramName);
    s.CurrentIndex = static_cast<int64_t>(manifest.Resources.size()) + 1;
  });
  // The finished archive stays for the next run, which verifies it and fetches none of it.
  if (Result<void> loaded = downloadToFileCheapest(client, fs, p.NewProgram, manifest.EXE, p.Program);
      !loaded) {
    removeNewFiles(fs, {p.NewProgram});
    return loaded;
  }
  return ok();
}

// Both new files in place in one journaled transaction, as for the archive set: a crash at
// any point leaves the old pair or the new one for the next start's recovery, never a new
// archive beside an old program.
Result<void> activateStaged(platform::FileSystem& fs, const SingleArchivePaths& p,
                            bool archiveCurrent, bool exeCurrent) {
  updateState([](UIState& s) {
    s.Phase = phase::Finished;
    s.Status = "Update wird installiert …";
    s.Detail = "Geprüfte Dateien werden atomar aktiviert";
    s.CurrentFile.clear();
  });
  std::vector<updateReplacement> replacements;
  auto replace = [&](const std::string& source, const std::string& target) {
    updateReplacement r;
    r.source = source;
    r.target = target;
    replacements.push_back(std::move(r));
  };
  if (!archiveCurrent) replace(p.NewArchive, p.Archive);
  if (!exeCurrent) replace(p.NewProgram, p.Program);
  if (Result<void> activated = activateSingleArchiveUpdate(fs, p.Folder, replacements);
      !activated) {
    removeNewFiles(fs, {p.NewArchive, p.NewProgram});
    return activated;
  }
  return ok();
}

// The new archive and program written whole beside the old ones, less what files an
// interrupted run left at their names take already.
uint64_t spaceForStaging(platform::FileSystem& fs, const SingleArchivePaths& p,
                         const Manifest& manifest, bool archiveCurrent, bool exeCurrent) {
  std::vector<PlannedWrite> writes;
  if (!archiveCurrent) {
    // A manifest the layout refuses fails the rebuild itself, with its reason.
    if (Result<BVRLayout> layout = buildBVREntries(manifest)) {
      writes.push_back(plannedWrite(fs, p.NewArchive, layout->FileSize));
    }
  }
  if (!exeCurrent) {
    writes.push_back(plannedWrite(fs, p.NewProgram, static_cast<uint64_t>(manifest.EXE.Size)));
  }
  return spaceNeeded(writes);
}

}  // namespace

Result<void> runSingleArchiveUpdater(platform::FileSystem& fs, std::string_view installation,
                                     const UpdateServerClient& client, const Manifest& manifest) {
  const SingleArchivePaths p(installation);
  // A set's archives prepared by an interrupted run are of no use to a single archive.
  removeStaleWork(fs, p.Folder, StaleScope::Staged,
                  resumableStagedArchives(fs, /*singleArchive=*/true, /*set=*/false));
  LUM_ASSIGN_OR_RETURN(std::optional<RESIndex> index, installedIndex(fs, p.Archive, manifest));
  const bool exeCurrent = programCurrent(fs, p.Program, manifest.EXE);
  const Comparison c = compare(manifest, index, exeCurrent);
  publishComparison(c, static_cast<int64_t>(manifest.Resources.size()) + (exeCurrent ? 0 : 1));

  // A legacy archive is never current: it is always rebuilt as BVR2. An index with an
  // entry the manifest does not name is rebuilt too.
  const bool archiveCurrent = index && index->Format == kBVR2Format && c.New == 0 &&
                              c.Changed == 0 &&
                              index->Entries.size() == manifest.Resources.size();
  if (archiveCurrent && exeCurrent) {
    updateState(finished("Lumenfall ist aktuell", "Keine Downloads erforderlich",
                         manifest.GameVersion));
    return ok();
  }

  LUM_TRY(requireFreeSpace(fs, p.Folder, spaceForStaging(fs, p, manifest, archiveCurrent, exeCurrent)));
  LUM_TRY(rfMakeUpdateDirectory(fs, p.Folder, ""));
  LUM_TRY(stageArchive(client, fs, p, index, manifest, c, archiveCurrent));
  LUM_TRY(stageProgram(client, fs, p, manifest, exeCurrent));
  // The last moment at which a cancellation leaves the installation as it was; once the
  // activation has begun it runs to its end (or rolls itself back).
  if (Result<void> live = launcherContext().err(); !live) {
    removeNewFiles(fs, {p.NewProgram});
    return live;
  }
  LUM_TRY(activateStaged(fs, p, archiveCurrent, exeCurrent));
  updateState(finished("Update abgeschlossen", "Lumenfall ist vollständig und startbereit",
                       manifest.GameVersion));
  return ok();
}

}  // namespace lum
