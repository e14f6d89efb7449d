// The rebuild of the single resource archive: writes a complete new BVR2 archive holding
// exactly the manifest's resources, copying every resource that the installed archive
// holds intact and downloading the others straight into their place in the new file,
// then reads the new file back in full against the manifest.
//
// The installed archive is only read. Each resource's bytes are written once, at their
// final offset, hashed on the way; nothing is staged in memory. Resources are taken in
// the archive's order; verified copies are made a few resources ahead by two helper
// threads of the rebuild (with file handles of their own), so copying overlaps the
// downloads, and the final check reads the file back while it is flushed to the disk.
// Runs on the update worker, which alone reports through the status model (current
// file, notes, work done; the downloads add their own progress). A cancellation of the
// launcher's work ends the rebuild before its next resource, inside a download or during
// the final check.
#pragma once

#include <string>

#include "launcher/archive/res_index.h"
#include "errors/result.h"
#include "launcher/manifest/manifest.h"
#include "launcher/net/http_client.h"
#include "platform/files.h"

namespace lum {

// Resuming: a file at `newPath` that an interrupted rebuild of the same release left
// (same header and index) is kept, and every resource whose bytes there hash to the
// manifest's SHA-256 stays as it is, and one that a download left cut short continues
// after its intact start (see inspectInPlace); everything else is copied or downloaded
// over it. DownloadTotal, which the caller set counting every resource that `oldIndex`
// does not hold intact, is then corrected to what this run fetches: the bytes kept are
// not counted.
//
// Writes the new archive to `newPath` (created or truncated, 0644), reusing data of the
// installed archive at `oldPath` whose entry in `oldIndex` carries the manifest's digest
// (none: nothing is reused). Success: `newPath` holds a verified BVR2 archive, flushed to
// the disk and closed. On error the file at `newPath` is left as it is, for a later
// rebuild to resume, except after a failed flush or final check, when it is removed;
// errors read:
//   the layout's or the file system's error, unchanged;
//   "Download <path> fehlgeschlagen: <error>" when a download fails after its retries;
//   "BVR2-Endprüfung fehlgeschlagen: <error>" when the final check fails;
//   the cancellation error when the work was cancelled between two resources or during
//   the final check (a complete file stays then, for a later run to keep).
// Damaged installed data is not an error: it is noted and downloaded instead.
Result<void> buildRES(const UpdateServerClient& client, platform::FileSystem& fs,
                      const std::string& oldPath, const std::string& newPath,
                      const RESIndex* oldIndex, const Manifest& manifest);

}  // namespace lum
