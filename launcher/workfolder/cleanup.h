// The one clean-up of the work folder "Update.tmp": remove what is stale, keep what can be
// resumed. What earlier runs staged and never activated is stale, except the archives an
// interrupted rebuild left: a later rebuild of the same layout keeps every resource of
// them that verifies. What a recovery or the self-update still needs is never touched.
//
// Runs on the caller's thread; no locks, no state. Never reports: a removal that fails
// is tried again by a later clean-up. A work folder reached through a link is not looked
// into.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace lum {

// The staged archives a clean-up keeps for a later rebuild.
struct KeepForResume {
  bool SingleArchive = false;  // "Lumenfall.RES.new" in the work folder
  bool Set = false;            // the archives in "prepared"
  // True for a file that may be what an interrupted rebuild left (the archive layer's
  // check that it starts like an archive); needed when either of the two is set.
  std::function<bool(const std::string& path)> MayResume;
};

enum class StaleScope {
  // At the start of a run, after the recovery: the single archive's staged files (in the
  // work folder and, from older runs, in the installation folder itself), the rollback
  // backups that no recovery restores, and the contents of "prepared". Nothing else in
  // the work folder is touched.
  Staged,
  // At the end of a run: the whole work folder, unless something in it is still needed
  // (the self-update state "lum-self", a transaction "plan", or a rollback backup;
  // whatever cannot be checked counts as needed). "Update.tmp" goes only when nothing
  // in it is kept.
  WorkFolder,
};

void removeStaleWork(platform::FileSystem& fs, std::string_view installation, StaleScope scope,
                     const KeepForResume& keep = {});

// removeStaleWork of the whole work folder, keeping nothing for a resume.
void rfCleanupUpdate(platform::FileSystem& fs, std::string_view installation);

// Removes the staged files of the single archive (kStagedArchiveName, kStagedProgramName)
// from `folder`, ignoring every error (a missing file is the normal case).
void cleanupTransactionalFiles(platform::FileSystem& fs, std::string_view folder);

}  // namespace lum
