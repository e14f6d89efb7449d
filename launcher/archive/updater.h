// The single-archive updater: one complete update of an installation whose manifest lists
// no archives. Compares the installed "Lumenfall.RES" and game program with the manifest,
// rebuilds the archive as BVR2 in the work folder (reusing every verified local entry,
// downloading the rest), brings a changed game program, activates both with backups and
// rollback, and leaves the status model in its completion state.
//
// Runs on the update check's worker thread; reports through the status model. Every
// failure is returned as it came (the check driver reports it); the staged new files are
// removed on every way out before the activation. The installation changes only inside
// the activation, which rolls itself back on failure. Cancellation by the user ends the
// rebuild or the download, or is noticed just before the activation; once the activation
// has begun it is not interrupted.
#pragma once

#include <string_view>

#include "errors/result.h"
#include "launcher/manifest/manifest.h"
#include "launcher/net/http_client.h"
#include "platform/files.h"

namespace lum {

// `manifest` is validated and lists no archives; `installation` is the launcher's own
// folder.
Result<void> runSingleArchiveUpdater(platform::FileSystem& fs, std::string_view installation,
                                     const UpdateServerClient& client, const Manifest& manifest);

}  // namespace lum
