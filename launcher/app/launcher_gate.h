// The launcher gate: after a check has fetched and validated the manifest, it decides
// whether the launcher must first replace itself, whether the check goes on to install,
// and, for an automatic check, whether the installed game is current.
//
// The launcher's and the installation's identity is their content: SHA-256 and size,
// compared with the manifest's digests (hash texts in either letter case name the same
// digest). Runs on the check's worker thread; takes workLock only to store lastManifest
// and read installRequested; changes the status only through updateState.
#pragma once

#include <cstdint>
#include <string_view>

#include "launcher/app/update_services.h"
#include "launcher/archive/res_index.h"
#include "errors/result.h"
#include "launcher/manifest/manifest.h"

namespace lum {

// True: an installing check with a current launcher, the driver goes on. False: the gate
// has put the status into the final state of this check (launcher update offered, game
// ready, or game update offered). An error ends the check as a failure: an invalid
// launcher entry, or a cancellation while the installation is looked at.
Result<bool> launcherGate(const UpdateServices& services, const Manifest& manifest);

}  // namespace lum
