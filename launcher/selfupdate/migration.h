// Migration from the launcher's former program name "PatchClient.exe". Started under that
// name, the launcher makes sure that "LUM.exe" exists beside it (copying itself there when
// it is missing), starts "LUM.exe" with "--lum-migrated" and its own process id, and ends.
// The migrated "LUM.exe" then waits for the legacy process and deletes the legacy file
// when it is an identical copy of itself.
//
// Neither reports anything: a failed migration leaves the legacy program running as the
// launcher (and tries again at its next start); a failed clean-up leaves the legacy file.
#pragma once

#include <cstdint>

#include "launcher/selfupdate/environment.h"

namespace lum {

// Main thread, before the window exists. True when "LUM.exe" has been started and this
// process must end now.
bool migrateLegacyLauncher(const SelfUpdateEnvironment& env);

// Main thread, after the window exists; returns at once. When the legacy file is this
// launcher's twin, a worker waits for the legacy process `processId` (at most the
// limit's time) and then deletes the file, retrying while it is in use.
void cleanLegacyLauncher(const SelfUpdateEnvironment& env, int64_t processId);

}  // namespace lum
