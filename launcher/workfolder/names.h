// Every name below the work folder "Update.tmp" of an installation, as LevelDB's
// filename.h holds every file name of a database: what the rebuilds stage, where the
// activation transactions journal, what the self-update keeps. Stored installations,
// recoveries and the documents in docs/ depend on them, so they are the same on every
// platform.
#pragma once

#include <string>
#include <string_view>

#include "launcher/base/installation_files.h"

namespace lum {

// The single archive's rebuild and the game program it brings, staged directly in the
// work folder (and, from older runs, in the installation folder itself).
inline constexpr std::string_view kStagedArchiveName = "Lumenfall.RES.new";
inline constexpr std::string_view kStagedProgramName = "Lumenfall.exe.new";

// The folders inside the work folder: the set's preparation, the local set installation,
// the self-update's state.
inline constexpr std::string_view kPreparedFolderName = "prepared";
inline constexpr std::string_view kLocalFolderName = "local";
inline constexpr std::string_view kSelfFolderName = "lum-self";

// The journals of the two activation transactions, relative to the installation folder:
// the archive set's and the single archive's (its plan names only "Lumenfall.RES" and
// "Lumenfall.exe", which the set's plan never may).
inline constexpr std::string_view kRFTransactionLocation = "Update.tmp/transaction";
static_assert(kRFTransactionLocation.starts_with(kUpdateFolderName));
inline constexpr std::string_view kSingleTransactionLocation = "Update.tmp/activation";
static_assert(kSingleTransactionLocation.starts_with(kUpdateFolderName));

// The name of a journal's plan inside its folder.
inline constexpr std::string_view kTransactionPlanName = "plan";

// Backups of a replaced file, ".lumenfall-rollback-<random decimal>" in the work folder,
// as activations before the journaled ones left them.
inline constexpr std::string_view kRollbackBackupPrefix = ".lumenfall-rollback-";

// `name` below the work folder, relative to the installation folder: "Update.tmp/<name>".
inline std::string workFolderPath(std::string_view name) {
  return std::string(kUpdateFolderName) + "/" + std::string(name);
}

}  // namespace lum
