#include "launcher/rf/updater.h"

#include <memory>
#include <functional>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "launcher/archive/res_index.h"
#include "launcher/archive/staged.h"
#include "launcher/archive/verify.h"
#include "launcher/base/installation_files.h"
#include "launcher/base/path.h"
#include "launcher/archive/rebuild.h"
#include "launcher/net/fetch.h"
#include "launcher/net/sources.h"
#include "launcher/rf/prepare.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/work_context.h"
#include "launcher/workfolder/cleanup.h"
#include "launcher/workfolder/transaction.h"

namespace lum {

namespace {


// Runs `action` when the scope ends, however it ends.
class OnExit {
 public:
  explicit OnExit(std::function<void()> action) : action_(std::move(action)) {}
  ~OnExit() {
    if (action_) action_();
  }
  // A copy would run the same action a second time when it is destroyed.
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> action_;
};

// The work is added to the running total, while the file count is set outright, with one extra for
// the game program. For example, resources of 100 and 50 bytes and a 30-byte program add 180 to
// WorkTotal and set TotalFiles to 3.
void publishSetCheck(const Manifest& manifest) {
  int64_t work = manifest.EXE.Size;
  for (const ManifestFile& resource : manifest.Resources) work += resource.Size;
  int64_t files = static_cast<int64_t>(manifest.Resources.size()) + 1;
  updateState([work, files](UIState& s) {
    s.Phase = phase::Comparing;
    s.Status = "Archivuebergreifende Ressourcenpruefung";
    s.WorkTotal += work;
    s.TotalFiles = files;
  });
}

bool gameProgramCurrent(platform::FileSystem& fs, const std::string& path,
                        const ManifestFile& exe) {
  Result<FileHash> hash = hashFile(fs, path);
  return hash && sameContent(*hash, exe.SHA256, exe.Size);
}

// A changed game program, downloaded into the prepared folder and added to the moves.
Result<void> prepareGameProgram(const UpdateServerClient& client, platform::FileSystem& fs,
                                std::string_view installation, const Manifest& manifest,
                                rfPrepared& prepared) {
  std::string game = joinPath(installation, kGameProgramName);
  if (gameProgramCurrent(fs, game, manifest.EXE)) return ok();
  updateState([size = manifest.EXE.Size](UIState& s) {
    s.DownloadTotal += size;
    s.CurrentFile = kGameProgramName;
  });
  std::string staged = joinPath(prepared.folder, kGameProgramName);
  LUM_TRY(downloadToFileCheapest(client, fs, staged, manifest.EXE, game));
  updateReplacement move;
  move.source = staged;
  move.target = game;
  prepared.moves.push_back(std::move(move));
  return ok();
}

// The set's downloads: the update server's, each shown as the resource in transfer (once,
// when a cheaper way did not serve and the file itself follows).
RebuildDownloads setDownloads(ServerDownloads& server) {
  RebuildDownloads downloads = server.source();
  auto shown = std::make_shared<std::pair<int64_t, std::string>>(-1, "");
  auto show = [shown](const DownloadAhead::Job& job) {
    if (shown->first == job.Offset && shown->second == job.Entry.Path) return;
    *shown = {job.Offset, job.Entry.Path};
    updateState([path = job.Entry.Path](UIState& s) {
      s.Phase = phase::Transferring;
      s.CurrentIndex += 1;
      s.CurrentFile = path;
    });
  };
  downloads.Fetch = [fetch = std::move(downloads.Fetch), show](
                        platform::File& file, const DownloadAhead::Job& job,
                        std::optional<size_t> announced) {
    show(job);
    return fetch(file, job, announced);
  };
  downloads.Cheaper = [cheaper = std::move(downloads.Cheaper), show](
                          platform::File& file, const DownloadAhead::Job& job,
                          const PatchBase* base) {
    show(job);
    return cheaper(file, job, base);
  };
  return downloads;
}

}  // namespace

Result<void> runRFUpdater(platform::FileSystem& fs, std::string_view installation,
                          const UpdateServerClient& client, const Manifest& manifest) {
  // Archives prepared but not activated stay for the next run, which keeps what of them
  // verifies.
  OnExit cleanup([&] {
    removeStaleWork(fs, installation, StaleScope::WorkFolder,
                    resumableStagedArchives(fs, /*singleArchive=*/true, /*set=*/true));
  });
  LUM_TRY(recoverRFUpdate(fs, installation));
  // A single archive staged by an interrupted rebuild is of no use to a set.
  removeStaleWork(fs, installation, StaleScope::Staged,
                  resumableStagedArchives(fs, /*singleArchive=*/false, /*set=*/true));
  publishSetCheck(manifest);

  ServerDownloads server(client, fs);
  RFPrepareOptions options;
  if (!gameProgramCurrent(fs, joinPath(installation, kGameProgramName), manifest.EXE)) {
    options.OtherWrites.push_back({static_cast<uint64_t>(manifest.EXE.Size), 0});
  }
  rfPrepared prepared;
  Result<void> ready =
      prepareRFSet(fs, installation, setDownloads(server), manifest, prepared, options);
  // Stops what is still in flight before the prepared files are looked at or removed.
  server.stop();
  // Declared after `cleanup`, so it runs first: once an activation has been tried, the
  // prepared files go before the work folder is looked at. Before that, the clean-up
  // keeps the prepared archives for the next run and removes the rest.
  bool activating = false;
  OnExit removePrepared([&] {
    if (activating && !prepared.folder.empty()) (void)fs.removeAll(prepared.folder);
  });
  LUM_TRY(ready);

  LUM_TRY(prepareGameProgram(client, fs, installation, manifest, prepared));

  if (!prepared.moves.empty()) {
    LUM_TRY(launcherContext().err());  // nothing is installed after a cancellation
    updateState([](UIState& s) {
      s.Phase = phase::ActivatingSet;
      s.Status = "Update wird installiert ...";
    });
    activating = true;
    LUM_TRY(activateRFUpdate(fs, installation, prepared));
  }

  updateState(note(fmt::format(
      "RF Nutzdaten: benoetigt={}, geladen={}, lokal wiederverwendet={} Bytes",
      prepared.needed, prepared.downloaded, prepared.reused)));
  updateState(
      finished("Update abgeschlossen", "Alle RF-Archive geprueft und aktiviert", manifest.GameVersion));
  return ok();
}

}  // namespace lum
