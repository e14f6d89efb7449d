#include "launcher/app/check_driver.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "launcher/activation/activation.h"
#include "launcher/app/client_version.h"
#include "launcher/app/launcher_gate.h"
#include "launcher/archive/build_res.h"
#include "launcher/archive/res_index.h"
#include "launcher/archive/verify.h"
#include "launcher/base/path.h"
#include "launcher/manifest/decode.h"
#include "launcher/manifest/rules.h"
#include "launcher/net/fetch.h"
#include "launcher/rf/guard.h"
#include "launcher/rf/paths.h"
#include "launcher/rf/transaction.h"
#include "launcher/rf/updater.h"
#include "launcher/status/process_state.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/work_context.h"

namespace lum {

namespace {

constexpr int64_t kManifestLimit = 33'554'432;
constexpr std::string_view kArchiveName = "Lumenfall.RES";
constexpr std::string_view kProgramName = "Lumenfall.exe";

// The workers started by beginLauncherCheck. `order` is held by a worker for its whole
// life, so a run begins only after the previous one has finished its final steps (which
// come after it has reported Running false).
struct Workers {
  std::mutex mu;
  std::condition_variable idle;
  int alive = 0;  // guarded by mu
  std::mutex order;
};

// Never destroyed: a detached worker may still be notifying `idle` after
// waitForLauncherChecks saw it finish, when the program is already ending.
Workers& workers() {
  static Workers& instance = *new Workers;
  return instance;
}

// Runs `work` and turns an exception that escapes it into its description. This is the
// program's one boundary for exceptions (an allocation failure, a thread that cannot
// start): everything else reports failures as values.
template <typename F>
std::optional<std::string> faultOf(F&& work) {
  try {
    std::forward<F>(work)();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unbekannte Ausnahme");
  }
}

void reportFault(const std::optional<std::string>& fault) {
  if (fault) updateState(fail(errorf("interner Fehler: {}", *fault)));
}

// "host/lumenfall": the base URL without its scheme and its final "/".
std::string serverDisplayName(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// What the single-archive branch found when it compared the installation.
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
  Result<RESIndex> index = readRESIndex(fs, path);
  if (!index) {
    return std::unexpected(
        wrap("vorhandenes Lumenfall.RES hat ein unbekanntes/inkompatibles Format: {}", index.error()));
  }
  if (index->Format == kBVR2Format) {
    updateState([](UIState& s) {
      s.Status = "BVR2-Spieldaten werden geprüft …";
      s.Detail = "SHA-256 und CRC32 der vorhandenen Ressourcen werden geprüft";
    });
    if (Result<void> hydrated = hydrateBVRHashes(fs, path, &*index, manifest); !hydrated) {
      return std::unexpected(
          wrap("vorhandenes BVR2-Archiv konnte nicht geprüft werden: {}", hydrated.error()));
    }
    updateState([](UIState& s) { s.LocalVersion = "Installiert"; });
  } else {
    updateState([version = index->GameVersion](UIState& s) { s.LocalVersion = version; });
    updateState(note("Bestehendes LFRES001 wird lokal in das echte BVR2-Format migriert"));
  }
  return std::optional<RESIndex>(std::move(*index));
}

bool programCurrent(platform::FileSystem& fs, const std::string& path, const ManifestFile& exe) {
  Result<FileHash> hash = hashFile(fs, path);
  return hash && sameContent(*hash, exe.SHA256, exe.Size);
}

// What an earlier run staged and never activated: the single archive's new files and the
// prepared archive set, left by a crash (or a failure reported after them). Nothing needs
// them at the start of a run. The work folder's own clean-up would take them, but backups
// left by a crash in a single-archive activation keep that folder for good; then the new
// files would stay until the next single-archive activation (for ever once the
// installation has moved to an archive set) and the prepared set until the next set
// update. Ignores every error; a work folder that is a link is not looked into.
void removeStaleStagedFiles(platform::FileSystem& fs, const std::string& folder) {
  Result<std::string> work = rfCheckedJoin(fs, folder, kUpdateFolderName);
  if (!work) return;
  cleanupTransactionalFiles(fs, *work);
  if (Result<std::string> prepared = rfCheckedJoin(fs, folder, std::string(kUpdateFolderName) + "/prepared");
      prepared) {
    (void)fs.removeAll(*prepared);
  }
}

void removeNewFiles(platform::FileSystem& fs, const std::vector<std::string>& paths) {
  // Not activated, so never needed again; whatever stays goes with "Update.tmp".
  for (const std::string& path : paths) (void)fs.removeFile(path);
}

// Everything after the comparison of the single-archive branch: the rebuild, the game
// program, the activation.
Result<void> updateSingleArchive(const UpdateServices& services, const HTTPClient& client,
                                 const Manifest& manifest) {
  platform::FileSystem& fs = *services.Files;
  const std::string& folder = services.InstallationFolder;
  const std::string archivePath = joinPath(folder, kArchiveName);
  const std::string programPath = joinPath(folder, kProgramName);
  const std::string work = joinPath(folder, kUpdateFolderName);
  const std::string newArchive = joinPath(work, kStagedArchiveName);
  const std::string newProgram = joinPath(work, kStagedProgramName);

  LUM_ASSIGN_OR_RETURN(std::optional<RESIndex> index, installedIndex(fs, archivePath, manifest));
  const bool exeCurrent = programCurrent(fs, programPath, manifest.EXE);
  const Comparison c = compare(manifest, index, exeCurrent);
  const int64_t resources = static_cast<int64_t>(manifest.Resources.size());
  const int64_t totalFiles = resources + (exeCurrent ? 0 : 1);
  updateState([&](UIState& s) {
    s.NewCount = c.New;
    s.ChangedCount = c.Changed;
    s.UnchangedCount = c.Unchanged;
    s.DownloadTotal = c.DownloadBytes;
    s.WorkTotal = c.TotalBytes;
    s.TotalFiles = totalFiles;
    s.Detail = fmt::format("{} neu • {} geändert • {} unverändert", c.New, c.Changed, c.Unchanged);
  });

  // A legacy archive is never current: it is always rebuilt as BVR2. An index with an
  // entry the manifest does not name is rebuilt too.
  const bool archiveCurrent = index && index->Format == kBVR2Format && c.New == 0 &&
                              c.Changed == 0 &&
                              index->Entries.size() == manifest.Resources.size();
  if (archiveCurrent && exeCurrent) {
    updateState([&](UIState& s) {
      s.Phase = phase::Finished;
      s.Status = "Lumenfall ist aktuell";
      s.Detail = "Keine Downloads erforderlich";
      s.Percent = 100;
      s.WorkDone = c.TotalBytes;
      s.Ready = true;
      s.Running = false;
      s.LocalVersion = manifest.GameVersion;
      s.CurrentIndex = s.TotalFiles;
    });
    return ok();
  }

  LUM_TRY(rfMakeUpdateDirectory(fs, folder, ""));

  if (archiveCurrent) {
    updateState(addWork(c.TotalBytes - manifest.EXE.Size));
  } else {
    updateState([](UIState& s) {
      s.Phase = phase::Transferring;
      s.Status = "Spieldaten werden aktualisiert …";
      s.Detail = "Unveränderte Daten lokal übernehmen, Änderungen direkt vom Server schreiben";
    });
    if (Result<void> built = buildRES(client, fs, archivePath, newArchive,
                                      index ? &*index : nullptr, manifest);
        !built) {
      removeNewFiles(fs, {newArchive});
      return built;
    }
  }

  if (exeCurrent) {
    updateState(addWork(manifest.EXE.Size));
  } else {
    updateState([&](UIState& s) {
      s.Phase = phase::Transferring;
      s.Status = "Neue Spielversion wird geladen …";
      s.CurrentFile = std::string(kProgramName);
      s.CurrentIndex = resources + 1;
    });
    if (Result<void> loaded = downloadToFile(client, fs, newProgram, manifest.EXE); !loaded) {
      removeNewFiles(fs, {newProgram, newArchive});
      return loaded;
    }
  }

  // The last moment at which a cancellation leaves the installation as it was; once the
  // activation has begun it runs to its end (or rolls itself back).
  if (Result<void> live = launcherContext().err(); !live) {
    removeNewFiles(fs, {newArchive, newProgram});
    return live;
  }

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
  if (!archiveCurrent) replace(newArchive, archivePath);
  if (!exeCurrent) replace(newProgram, programPath);
  if (Result<void> activated = activateVerifiedFiles(fs, folder, replacements); !activated) {
    removeNewFiles(fs, {newArchive, newProgram});
    return activated;
  }

  updateState([&](UIState& s) {
    s.Phase = phase::Finished;
    s.Status = "Update abgeschlossen";
    s.Detail = "Lumenfall ist vollständig und startbereit";
    s.Percent = 100;
    s.WorkDone = s.WorkTotal;
    s.Ready = true;
    s.Running = false;
    s.LocalVersion = manifest.GameVersion;
    s.CurrentFile.clear();
    s.CurrentIndex = s.TotalFiles;
  });
  return ok();
}

// The run up to its final state. An error is the failure to record.
Result<void> runSteps(const UpdateServices& services) {
  platform::FileSystem& fs = *services.Files;
  const std::string& folder = services.InstallationFolder;

  refreshInstalledClientVersion(fs, folder);
  LUM_TRY(recoverRFUpdate(fs, folder));
  cleanupTransactionalFiles(fs, folder);
  removeStaleStagedFiles(fs, folder);

  HTTPClient client = services.MakeClient();
  client.BaseURL = services.BaseURL;

  updateState([&](UIState& s) {
    s.Phase = phase::Preparing;
    s.Status = "Server wird geprüft …";
    s.Detail = "Lade manifest.json von " + serverDisplayName(services.BaseURL);
  });
  Result<std::string> body = fetchBytes(client, services.BaseURL + "manifest.json", kManifestLimit);
  if (!body) return std::unexpected(wrap("Server nicht erreichbar: {}", body.error()));
  LUM_ASSIGN_OR_RETURN(const Manifest manifest, parseManifest(*body));
  body = std::string();  // up to 32 MiB, no longer needed

  LUM_ASSIGN_OR_RETURN(const bool proceed, launcherGate(services, manifest));
  if (!proceed) return ok();

  updateState([&](UIState& s) {
    s.Online = true;
    s.ServerVersion = manifest.GameVersion;
    s.Phase = phase::Comparing;
    s.Status = "Installation wird geprüft …";
    s.Detail = fmt::format("{} Spieldateien im Server-Manifest", manifest.Resources.size());
  });

  if (!manifest.Archives.empty()) return runRFUpdater(fs, folder, client, manifest);
  LUM_TRY(rfManifestMatchesInstallation(fs, folder, manifest));
  return updateSingleArchive(services, client, manifest);
}

void workerMain(const UpdateServices& services) {
  {
    std::lock_guard order(workers().order);
    runUpdater(services);
  }
  Workers& w = workers();
  {
    std::lock_guard lock(w.mu);
    --w.alive;
  }
  w.idle.notify_all();
}

}  // namespace

void runUpdater(const UpdateServices& services) {
  reportFault(faultOf([&] {
    if (Result<void> run = runSteps(services); !run) updateState(fail(run.error()));
  }));
  reportFault(faultOf([&] { rfCleanupUpdate(*services.Files, services.InstallationFolder); }));
  reportFault(faultOf(
      [&] { refreshInstalledClientVersion(*services.Files, services.InstallationFolder); }));
}

void beginLauncherCheck(bool installRequested, const UpdateServices& services) {
  if (snapshot().Running) return;  // the request is dropped
  if (gameRunning.load() != 0) {
    if (installRequested) updateState(fail(Error("Bitte Lumenfall vor dem Update beenden.")));
    return;
  }
  checkAfterGame.store(0);
  beginLauncherWork(installRequested);
  updateState([](UIState& s) {
    s.Running = true;
    s.Failed = false;
    s.Ready = false;
    s.LauncherUpdate = false;
    s.GameUpdate = false;
    s.Phase = phase::Preparing;
    s.Status = "Auf Updates prüfen …";
    s.Detail = "Zuerst LUM.exe, danach die Spielinstallation";
    s.Error.clear();
    s.Percent = 0;
    s.WorkDone = 0;
    s.WorkTotal = 0;
    s.Downloaded = 0;
    s.DownloadTotal = 0;
    s.Started = StatusClock::now();
  });

  Workers& w = workers();
  {
    std::lock_guard lock(w.mu);
    ++w.alive;
  }
  std::optional<std::string> fault =
      faultOf([&] { std::thread(workerMain, services).detach(); });
  if (fault) {
    {
      std::lock_guard lock(w.mu);
      --w.alive;
    }
    w.idle.notify_all();
    reportFault(fault);  // Running would otherwise stay set for good
  }
}

void launcherCheckAfterGame(const UpdateServices& services) {
  if (launcherClosing.load() != 0 || gameRunning.load() != 0) return;
  if (snapshot().Running) return;
  if (checkAfterGame.exchange(0) != 0) beginLauncherCheck(false, services);
}

bool waitForLauncherChecks(std::chrono::milliseconds timeout) {
  Workers& w = workers();
  std::unique_lock lock(w.mu);
  return w.idle.wait_for(lock, timeout, [&] { return w.alive == 0; });
}

}  // namespace lum
