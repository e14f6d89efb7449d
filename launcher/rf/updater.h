// The archive-set updater: one complete update of an installation whose manifest lists
// archives. Finishes an interrupted transaction, prepares the new set with downloads from
// the update server, brings a changed game program, installs everything in one
// transaction, notes the byte statistics and leaves the status model in its completion
// state.
//
// Runs on the update check's worker thread; reports through the status model. Every
// failure is returned as it came (the check driver reports it). The installation changes
// only inside the transaction, so after a failure it holds the complete old set, or the
// complete new one when only the final recovery failed. Whatever happens, the prepared
// files and then the work folder "Update.tmp" are removed on the way out (the latter
// unless something in it is still needed). Cancellation by the user ends the
// preparation through its download, or is noticed just before the installation; once the
// installation has begun it is not interrupted.
#pragma once

#include <string_view>

#include "errors/result.h"
#include "launcher/manifest/manifest.h"
#include "launcher/net/http_client.h"
#include "platform/files.h"

namespace lum {

// `manifest` is validated and has archives; `installation` is the launcher's own folder.
Result<void> runRFUpdater(platform::FileSystem& fs, std::string_view installation,
                          const UpdateServerClient& client, const Manifest& manifest);

}  // namespace lum
