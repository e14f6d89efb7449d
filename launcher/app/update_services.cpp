#include "launcher/app/update_services.h"

#include "launcher/base/settings.h"
#include "launcher/status/process_state.h"
#include "platform/process.h"

namespace lum {

UpdateServices launcherUpdateServices() {
  return UpdateServices{
      .Files = &platform::realFileSystem(),
      .InstallationFolder = installationFolder(),
      .BaseURL = updateBaseURL(),
      .MakeClient = obtainHTTPClient,
      .LauncherProgram = [] { return platform::executablePath(); },
  };
}

}  // namespace lum
