// The activation transaction of the archive set: prepared files go into the installation
// folder all together or not at all, and after a crash or a power loss at any point the
// next recovery leaves the complete old or the complete new set, never a mixture.
//
// The transaction lives in "Update.tmp/transaction" (docs/rf-transaction.md describes
// its files for anyone who must inspect an installation by hand): the new files are
// moved in, a "plan" names the targets, every swap leaves a backup of the old file or an
// "absent" marker, and the marker "committed" decides that the new state stands. Every
// step is on the disk before the next begins. A second location,
// "Forge/work/res-build/rf-transaction", has the same layout; this program never creates
// a transaction there but finishes or undoes one it finds, before its own.
//
// Runs on the update worker or on the main thread of the local installation mode; no
// locks, no state between calls. Platform errors are returned unchanged; refusals carry
// the texts below. When a recovery fails, the transaction folder stays for the next one.
#pragma once

#include <string_view>
#include <vector>

#include "errors/result.h"
#include "launcher/workfolder/names.h"
#include "launcher/workfolder/prepared.h"
#include "launcher/workfolder/replacement.h"
#include "platform/files.h"

namespace lum {

// The foreign transaction location handled first, relative to the installation folder;
// this program's own are kRFTransactionLocation and kSingleTransactionLocation.
inline constexpr std::string_view kForgeTransactionLocation =
    "Forge/work/res-build/rf-transaction";

// Installs every move of `prepared` (targets in the installation folder, sources below
// "Update.tmp") or none. `prepared.moves` must not be empty. Refusals:
//   "unsafe RF install target" when a target is not an install target of the folder,
//   "unsafe RF installation target: <path>" when an existing target is not a regular file.
// A failure after the plan is on the disk undoes the swaps made so far before it returns.
Result<void> activateRFUpdate(platform::FileSystem& fs, std::string_view installation,
                              const rfPrepared& prepared);

// The single archive's activation: every move (the rebuilt "Lumenfall.RES", the new
// "Lumenfall.exe", sources below "Update.tmp") or none, after a crash or power loss at any
// point the old or the new pair, never one of each. Only plain renames, so it needs no
// hard links. Refusals: "unsicheres Updateziel" for a target that is neither of the two
// files, "unsicheres Updateziel: <path>" for one that is no regular file; a failed swap is
// "<path> konnte nicht aktiviert werden: <error>", undone before it returns. A failure to
// write the commit marker that still left the marker standing is success: the recovery
// then keeps the new files for good.
bool singleArchiveTarget(std::string_view name);
Result<void> activateSingleArchiveUpdate(platform::FileSystem& fs, std::string_view installation,
                                         const std::vector<updateReplacement>& moves);

// Finishes or undoes the transactions of all three locations, the foreign one first; then
// removes the staging left-overs of an activation that never wrote its plan and an empty
// "Update.tmp". The first error is returned; the state on the disk is then in doubt until
// a later recovery succeeds.
Result<void> recoverRFUpdate(platform::FileSystem& fs, std::string_view installation);

// The same for the one transaction folder at `location` ("/"-separated, relative to the
// installation folder). A folder without a plan is left alone. "unsafe RF recovery plan"
// when a plan line is not an install target; then nothing is touched.
Result<void> recoverRFUpdateAt(platform::FileSystem& fs, std::string_view installation,
                               std::string_view location);

}  // namespace lum
