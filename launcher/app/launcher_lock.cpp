#include "launcher/app/launcher_lock.h"

#include "launcher/rf/install_local.h"
#include "launcher/status/installation_lock.h"
#include "platform/files.h"

namespace lum {

bool claimInstallation(const std::string& folder, bool handedOver,
                       const std::function<Result<void>(const std::string&)>& askToFront) {
  Result<InstallationHold> hold =
      holdInstallation(folder, handedOver ? kHandOverWait : std::chrono::milliseconds(0));
  // Without a lock file nothing here can be written either: every update would fail
  // with its own error, while playing offline still works.
  if (!hold || *hold == InstallationHold::Held) return true;
  const std::string address = publishedInstallationText(folder);
  // A launcher that has not published its window yet is still starting: it comes to
  // the front by itself.
  if (!address.empty() && askToFront) (void)askToFront(address);
  return false;
}

Result<void> installLocalSetLocked(const std::string& source, const std::string& target) {
  LUM_ASSIGN_OR_RETURN(const std::string folder, absoluteFolder(target));
  // A target whose lock file cannot be made (a missing folder) fails with its own error
  // in the installation below.
  Result<InstallationHold> hold = holdInstallation(folder);
  if (hold && *hold == InstallationHold::Busy) return std::unexpected(installationBusy(folder));
  // The source is only read and may be built from links to files kept elsewhere; every
  // write and check in the target stays confined to it.
  return rfInstallLocalSet(platform::realFileSystemFollowingLinks(),
                           platform::realFileSystemBelow(folder), source, folder);
}

}  // namespace lum
