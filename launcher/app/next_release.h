// The next release, downloaded ahead of its day. While the installation is current and its
// manifest names a next release (launcher/trust/channel_next.h), a check stages that
// release's resource archives exactly where an update to it rebuilds them ("Update.tmp/
// Lumenfall.RES.new", or the set's archives in "Update.tmp/prepared"), with the same
// rebuild, reusing every verified local byte, and activates nothing: the clean-up keeps
// those files as it keeps an interrupted rebuild's. When the day comes and the current
// manifest is that release, the update keeps every byte of them that verifies, and fetches
// only what changed since. A manifest that names no next release any more (the publisher
// withdrew it) lets the check remove what was staged.
//
// The game program is not staged ahead (the clean-up keeps archives only); it is small
// beside them and comes on the day.
//
// Runs on the check's worker thread; reports progress through the status model.
#pragma once

#include <string>

#include "errors/result.h"
#include "launcher/manifest/manifest.h"
#include "launcher/net/http_client.h"
#include "platform/files.h"

namespace lum {

// Stages the archives of `next` (validated, of the installation's layout) in the work
// folder of `folder`, after the check of the free space they need. On error what was
// written stays for the next check, as an interrupted rebuild's does.
Result<void> stageNextRelease(platform::FileSystem& fs, const std::string& folder,
                              const UpdateServerClient& client, const Manifest& next);

// Removes what a next release's staging left (the staged single archive, the prepared
// set), for an installation that is current and whose manifest names no next release.
void removeStagedNextRelease(platform::FileSystem& fs, const std::string& folder);

}  // namespace lum
