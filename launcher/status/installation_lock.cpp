#include "launcher/status/installation_lock.h"

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "launcher/base/path.h"
#include "platform/files.h"
#include "platform/installation_lock.h"
#include "platform/path_style.h"

namespace lum {

namespace {

struct Held {
  std::mutex Mu;
  std::string Folder;                               // guarded by Mu
  std::unique_ptr<platform::InstallationLock> Lock;  // guarded by Mu
  InstallationHold Mode = InstallationHold::Held;    // guarded by Mu
  std::string Published;                            // guarded by Mu
};

// Never destroyed: the lock must stay held until the process itself ends.
Held& held() {
  static Held& instance = *new Held;
  return instance;
}

// Something stands at `path` that is not a file.
bool unusableEntry(const std::string& path) {
  Result<platform::FileStatus> status = platform::realFileSystem().statNoFollow(path);
  return status && status->Type != platform::FileType::Regular;
}

}  // namespace

Result<InstallationHold> holdInstallation(const std::string& folder,
                                          std::chrono::milliseconds wait) {
  Held& h = held();
  std::lock_guard lock(h.Mu);
  if (h.Lock && h.Folder == folder) return h.Mode;
  const std::string path = joinPath(folder, kInstallationLockName);
  using platform::LockMode;
  Result<std::unique_ptr<platform::InstallationLock>> taken =
      platform::lockInstallation(path, LockMode::Exclusive, wait);
  InstallationHold mode = InstallationHold::Held;
  // Creating the lock file is the first write: where it is refused nothing else could be
  // written either.
  if (!taken && isAccessDenied(taken.error()) && !unusableEntry(path)) {
    taken = platform::lockInstallation(path, LockMode::Shared, wait);
    mode = InstallationHold::ReadOnly;
  }
  if (!taken) {
    if (unusableEntry(path)) return std::unexpected(lockEntryUnusable(folder, taken.error()));
    return std::unexpected(taken.error());
  }
  if (!*taken) return InstallationHold::Busy;
  h.Lock = std::move(*taken);
  h.Folder = folder;
  h.Mode = mode;
  // A launcher that could take the lock only after its window existed still publishes it.
  if (!h.Published.empty()) (void)h.Lock->publish(h.Published);
  return mode;
}

void releaseInstallation() {
  Held& h = held();
  std::lock_guard lock(h.Mu);
  h.Lock.reset();
  h.Folder.clear();
}

void publishInstallationText(std::string_view text) {
  Held& h = held();
  std::lock_guard lock(h.Mu);
  // Only a help for a second start: without it, that start ends all the same.
  h.Published = text;
  if (h.Lock) (void)h.Lock->publish(text);
}

std::string publishedInstallationText(const std::string& folder) {
  Result<std::string> text =
      platform::readInstallationLockText(joinPath(folder, kInstallationLockName));
  return text ? *text : std::string();
}

Error installationBusy(const std::string& folder) {
  return errorf("Die Installation wird bereits von einem anderen LUM-Prozess bearbeitet: {}",
                folder);
}

Error installationNotWritable(const std::string& folder) {
  // On Windows the setup offers both ways to a folder every update can write, under these
  // names of its two choices.
  constexpr const char* kAdvice =
      platform::kWindowsPaths
          ? "Lumenfall mit dem Setup „Nur für mich“ installieren oder das Setup mit „Für alle "
            "Benutzer dieses Computers“ ausführen."
          : "Lumenfall in einen eigenen Ordner installieren oder diesem Benutzer das "
            "Schreibrecht auf den Ordner geben.";
  return errorf("Kein Schreibrecht im Spielordner {}. {}", shownPath(folder), kAdvice);
}

Error lockEntryUnusable(const std::string& folder, const Error& cause) {
  return Error::wrapping(
      fmt::format("Die Sperrdatei {} ist keine gewöhnliche Datei. Bitte entfernen und erneut "
                  "versuchen.",
                  shownPath(joinPath(folder, kInstallationLockName))),
      cause);
}

}  // namespace lum
