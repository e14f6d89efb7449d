// The validation every manifest passes before anything is acted on. Pure functions of
// their argument; any thread. The first rule that fails gives the error; nothing is
// stored back (hash texts stay as published).
#pragma once

#include "errors/result.h"
#include "launcher/manifest/manifest.h"

namespace lum {

// All rules of a manifest: the archive set (when "archives" is not empty), the launcher
// entry (when present), the format, the game version, "exe" and every resource.
Result<void> validateManifest(const Manifest& manifest);

// The launcher entry: a version, a size from 1 byte to 256 MiB, a server file name and a
// SHA-256 text.
Result<void> validateLauncher(const LauncherRelease& release);

// The archive-set rules: resource format 1, well-formed archive descriptors with distinct
// numbers, and every resource in an active archive under a safe physical name.
Result<void> validateRFManifest(const Manifest& manifest);

}  // namespace lum
