// The downgrade guard: an installation that holds an archive set is never moved back to
// the single archive "Lumenfall.RES" by an automatic update. Only reads; any thread.
#pragma once

#include <string_view>

#include "errors/result.h"
#include "launcher/manifest/manifest.h"
#include "platform/files.h"

namespace lum {

// No error when `manifest` may be applied to the installation in `installation`: it
// describes an archive set, or the installation has no catalog "Lumenfall.RFI" (anything
// of that name counts, a folder too). Otherwise the refusal, or the status error of the
// catalog when that is not "does not exist".
Result<void> rfManifestMatchesInstallation(platform::FileSystem& fs,
                                           std::string_view installation,
                                           const Manifest& manifest);

}  // namespace lum
