#include "launcher/app/update_services.h"

#include "launcher/base/settings.h"
#include "launcher/status/process_state.h"
#include "launcher/trust/keys.h"
#include "platform/process.h"

namespace lum {

UpdateServices launcherUpdateServices() {
  return UpdateServices{
      // Below the installation no link is followed, whatever another process does there
      // between the update's checks and its writes.
      .Files = &platform::realFileSystemBelow(installationFolder()),
      .InstallationFolder = installationFolder(),
      .BaseURL = updateBaseURL(),
      .FurtherBaseURLs = [] {
        std::vector<std::string> urls = updateBaseURLs();
        urls.erase(urls.begin());  // the first is BaseURL
        return urls;
      }(),
      .MakeClient = obtainUpdateServerClient,
      .LauncherProgram = [] { return platform::executablePath(); },
      // Held since the start, unless the start could not take it: then every check tries.
      .HoldInstallation = [] { return holdInstallation(installationFolder()); },
      .ReleaseKeys = builtInReleaseKeys(),
      .FollowChosenChannel = true,
      .OfferChannels = true,
  };
}

}  // namespace lum
