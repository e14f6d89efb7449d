#include "launcher/status/installation_lock.h"

#include <memory>
#include <mutex>

#include "launcher/base/path.h"
#include "platform/installation_lock.h"

namespace lum {

namespace {

struct Held {
  std::mutex Mu;
  std::string Folder;                               // guarded by Mu
  std::unique_ptr<platform::InstallationLock> Lock;  // guarded by Mu
};

// Never destroyed: the lock must stay held until the process itself ends.
Held& held() {
  static Held& instance = *new Held;
  return instance;
}

}  // namespace

Result<InstallationHold> holdInstallation(const std::string& folder,
                                          std::chrono::milliseconds wait) {
  Held& h = held();
  std::lock_guard lock(h.Mu);
  if (h.Lock && h.Folder == folder) return InstallationHold::Held;
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::InstallationLock> taken,
                       platform::lockInstallation(joinPath(folder, kInstallationLockName), wait));
  if (!taken) return InstallationHold::Busy;
  h.Lock = std::move(taken);
  h.Folder = folder;
  return InstallationHold::Held;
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

}  // namespace lum
