#include "launcher/rf/install_local.h"

#include <vector>

#include <fmt/format.h>

#include "launcher/base/installation_files.h"
#include "launcher/base/path.h"
#include "launcher/base/text.h"
#include "launcher/manifest/rules.h"
#include "launcher/rf/catalog.h"
#include "launcher/workfolder/cleanup.h"
#include "launcher/workfolder/names.h"
#include "launcher/workfolder/paths.h"
#include "launcher/workfolder/transaction.h"
#include "platform/process.h"

namespace lum {

namespace {

// The programs an installation may carry, in the order they are installed; only the
// game is required.
constexpr std::string_view kPrograms[] = {kGameProgramName, "Atelier.exe", "Packer.exe",
                                          "PatchClient.exe", "ReleaseDesk.exe"};

constexpr size_t kCopyBlock = 1 << 20;

// Copies `from` (read through `sourceFs`) into a new or emptied `to` (written through
// `fs`, permissions 0700) and flushes the copy.
Result<void> copyDurably(platform::FileSystem& sourceFs, const std::string& from,
                         platform::FileSystem& fs, const std::string& to) {
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> source,
                       sourceFs.open(from, platform::OpenMode::Read));
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> copy,
                       fs.open(to, platform::OpenMode::CreateTruncate, 0700));
  std::vector<std::byte> block(kCopyBlock);
  Result<void> copied = ok();
  for (uint64_t offset = 0; copied;) {
    Result<size_t> got = source->readAt(offset, block);
    if (!got) {
      copied = std::unexpected(got.error());
      break;
    }
    if (*got == 0) break;
    copied = copy->writeAt(offset, std::span<const std::byte>(block.data(), *got));
    offset += *got;
  }
  Result<void> flushed = copied ? copy->sync() : ok();
  Result<void> closedCopy = copy->close();
  (void)source->close();  // only read from
  if (!copied) return copied;
  if (!flushed) return flushed;
  return closedCopy;
}

// The files to install, in the order of the moves: the active archives in catalog
// order, the programs the source has, the catalog.
Result<std::vector<std::string>> filesOfSource(platform::FileSystem& fs,
                                               const std::string& source,
                                               const RFCatalog& catalog) {
  std::vector<std::string> names;
  for (const RFArchive& archive : catalog.Archives) {
    if (!archive.Active) continue;
    std::string name = Name(archive);
    Result<RFFileHash> hash = rfHash(fs, joinPath(source, name));
    if (!hash || !sameSHA256(hash->SHA256, archive.SHA256) || hash->Size != archive.Size) {
      return std::unexpected(errorf("local source archive invalid: {}", name));
    }
    names.push_back(std::move(name));
  }
  for (std::string_view program : kPrograms) {
    Result<platform::FileStatus> status = fs.statNoFollow(joinPath(source, program));
    if (!status) {
      if (program == kGameProgramName) return std::unexpected(status.error());
      continue;
    }
    names.emplace_back(program);
  }
  names.emplace_back(kRFCatalogName);
  return names;
}

// Stages every file that differs in the target and installs the staged copies.
Result<void> stageAndActivate(platform::FileSystem& sourceFs, const std::string& source,
                              platform::FileSystem& fs, const std::string& target,
                              const std::string& staging, const RFCatalog& catalog) {
  LUM_ASSIGN_OR_RETURN(std::vector<std::string> names,
                       filesOfSource(sourceFs, source, catalog));
  rfPrepared prepared;
  prepared.folder = staging;
  for (const std::string& name : names) {
    std::string from = joinPath(source, name);
    std::string installed = joinPath(target, name);
    LUM_ASSIGN_OR_RETURN(RFFileHash wanted, rfHash(sourceFs, from));
    Result<RFFileHash> current = rfHash(fs, installed);
    if (current && sameSHA256(current->SHA256, wanted.SHA256) && current->Size == wanted.Size) {
      continue;
    }

    std::string staged = joinPath(staging, name);
    LUM_TRY(copyDurably(sourceFs, from, fs, staged));
    Result<RFFileHash> copied = rfHash(fs, staged);
    if (!copied || !sameSHA256(copied->SHA256, wanted.SHA256) || copied->Size != wanted.Size) {
      return std::unexpected(errorf("local staged copy mismatch: {}", name));
    }
    updateReplacement move;
    move.source = staged;
    move.target = installed;
    prepared.moves.push_back(std::move(move));
  }
  if (prepared.moves.empty()) return ok();
  return activateRFUpdate(fs, target, prepared);
}

}  // namespace

Result<std::string> absoluteFolder(std::string_view folder) {
  if (isAbsolutePath(folder)) return absolutePath(folder, "");
  LUM_ASSIGN_OR_RETURN(std::string working, platform::currentDirectory());
  return absolutePath(folder, working);
}

Result<void> rfInstallLocalSet(platform::FileSystem& sourceFs, platform::FileSystem& fs,
                               const std::string& sourceFolder,
                               const std::string& targetFolder) {
  LUM_ASSIGN_OR_RETURN(std::string source, absoluteFolder(sourceFolder));
  LUM_ASSIGN_OR_RETURN(std::string target, absoluteFolder(targetFolder));
  if (unicodeLower(source) == unicodeLower(target)) {
    return std::unexpected(Error("source and target installation are identical"));
  }
  LUM_ASSIGN_OR_RETURN(RFCatalog catalog,
                       readRFCatalog(sourceFs, joinPath(source, kRFCatalogName)));
  // The mode installs into an installation folder, never creates one; without this the
  // missing folder would show as the failure to create its work folder.
  if (Result<platform::FileStatus> there = fs.statNoFollow(target);
      !there && (isNotFound(there.error()) || there.error().is(ErrorKind::NotADirectory))) {
    return std::unexpected(Error::wrapping(
        fmt::format("target installation folder does not exist: {}", target), there.error()));
  }
  LUM_TRY(recoverRFUpdate(fs, target));
  LUM_TRY(rfMakeUpdateDirectory(fs, target, kLocalFolderName));
  LUM_ASSIGN_OR_RETURN(std::string staging,
                       rfCheckedJoin(fs, target, workFolderPath(kLocalFolderName)));

  Result<void> result = stageAndActivate(sourceFs, source, fs, target, staging, catalog);
  // Staged copies that were not installed go with the work folder, unless something in
  // it is still needed.
  rfCleanupUpdate(fs, target);
  return result;
}

}  // namespace lum
