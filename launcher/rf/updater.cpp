/*
 * Runs one update in sequence on the calling thread: a leftover transaction is settled, the
 * archive set is prepared into a list of moves, and a differing game program is staged as one more
 * move, so a single activation installs both. Two scope guards clear up on every return path, and
 * progress goes out through updateState along the way. An empty move list skips the activation but
 * still ends in the completed state.
 */
#include "launcher/rf/updater.h"

#include <functional>
#include <string>

#include <fmt/format.h>

#include "launcher/archive/res_index.h"
#include "launcher/base/path.h"
#include "launcher/net/fetch.h"
#include "launcher/rf/paths.h"
#include "launcher/rf/prepare.h"
#include "launcher/rf/transaction.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/work_context.h"

namespace lum {

namespace {

constexpr std::string_view kGameProgram = "Lumenfall.exe";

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

void publishCompletion(const Manifest& manifest) {
  updateState([version = manifest.GameVersion](UIState& s) {
    s.Phase = phase::Finished;
    s.Status = "Update abgeschlossen";
    s.Detail = "Alle RF-Archive geprueft und aktiviert";
    s.Percent = 100;
    s.WorkDone = s.WorkTotal;
    s.Ready = true;
    s.Running = false;
    s.LocalVersion = version;
    s.CurrentIndex = s.TotalFiles;
    s.CurrentFile.clear();
  });
}

// A file that cannot be hashed counts as not current, so a missing program is downloaded instead
// of ending the update with an error.
bool gameProgramCurrent(platform::FileSystem& fs, const std::string& path,
                        const ManifestFile& exe) {
  Result<FileHash> hash = hashFile(fs, path);
  return hash && hash->Hex == exe.SHA256 && hash->Size == exe.Size;
}

}  // namespace

Result<void> runRFUpdater(platform::FileSystem& fs, std::string_view installation,
                          const HTTPClient& client, const Manifest& manifest) {
  // Set up before the recovery so that it also runs when the recovery fails.
  OnExit cleanup([&] { rfCleanupUpdate(fs, installation); });
  // Must come before the preparation: recovery may still swap installed files and removes staging
  // left-overs.
  LUM_TRY(recoverRFUpdate(fs, installation));
  publishSetCheck(manifest);

  RFDownload download = [&client](platform::File& file, int64_t offset,
                                  const ManifestFile& resource) {
    updateState([path = resource.Path](UIState& s) {
      s.Phase = phase::Transferring;
      s.CurrentIndex += 1;
      s.CurrentFile = path;
    });
    return downloadInto(client, file, offset, resource);
  };
  rfPrepared prepared;
  // The result is held back until the guard below exists; returning here at once would leave a
  // partly filled folder behind after a failed preparation.
  Result<void> ready = prepareRFSet(fs, installation, download, manifest, prepared);
  // Declared after `cleanup`, so it runs first: the prepared files go before the work
  // folder is looked at.
  OnExit removePrepared([&] {
    if (!prepared.folder.empty()) (void)fs.removeAll(prepared.folder);
  });
  LUM_TRY(ready);

  std::string game = joinPath(installation, kGameProgram);
  if (!gameProgramCurrent(fs, game, manifest.EXE)) {
    updateState([size = manifest.EXE.Size](UIState& s) {
      s.DownloadTotal += size;
      s.CurrentFile = kGameProgram;
    });
    // Staging in the prepared folder keeps the source below "Update.tmp", as the transaction
    // requires, and lets removePrepared delete it if a later step fails.
    std::string staged = joinPath(prepared.folder, kGameProgram);
    LUM_TRY(downloadToFile(client, fs, staged, manifest.EXE));
    updateReplacement move;
    move.source = staged;
    move.target = game;
    prepared.moves.push_back(std::move(move));
  }

  if (!prepared.moves.empty()) {
    LUM_TRY(launcherContext().err());  // nothing is installed after a cancellation
    updateState([](UIState& s) {
      s.Phase = phase::ActivatingSet;
      s.Status = "Update wird installiert ...";
    });
    LUM_TRY(activateRFUpdate(fs, installation, prepared));
  }

  updateState(note(fmt::format(
      "RF Nutzdaten: benoetigt={}, geladen={}, lokal wiederverwendet={} Bytes",
      prepared.needed, prepared.downloaded, prepared.reused)));
  publishCompletion(manifest);
  return ok();
}

}  // namespace lum
