#include "launcher/app/launcher_lock.h"

#include "launcher/rf/install_local.h"
#include "launcher/status/installation_lock.h"
#include "platform/files.h"

namespace lum {

Result<bool> claimInstallation(const std::string& folder, bool handedOver,
                               const std::function<Result<void>(const std::string&)>& askToFront) {
  LUM_ASSIGN_OR_RETURN(
      const InstallationHold hold,
      holdInstallation(folder, handedOver ? kHandOverWait : std::chrono::milliseconds(0)));
  if (hold != InstallationHold::Busy) return true;
  const std::string address = publishedInstallationText(folder);
  // A launcher that has not published its window yet is still starting: it comes to
  // the front by itself.
  if (!address.empty() && askToFront) (void)askToFront(address);
  return false;
}

std::optional<Error> changeRefused(const std::string& folder) {
  Result<InstallationHold> hold = holdInstallation(folder);
  if (!hold) return hold.error();
  if (*hold == InstallationHold::Busy) return installationBusy(folder);
  if (*hold == InstallationHold::ReadOnly) return installationNotWritable(folder);
  return std::nullopt;
}

Result<void> installLocalSetLocked(const std::string& source, const std::string& target) {
  LUM_ASSIGN_OR_RETURN(const std::string folder, absoluteFolder(target));
  // A missing target fails with its own error in the installation below, before it
  // writes anything; every other target is worked on only under its lock.
  std::optional<Error> refused = changeRefused(folder);
  if (refused && !isNotFound(*refused)) return std::unexpected(*refused);
  // The source is only read and may be built from links to files kept elsewhere; every
  // write and check in the target stays confined to it.
  return rfInstallLocalSet(platform::realFileSystemFollowingLinks(),
                           platform::realFileSystemBelow(folder), source, folder);
}

}  // namespace lum
