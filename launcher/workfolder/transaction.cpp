#include "launcher/workfolder/transaction.h"

#include <cassert>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "launcher/base/path.h"
#include "launcher/workfolder/paths.h"
#include "launcher/workfolder/recovery_plan.h"

#include <fmt/format.h>

namespace lum {

namespace {

constexpr std::string_view kPlanName = kTransactionPlanName;
// The plan is written under this name and renamed to "plan" once it is on the disk, so
// that a plan is either complete or absent: a plan cut short by a crash would otherwise
// be refused at every later start and block every update for good.
constexpr std::string_view kPlanDraftName = "plan.new";
constexpr std::string_view kCommittedName = "committed";

// What tells the archive set's transaction and the single archive's apart: where it
// lives, which names its plan may hold, and how its refusals read.
struct Kind {
  std::string_view Location;
  bool (*Target)(std::string_view name);
  const char* UnsafeInstallTarget;  // a move's target that the plan may not name
  const char* UnsafeTarget;         // "...: <path>": an existing target that is no regular file
  const char* UnsafePlan;
  // A failed swap reads "<target> konnte nicht aktiviert werden: <error>" (the single
  // archive's activation has always said so); else the error is returned unchanged.
  bool NameTheFailedTarget;
};

constexpr Kind kSet{kRFTransactionLocation, rfInstallTarget, "unsafe RF install target",
                    "unsafe RF installation target: {}", "unsafe RF recovery plan", false};
constexpr Kind kForge{kForgeTransactionLocation, rfInstallTarget, "unsafe RF install target",
                      "unsafe RF installation target: {}", "unsafe RF recovery plan", false};
constexpr Kind kSingle{kSingleTransactionLocation, singleArchiveTarget,
                       "unsicheres Updateziel", "unsicheres Updateziel: {}",
                       "unsafe RES recovery plan", true};

std::string numbered(std::string_view folder, std::string_view prefix, size_t index) {
  return joinPath(folder, std::string(prefix) + std::to_string(index));
}

std::span<const std::byte> bytesOf(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// A missing component and a file standing where a folder should be both mean that the
// path names nothing.
bool isAbsent(const Error& e) { return isNotFound(e) || e.is(ErrorKind::NotADirectory); }

// `target`'s name relative to the installation folder, when it lies below it.
std::optional<std::string> relativeName(std::string_view installation,
                                        std::string_view target) {
  std::string prefix(installation);
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  if (!target.starts_with(prefix) || target.size() == prefix.size()) return std::nullopt;
  return std::string(target.substr(prefix.size()));
}

Result<bool> exists(platform::FileSystem& fs, const std::string& path) {
  Result<platform::FileStatus> status = fs.statNoFollow(path);
  if (status) return true;
  if (isNotFound(status.error())) return false;
  return std::unexpected(status.error());
}

// A small file whose content and name are on the disk when this returns.
Result<void> writeDurably(platform::FileSystem& fs, std::string_view folder,
                          std::string_view name, std::string_view content) {
  LUM_TRY(rfWriteSync(fs, joinPath(folder, name), bytesOf(content)));
  return fs.syncDirectory(std::string(folder));
}

Result<void> writePlan(platform::FileSystem& fs, const std::string& folder,
                       std::string_view plan) {
  std::string draft = joinPath(folder, kPlanDraftName);
  LUM_TRY(rfWriteSync(fs, draft, bytesOf(plan)));
  // The move flushes the transaction folder, so the plan is on the disk when it returns.
  return rfMoveFile(fs, draft, joinPath(folder, kPlanName));
}

// Takes move `index` from its staged file to `target`, leaving a backup of the file that
// stood there or a marker that nothing did; each on the disk before the next.
Result<void> swapIn(platform::FileSystem& fs, const Kind& kind, const std::string& folder,
                    size_t index, const std::string& target) {
  Result<platform::FileStatus> status = fs.statNoFollow(target);
  if (status && status->Type != platform::FileType::Regular) {
    return std::unexpected(Error(fmt::format(fmt::runtime(kind.UnsafeTarget), target)));
  }
  Result<void> swapped = [&]() -> Result<void> {
    if (!status) {
      if (!isNotFound(status.error())) return std::unexpected(status.error());
      LUM_TRY(writeDurably(fs, folder, "absent-" + std::to_string(index), ""));
    } else {
      LUM_TRY(rfMoveFile(fs, target, numbered(folder, "backup-", index)));
    }
    return rfMoveFile(fs, numbered(folder, "new-", index), target);
  }();
  if (!swapped && kind.NameTheFailedTarget) {
    return std::unexpected(wrap("{} konnte nicht aktiviert werden: {}", target, swapped.error()));
  }
  return swapped;
}

// Puts back what the swaps of an uncommitted plan changed, the last move first. Every
// step is idempotent, so an undo cut short by a crash is simply run again.
Result<void> undo(platform::FileSystem& fs, std::string_view installation,
                  const std::string& folder, const std::vector<std::string>& plan) {
  for (size_t i = plan.size(); i-- > 0;) {
    std::string target = joinPath(installation, plan[i]);
    std::string backup = numbered(folder, "backup-", i);
    LUM_ASSIGN_OR_RETURN(bool hasBackup, exists(fs, backup));
    if (hasBackup) {
      LUM_TRY(rfMoveFile(fs, backup, target));
      continue;
    }
    LUM_ASSIGN_OR_RETURN(bool wasAbsent, exists(fs, numbered(folder, "absent-", i)));
    if (!wasAbsent) continue;  // its swap had not begun
    Result<void> removed = fs.removeFile(target);
    if (!removed) {
      if (!isNotFound(removed.error())) return removed;
      continue;
    }
    // The removal must be on the disk before the marker that calls for it can go.
    LUM_TRY(fs.syncDirectory(parentPath(target)));
  }
  return ok();
}

Result<void> removeIfPresent(platform::FileSystem& fs, const std::string& path) {
  Result<void> removed = fs.removeFile(path);
  if (!removed && !isNotFound(removed.error())) return removed;
  return ok();
}

// Deletes a finished transaction folder in an order that a crash or power loss at any
// point cannot turn into a different outcome: first everything but the plan and the
// commit marker (backups, markers, staged files), then the commit marker, then the plan.
// Were the commit marker to go while backups and the plan remain, the next recovery
// would undo a committed transaction with whatever backups were left.
Result<void> removeTransactionFolder(platform::FileSystem& fs, const std::string& folder) {
  LUM_ASSIGN_OR_RETURN(std::vector<platform::DirectoryEntry> entries,
                       fs.listDirectory(folder));
  for (const platform::DirectoryEntry& entry : entries) {
    if (entry.Name == kPlanName || entry.Name == kCommittedName) continue;
    LUM_TRY(fs.removeAll(joinPath(folder, entry.Name)));
  }
  LUM_TRY(fs.syncDirectory(folder));
  LUM_TRY(removeIfPresent(fs, joinPath(folder, kCommittedName)));
  LUM_TRY(fs.syncDirectory(folder));
  // A plan alone is harmless: its recovery finds nothing to undo and deletes it.
  return fs.removeAll(folder);
}

// A transaction folder of this program without a plan holds only what an activation
// staged before it failed or crashed; nothing in it is needed, and a new transaction
// must not start among its files.
// Whether a transaction folder stands at `location`. The installation's file system
// refuses to look through a link on the way ("Forge" a link, say); then what counts is
// whether the folder is there behind it, as an ordinary status query (following the links
// on the way, never the folder itself) tells: a folder that is not there needs nothing,
// one that is there behind a link is refused by rfCheckedJoin.
Result<bool> transactionFolderStands(platform::FileSystem& fs, std::string_view installation,
                                     std::string_view location) {
  const std::string folder = joinPath(installation, location);
  Result<platform::FileStatus> status = fs.statNoFollow(folder);
  if (status) return true;
  if (isAbsent(status.error())) return false;
  Result<platform::FileStatus> behind = platform::realFileSystem().statNoFollow(folder);
  if (behind) return true;
  if (isAbsent(behind.error())) return false;
  return std::unexpected(status.error());
}

// The transaction folder at `location`, proven free of links; none when no folder stands
// there. A refusal names the folder: "RF links forbidden" alone would not tell the player
// what stands in the way of every update, or where.
Result<std::optional<std::string>> enterTransactionFolder(platform::FileSystem& fs,
                                                          std::string_view installation,
                                                          std::string_view location) {
  LUM_ASSIGN_OR_RETURN(const bool stands, transactionFolderStands(fs, installation, location));
  if (!stands) return std::nullopt;
  Result<std::string> folder = rfCheckedJoin(fs, installation, location);
  if (!folder) {
    return std::unexpected(wrap("Transaktionsordner {} wird nicht betreten: {}",
                                joinPath(installation, location), folder.error()));
  }
  return *folder;
}

Result<void> removeStagingLeftovers(platform::FileSystem& fs, std::string_view installation,
                                    std::string_view location) {
  LUM_ASSIGN_OR_RETURN(const std::optional<std::string> folder,
                       enterTransactionFolder(fs, installation, location));
  if (!folder) return ok();
  return fs.removeAll(*folder);
}

Result<void> recoverAt(platform::FileSystem& fs, std::string_view installation, const Kind& kind);

// Every transaction of the installation, finished or undone: the foreign one first, then
// the archive set's and the single archive's (an installation has at most one of these
// two: each run recovers before it activates).
Result<void> recoverAll(platform::FileSystem& fs, std::string_view installation) {
  for (const Kind* kind : {&kForge, &kSet, &kSingle}) LUM_TRY(recoverAt(fs, installation, *kind));
  LUM_TRY(removeStagingLeftovers(fs, installation, kRFTransactionLocation));
  LUM_TRY(removeStagingLeftovers(fs, installation, kSingleTransactionLocation));
  // Only succeeds when the folder is empty; anything else keeps it.
  (void)fs.removeDirectory(joinPath(installation, kUpdateFolderName));
  return ok();
}

Result<void> activate(platform::FileSystem& fs, std::string_view installation, const Kind& kind,
                      const std::vector<updateReplacement>& moves) {
  // An empty plan would be refused by every later recovery; with nothing to move there
  // is nothing to do.
  assert(!moves.empty());
  if (moves.empty()) return ok();

  LUM_TRY(recoverAll(fs, installation));
  const std::string_view sub = kind.Location.substr(kUpdateFolderName.size() + 1);
  LUM_TRY(rfMakeUpdateDirectory(fs, installation, sub));
  LUM_ASSIGN_OR_RETURN(std::string folder, rfCheckedJoin(fs, installation, kind.Location));

  // Staging: the installation stays untouched and no plan exists yet.
  std::string plan;
  for (size_t i = 0; i < moves.size(); ++i) {
    const updateReplacement& move = moves[i];
    std::optional<std::string> name = relativeName(installation, move.target);
    if (!name || !kind.Target(*name)) return std::unexpected(Error(kind.UnsafeInstallTarget));
    plan += *name + "\n";
    LUM_TRY(rfMoveFile(fs, move.source, numbered(folder, "new-", i)));
  }

  // From the plan on, every failure is undone by the recovery.
  if (Result<void> written = writePlan(fs, folder, plan); !written) {
    (void)recoverAll(fs, installation);  // the failure to report is the write's
    return written;
  }
  for (size_t j = 0; j < moves.size(); ++j) {
    if (Result<void> swapped = swapIn(fs, kind, folder, j, moves[j].target); !swapped) {
      (void)recoverAll(fs, installation);  // a failed undo leaves it for the next start
      return swapped;
    }
  }

  // The marker's existence alone decides: once its name is on the disk, the recovery
  // keeps the new files, even when the rest of this write failed.
  if (Result<void> committed = writeDurably(fs, folder, kCommittedName, "1\n"); !committed) {
    Result<bool> stands = exists(fs, joinPath(folder, kCommittedName));
    // A marker that stands is kept by the recovery, which then removes the backups: once
    // that is done, the new release is installed for good, and that is the outcome.
    Result<void> recovered = recoverAll(fs, installation);
    if (stands && *stands && recovered) return ok();
    return committed;
  }
  return recoverAll(fs, installation);
}

}  // namespace

bool singleArchiveTarget(std::string_view name) {
  return name == kSingleArchiveName || name == kGameProgramName;
}

Result<void> activateRFUpdate(platform::FileSystem& fs, std::string_view installation,
                              const rfPrepared& prepared) {
  return activate(fs, installation, kSet, prepared.moves);
}

Result<void> activateSingleArchiveUpdate(platform::FileSystem& fs, std::string_view installation,
                                         const std::vector<updateReplacement>& moves) {
  return activate(fs, installation, kSingle, moves);
}

Result<void> recoverRFUpdate(platform::FileSystem& fs, std::string_view installation) {
  return recoverAll(fs, installation);
}

Result<void> recoverRFUpdateAt(platform::FileSystem& fs, std::string_view installation,
                               std::string_view location) {
  for (const Kind* kind : {&kForge, &kSet, &kSingle}) {
    if (kind->Location == location) return recoverAt(fs, installation, *kind);
  }
  Kind other = kSet;
  other.Location = location;
  return recoverAt(fs, installation, other);
}

namespace {

Result<void> recoverAt(platform::FileSystem& fs, std::string_view installation, const Kind& kind) {
  LUM_ASSIGN_OR_RETURN(const std::optional<std::string> entered,
                       enterTransactionFolder(fs, installation, kind.Location));
  if (!entered) return ok();  // nothing was staged or swapped
  const std::string& folder = *entered;

  Result<std::string> text = platform::readFile(fs, joinPath(folder, kPlanName));
  if (!text) {
    if (isAbsent(text.error())) return ok();  // nothing was swapped
    return std::unexpected(text.error());
  }
  LUM_ASSIGN_OR_RETURN(std::vector<std::string> plan,
                       parsePlanLines(*text, kind.Target, kind.UnsafePlan));

  LUM_ASSIGN_OR_RETURN(bool committed, exists(fs, joinPath(folder, kCommittedName)));
  if (!committed) LUM_TRY(undo(fs, installation, folder, plan));
  return removeTransactionFolder(fs, folder);
}

}  // namespace

}  // namespace lum
