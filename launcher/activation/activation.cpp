#include "launcher/activation/activation.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "launcher/base/path.h"
#include "launcher/workfolder/paths.h"
#include "platform/random.h"

namespace lum {

namespace {

constexpr std::string_view kBackupPrefix = kRollbackBackupPrefix;
// Name collisions of random 32-bit numbers are rare; this bound only stops a loop on a
// folder that answers "exists" to everything.
constexpr int kBackupNameAttempts = 100;

// Reserves a fresh backup name in `folder`: creates an empty file under a random name
// nobody holds, then deletes it again so that the replace can put the old file there.
Result<std::string> reserveBackupName(platform::FileSystem& fs, const std::string& folder) {
  std::optional<Error> taken;
  for (int attempt = 0; attempt < kBackupNameAttempts; ++attempt) {
    std::array<std::byte, 4> random{};
    LUM_TRY(platform::cryptoRandom(random));
    uint32_t number = 0;
    std::memcpy(&number, random.data(), sizeof number);
    std::string path = joinPath(folder, fmt::format("{}{}", kBackupPrefix, number));
    Result<std::unique_ptr<platform::File>> file =
        fs.open(path, platform::OpenMode::CreateExclusive, 0600);
    if (!file) {
      if (!isAlreadyExists(file.error())) return std::unexpected(file.error());
      taken = file.error();
      continue;
    }
    // Nothing was written, and the name is removed next: a failing close loses nothing.
    (void)(*file)->close();
    LUM_TRY(fs.removeFile(path));
    return path;
  }
  return std::unexpected(*taken);
}

// True when a move that reported a failure took effect all the same (the rename was done
// and only the flush of the folder failed): the source is gone and the target stands.
bool moveTookEffect(platform::FileSystem& fs, const updateReplacement& r) {
  Result<platform::FileStatus> source = fs.statNoFollow(r.source);
  if (source || !isNotFound(source.error())) return false;
  return fs.statNoFollow(r.target).has_value();
}

}  // namespace

Result<void> activateVerifiedFiles(platform::FileSystem& fs, std::string_view installation,
                                   std::vector<updateReplacement>& replacements) {
  std::span<updateReplacement> all(replacements);
  // Fails with `cause` after undoing the first `count` replacements.
  auto failAfterUndo = [&](size_t count, Error cause) -> Result<void> {
    return std::unexpected(rollbackFiles(fs, all.first(count), std::move(cause)));
  };

  for (size_t i = 0; i < all.size(); ++i) {
    updateReplacement& r = all[i];

    Result<platform::FileStatus> status = fs.statNoFollow(r.target);
    if (!status) {
      if (!isNotFound(status.error())) return failAfterUndo(i, status.error());
      Result<void> moved = fs.moveNoReplace(r.source, r.target);
      if (!moved) {
        // A move that took effect before it failed leaves the new file at the target;
        // it must go with the rest, or the installation keeps a mixture.
        if (!moveTookEffect(fs, r)) return failAfterUndo(i, moved.error());
        r.activated = true;
        return failAfterUndo(i + 1, moved.error());
      }
      r.activated = true;
      continue;
    }
    if (status->Type != platform::FileType::Regular) {
      return failAfterUndo(i, errorf("unsicheres Updateziel: {}", r.target));
    }

    r.existed = true;
    if (Result<void> made = rfMakeUpdateDirectory(fs, installation, ""); !made) {
      return failAfterUndo(i, made.error());
    }
    Result<std::string> backup =
        reserveBackupName(fs, joinPath(installation, kUpdateFolderName));
    if (!backup) return failAfterUndo(i, backup.error());
    r.backup = *backup;
    if (Result<void> replaced = fs.replaceKeepingBackup(r.target, r.source, r.backup);
        !replaced) {
      // The replace may have moved the old file to its backup already: undo this one too.
      return failAfterUndo(i + 1,
                           wrap("{} konnte nicht aktiviert werden: {}", r.target,
                                replaced.error()));
    }
    r.activated = true;
  }

  for (const updateReplacement& r : all) {
    // Every new file is in place; a backup that cannot be deleted only costs space and
    // keeps the work folder until a later clean-up.
    if (!r.backup.empty()) (void)fs.removeFile(r.backup);
  }
  return ok();
}

Error rollbackFiles(platform::FileSystem& fs, std::span<updateReplacement> replacements,
                    Error cause) {
  Error result = std::move(cause);
  for (auto it = replacements.rbegin(); it != replacements.rend(); ++it) {
    updateReplacement& r = *it;
    if (!r.backup.empty()) {
      // Only a backup that certainly does not exist is skipped: one that cannot be
      // inspected is tried, so that its failure is reported.
      Result<platform::FileStatus> kept = fs.statNoFollow(r.backup);
      if (!kept && isNotFound(kept.error())) continue;
      Result<void> restored = atomicReplace(fs, r.backup, r.target);
      if (!restored) {
        result = wrap("{}; Ruecksicherung von {} aus {} fehlgeschlagen: {}", result, r.target,
                      r.backup, restored.error());
        continue;
      }
      r.backup.clear();
      r.activated = false;
    } else if (r.activated && !r.existed) {
      Result<void> removed = fs.removeFile(r.target);
      // Like the moves back, the removal must be on the disk: after a power loss the
      // undone file would otherwise be back in an installation reported as unchanged.
      if (removed) removed = fs.syncDirectory(parentPath(r.target));
      if (!removed) {
        result = wrap("{}; neues Ziel konnte nicht zurueckgenommen werden: {}", result,
                      removed.error());
        continue;
      }
      r.activated = false;
    }
  }
  return result;
}

Result<void> atomicReplace(platform::FileSystem& fs, const std::string& source,
                           const std::string& target) {
  LUM_TRY(fs.statNoFollow(source));
  Result<platform::FileStatus> existing = fs.statNoFollow(target);
  if (!existing && isNotFound(existing.error())) return fs.moveNoReplace(source, target);
  return fs.moveReplace(source, target);
}

}  // namespace lum
