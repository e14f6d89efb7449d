#include "launcher/app/check_driver.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "launcher/app/client_version.h"
#include "launcher/app/launcher_gate.h"
#include "launcher/app/next_release.h"
#include "launcher/archive/staged.h"
#include "launcher/archive/updater.h"
#include "launcher/base/installation_files.h"
#include "launcher/base/path.h"
#include "launcher/base/settings.h"
#include "launcher/net/fetch.h"
#include "launcher/rf/guard.h"
#include "launcher/rf/updater.h"
#include "launcher/status/installation_lock.h"
#include "launcher/status/process_state.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/work_context.h"
#include "launcher/trust/channel_choice.h"
#include "launcher/trust/channel_next.h"
#include "launcher/trust/release_check.h"
#include "launcher/trust/release_fetch.h"
#include "launcher/workfolder/cleanup.h"
#include "launcher/workfolder/transaction.h"

namespace lum {

namespace {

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

// The run's hold on the installation, taken (or confirmed) before the run looks at
// anything. An error is the failure to record: no hold, another process's, or an
// installing run in an installation this process cannot write.
Result<InstallationHold> holdForRun(const UpdateServices& services) {
  if (!services.HoldInstallation) return InstallationHold::Held;
  LUM_ASSIGN_OR_RETURN(const InstallationHold hold, services.HoldInstallation());
  if (hold == InstallationHold::Busy) {
    return std::unexpected(installationBusy(services.InstallationFolder));
  }
  if (hold == InstallationHold::ReadOnly && installRequested()) {
    return std::unexpected(installationNotWritable(services.InstallationFolder));
  }
  return hold;
}

UtcTime utcNow() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// The publisher's list of channels for the selector, with stable and the channel followed
// always in it: a folder without a list (or with one that is not valid) offers those two.
void listChannels(const UpdateServerClient& client, const std::string& base,
                  const std::string& channel) {
  std::vector<std::string> listed;
  Result<std::string> text = fetchOnce(client, base + std::string(kChannelListName),
                                       kChannelListLimit + 1, launcherContext());
  if (text && text->size() <= kChannelListLimit) {
    if (Result<std::vector<std::string>> names = parseChannelList(*text)) listed = std::move(*names);
  }
  for (std::string_view always : {kDefaultChannel, std::string_view(channel)}) {
    if (std::find(listed.begin(), listed.end(), always) == listed.end()) listed.emplace_back(always);
  }
  updateState([&](UIState& s) { s.Channels = listed; });
}

// The update server's base URLs, each once, in the order manifests are asked for.
std::vector<std::string> manifestHosts(const UpdateServices& services) {
  std::vector<std::string> hosts = {services.BaseURL};
  for (const std::string& further : services.FurtherBaseURLs) {
    if (std::find(hosts.begin(), hosts.end(), further) == hosts.end()) hosts.push_back(further);
  }
  return hosts;
}

// The manifest of the channel followed, fetched and accepted. `next` receives the next
// release it names, if any; `servedBy` the base URL of the server that had it.
Result<Manifest> fetchAccepted(const UpdateServices& services, const UpdateServerClient& client,
                               const std::string& channel, const std::string& name,
                               bool raise, std::optional<NextRelease>* next = nullptr,
                               std::string* servedBy = nullptr) {
  std::vector<std::string> hosts = manifestHosts(services);
  LUM_ASSIGN_OR_RETURN(HostBody fetched, fetchFromHosts(client, hosts, name, kManifestLimit),
                       "Server nicht erreichbar: {}");
  const std::string& body = fetched.Body;
  if (servedBy != nullptr) *servedBy = fetched.BaseURL;
  // The signature first from the server that had the manifest: its name is derived from
  // the manifest's bytes, so any server that has it has the right one.
  std::stable_partition(hosts.begin(), hosts.end(),
                        [&](const std::string& host) { return host == fetched.BaseURL; });
  const ReleaseFileSource serverFiles = [&](const std::string& file, int64_t limit) {
    return fetchReleaseFile(client, hosts, file, limit);
  };
  LUM_ASSIGN_OR_RETURN(Manifest manifest,
                       acceptManifest({services.ReleaseKeys, channel}, body, serverFiles,
                                      {.Files = services.Files,
                                       .InstallationFolder = services.InstallationFolder,
                                       .Raise = raise},
                                      utcNow()));
  if (next != nullptr) {
    if (Result<std::optional<NextRelease>> named = readNextRelease(body)) {
      *next = std::move(*named);
    } else {
      updateState(note("Angabe der nächsten Version übergangen: " + named.error().text()));
    }
  }
  return manifest;
}

// After a run that found the installation current: the next release its manifest names
// downloaded ahead (the run stays in its checking phase meanwhile, so that "Offline
// spielen" stays open, and comes back to its final state after), or what an earlier
// check staged of one removed when the manifest names none any more. A failure here
// leaves the current installation as it is and is only noted.
void lookAhead(const UpdateServices& services, const UpdateServerClient& client,
               const std::string& channel, const Manifest& current,
               const std::optional<NextRelease>& next) {
  const UIState before = snapshot();
  if (!before.Ready || before.GameUpdate || before.LauncherUpdate || before.Failed) return;
  platform::FileSystem& fs = *services.Files;
  if (!next) {
    removeStagedNextRelease(fs, services.InstallationFolder);
    updateState([](UIState& s) { s.NextReady.clear(); });
    return;
  }
  updateState([&](UIState& s) {
    s.Running = true;
    s.Ready = false;
    s.Phase = phase::Comparing;
    s.Status = "Nächste Version wird vorab geladen …";
    s.Detail = fmt::format("Freigabe {}; die installierte Version bleibt spielbar",
                           utcTimeText(next->Opens));
  });
  std::string ready;
  Result<void> staged = [&]() -> Result<void> {
    UpdateServerClient ahead = client;
    LUM_ASSIGN_OR_RETURN(const Manifest release,
                         fetchAccepted(services, client, channel, next->Manifest, /*raise=*/false,
                                       nullptr, &ahead.BaseURL));
    if (release.Archives.empty() != current.Archives.empty()) {
      return std::unexpected(Error("sie wechselt das Archiv-Layout und kommt am Tag ihrer Freigabe"));
    }
    ahead.Mirrors = release.Mirrors;  // the next release's own hosts
    LUM_TRY(stageNextRelease(fs, services.InstallationFolder, ahead, release));
    ready = release.GameVersion;
    return ok();
  }();
  updateState([&](UIState& s) {
    std::vector<std::string> notes = std::move(s.Notes);
    s = before;
    s.Notes = std::move(notes);
    s.NextReady = ready;
  });
  if (staged) {
    updateState(note(fmt::format("Nächste Version {} ist bereit (Freigabe {})", ready,
                                 utcTimeText(next->Opens))));
  } else {
    updateState(note("Nächste Version nicht vorab geladen: " + staged.error().text()));
  }
}

// The run up to its final state. An error is the failure to record. `readOnly`: the
// installation cannot be written by this process (and the run is automatic): nothing
// is recovered, removed or recorded, the check only reads.
Result<void> runSteps(const UpdateServices& services, bool readOnly) {
  platform::FileSystem& fs = *services.Files;
  const std::string& folder = services.InstallationFolder;

  refreshInstalledClientVersion(fs, folder);
  if (!readOnly) {
    LUM_TRY(recoverRFUpdate(fs, folder));
    // What an earlier run staged and never activated goes, except the archives an
    // interrupted rebuild wrote: the next rebuild of either layout keeps what of them
    // verifies.
    removeStaleWork(fs, folder, StaleScope::Staged,
                    resumableStagedArchives(fs, /*singleArchive=*/true, /*set=*/true));
  }

  // The channel: the installation's choice, unless the caller names one.
  std::string channel = services.ReleaseChannel;
  if (services.FollowChosenChannel) {
    LUM_ASSIGN_OR_RETURN(channel, readChosenChannel(fs, folder));
  }
  updateState([&](UIState& s) { s.Channel = channel; });

  UpdateServerClient client = services.MakeClient();
  client.BaseURL = services.BaseURL;
  if (!client.Health) client.Health = std::make_shared<HostHealth>();  // one for the run

  updateState([&](UIState& s) {
    s.Phase = phase::Preparing;
    s.Status = "Server wird geprüft …";
    s.Detail = "Lade manifest.json von " + serverDisplayName(services.BaseURL);
  });
  std::optional<NextRelease> next;
  std::string servedBy;
  LUM_ASSIGN_OR_RETURN(const Manifest manifest,
                       fetchAccepted(services, client, channel, channelManifestName(channel),
                                     /*raise=*/!readOnly, &next, &servedBy));
  // The release's files come from the server that had its manifest, then from its mirrors.
  client.BaseURL = servedBy;
  client.Mirrors = manifest.Mirrors;
  if (services.OfferChannels) listChannels(client, client.BaseURL, channel);

  LUM_ASSIGN_OR_RETURN(const bool proceed, launcherGate(services, manifest));
  if (proceed) {
    updateState([&](UIState& s) {
      s.Online = true;
      s.ServerVersion = manifest.GameVersion;
      s.Phase = phase::Comparing;
      s.Status = "Installation wird geprüft …";
      s.Detail = fmt::format("{} Spieldateien im Server-Manifest", manifest.Resources.size());
    });
    if (!manifest.Archives.empty()) {
      LUM_TRY(runRFUpdater(fs, folder, client, manifest));
    } else {
      LUM_TRY(rfManifestMatchesInstallation(fs, folder, manifest));
      LUM_TRY(runSingleArchiveUpdater(fs, folder, client, manifest));
    }
  }
  if (!readOnly) lookAhead(services, client, channel, manifest, next);
  return ok();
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
  Result<InstallationHold> hold = holdForRun(services);
  if (!hold) {
    updateState(fail(hold.error()));
    return;  // nothing of the installation was looked at
  }
  const bool readOnly = *hold == InstallationHold::ReadOnly;
  reportFault(faultOf([&] {
    if (Result<void> run = runSteps(services, readOnly); !run) updateState(fail(run.error()));
  }));
  // Staged archives a run did not activate stay for the next one (killed, cancelled or
  // failed alike); the next run's start keeps only what it can check.
  if (!readOnly) {
    reportFault(faultOf([&] {
      removeStaleWork(*services.Files, services.InstallationFolder, StaleScope::WorkFolder,
                      resumableStagedArchives(*services.Files, /*singleArchive=*/true,
                                              /*set=*/true));
    }));
  }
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
