#include "launcher/workfolder/cleanup.h"

#include <vector>

#include "launcher/base/installation_files.h"
#include "launcher/base/path.h"
#include "launcher/workfolder/names.h"
#include "launcher/workfolder/paths.h"

namespace lum {

namespace {

// The folder is needed when `path` exists or its status cannot be told: only a clear
// "does not exist" lets it go.
bool presentOrUnknown(platform::FileSystem& fs, const std::string& path) {
  Result<platform::FileStatus> status = fs.statNoFollow(path);
  return status.has_value() || !isNotFound(status.error());
}

bool hasRollbackBackup(platform::FileSystem& fs, const std::string& work) {
  Result<std::vector<platform::DirectoryEntry>> entries = fs.listDirectory(work);
  if (!entries) return true;  // cannot tell: keep the folder
  for (const platform::DirectoryEntry& entry : *entries) {
    if (entry.Name.starts_with(kRollbackBackupPrefix)) return true;
  }
  return false;
}

// Something in the work folder that a recovery or the self-update still needs.
bool stillNeeded(platform::FileSystem& fs, const std::string& work) {
  if (presentOrUnknown(fs, joinPath(work, kSelfFolderName))) return true;
  for (std::string_view journal : {kRFTransactionLocation, kSingleTransactionLocation}) {
    const std::string_view inside = journal.substr(kUpdateFolderName.size() + 1);
    if (presentOrUnknown(fs, joinPath(joinPath(work, inside), kTransactionPlanName))) return true;
  }
  return hasRollbackBackup(fs, work);
}

// True when `path` is a staged archive of a layout `keep` names and may be resumed.
bool resumable(const std::string& work, const KeepForResume& keep, const std::string& path) {
  const bool single = keep.SingleArchive && path == joinPath(work, kStagedArchiveName);
  const bool set = keep.Set && parentPath(path) == joinPath(work, kPreparedFolderName);
  return (single || set) && keep.MayResume(path);
}

// Removes everything in `folder` except the regular files `keep` accepts and the folders
// that hold them. True when something was kept (or could not be listed, and so stays).
bool removeAllBut(platform::FileSystem& fs, const std::string& folder,
                  const std::function<bool(const std::string&)>& keep) {
  Result<std::vector<platform::DirectoryEntry>> entries = fs.listDirectory(folder);
  if (!entries) return true;
  bool kept = false;
  for (const platform::DirectoryEntry& entry : *entries) {
    const std::string path = joinPath(folder, entry.Name);
    if (entry.Type == platform::FileType::Regular && keep(path)) {
      kept = true;
    } else if (entry.Type == platform::FileType::Directory && removeAllBut(fs, path, keep)) {
      kept = true;
    } else {
      (void)fs.removeAll(path);  // what stays goes with a later clean-up
    }
  }
  return kept;
}

void removeRollbackBackups(platform::FileSystem& fs, const std::string& work) {
  Result<std::vector<platform::DirectoryEntry>> entries = fs.listDirectory(work);
  if (!entries) return;  // one that cannot be read: nothing to do here
  for (const platform::DirectoryEntry& entry : *entries) {
    if (entry.Name.starts_with(kRollbackBackupPrefix) &&
        entry.Type == platform::FileType::Regular) {
      (void)fs.removeFile(joinPath(work, entry.Name));
    }
  }
}

// What an earlier run staged and never activated, left by a crash (or a failure reported
// after it), and the backups that a crash in an activation before the journaled ones
// left: no recovery restores them, and they would keep the work folder for good.
void removeStaged(platform::FileSystem& fs, std::string_view installation,
                  const std::string& work, const KeepForResume& keep) {
  cleanupTransactionalFiles(fs, installation);
  if (resumable(work, keep, joinPath(work, kStagedArchiveName))) {
    (void)fs.removeFile(joinPath(work, kStagedProgramName));
  } else {
    cleanupTransactionalFiles(fs, work);
    // Whatever else stands at the archive's name, a folder say, would fail the rebuild.
    (void)fs.removeAll(joinPath(work, kStagedArchiveName));
  }
  removeRollbackBackups(fs, work);
  Result<std::string> prepared =
      rfCheckedJoin(fs, installation, workFolderPath(kPreparedFolderName));
  if (!prepared) return;
  bool kept = false;
  if (auto entries = fs.listDirectory(*prepared)) {
    for (const platform::DirectoryEntry& entry : *entries) {
      const std::string path = joinPath(*prepared, entry.Name);
      if (entry.Type == platform::FileType::Regular && resumable(work, keep, path)) {
        kept = true;
      } else {
        (void)fs.removeAll(path);
      }
    }
  }
  if (!kept) (void)fs.removeAll(*prepared);
}

}  // namespace

void removeStaleWork(platform::FileSystem& fs, std::string_view installation, StaleScope scope,
                     const KeepForResume& keep) {
  const Result<std::string> work = rfCheckedJoin(fs, installation, kUpdateFolderName);
  if (scope == StaleScope::Staged) {
    if (work) {
      removeStaged(fs, installation, *work, keep);
    } else {
      cleanupTransactionalFiles(fs, installation);
    }
    return;
  }
  if (!work || stillNeeded(fs, *work)) return;
  // Nothing left to protect; what cannot be removed now goes with a later clean-up.
  const bool kept = (keep.SingleArchive || keep.Set) &&
                    removeAllBut(fs, *work, [&](const std::string& path) {
                      return resumable(*work, keep, path);
                    });
  if (!kept) (void)fs.removeAll(*work);
}

void rfCleanupUpdate(platform::FileSystem& fs, std::string_view installation) {
  removeStaleWork(fs, installation, StaleScope::WorkFolder);
}

void cleanupTransactionalFiles(platform::FileSystem& fs, std::string_view folder) {
  // Left over from an interrupted run; a missing file is the normal case and any other
  // failure is met again by the run's own staging.
  (void)fs.removeFile(joinPath(folder, kStagedArchiveName));
  (void)fs.removeFile(joinPath(folder, kStagedProgramName));
}

}  // namespace lum
