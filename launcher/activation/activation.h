// Verified file activation with rollback: puts new files that were built and verified in
// the work folder "Update.tmp" in place of the installed ones, so that a failed step
// never leaves a mixture. Either every new file is in place, or every replaced file is
// back as it was (a new target removed again).
//
// Each replaced file is kept under a backup name ".lumenfall-rollback-<random decimal>"
// in the work folder until all replacements took effect. A process that dies in between
// may leave such a backup behind; it is not restored automatically, it only keeps the
// work folder from being removed (rfCleanupUpdate).
//
// Runs on the update worker (and the self-update steps for atomicReplace); no locks.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/result.h"
#include "launcher/workfolder/names.h"
#include "launcher/workfolder/replacement.h"
#include "platform/files.h"

namespace lum {

// Performs the replacements in list order. On success every source has been consumed
// and every backup deleted. On the first failure the replacements made so far are rolled
// back (rollbackFiles) and the failure is returned, extended by any failed undo:
//   "unsicheres Updateziel: <target>" for a target that is a folder, link or special file,
//   "<target> konnte nicht aktiviert werden: <error>" when the replace itself fails,
//   else the error of the file system or of the work folder.
// An empty list touches nothing.
Result<void> activateVerifiedFiles(platform::FileSystem& fs, std::string_view installation,
                                   std::vector<updateReplacement>& replacements);

// Undoes the given replacements from the last to the first: a kept backup goes back to
// its target, a newly created target is removed (and its folder flushed). Every replacement is visited whatever
// fails; the result is `cause` with one "; ..." extension per failed undo, in the order
// of the visits, and keeps `cause` attached.
Error rollbackFiles(platform::FileSystem& fs, std::span<updateReplacement> replacements,
                    Error cause);

// Makes `source` the file at `target`, replacing a file there; `source` is gone
// afterwards. Fails with the status error of a missing `source`.
Result<void> atomicReplace(platform::FileSystem& fs, const std::string& source,
                           const std::string& target);

}  // namespace lum
