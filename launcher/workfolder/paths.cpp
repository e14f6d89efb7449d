/*
 * Builds and checks paths below the installation folder and moves or writes files. rfCheckedJoin
 * and rfMakeUpdateDirectory walk a path one component at a time with statNoFollow, so a link is
 * seen as a link and not as what it points to. The join demands that every component exists, so a
 * work folder must be made before a path to it can be joined. rfInstallTarget judges a name as
 * text alone and does not touch the disk.
 */
#include "launcher/workfolder/paths.h"

#include <array>
#include <cstdint>

#include "launcher/base/installation_files.h"
#include "launcher/base/path.h"
#include "launcher/manifest/rules.h"

namespace lum {

namespace {

bool isRealDirectory(const platform::FileStatus& status) {
  return status.Type == platform::FileType::Directory;
}

// A decimal number of 32 bits without sign: digits only.
bool parseArchiveNumber(std::string_view text, uint32_t& value) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps v far below the 64-bit limit, however long the text is;
    // 4294967295 passes and 4294967296 is refused. `value` is written only on success.
    if (v > UINT32_MAX) return false;
  }
  value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

Result<std::string> rfCheckedJoin(platform::FileSystem& fs, std::string_view root,
                                  std::string_view relative) {
  LUM_ASSIGN_OR_RETURN(platform::FileStatus rootStatus, fs.statNoFollow(std::string(root)));
  if (!isRealDirectory(rootStatus)) return std::unexpected(Error("unsafe RF root"));
  if (!rfSafe(relative)) return std::unexpected(Error("unsafe RF path"));

  std::string path(root);
  size_t start = 0;
  while (start < relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    // rfSafe allows one trailing "/", which names the same folder.
    std::string_view component = relative.substr(start, slash - start);
    start = slash + 1;
    if (component.empty()) continue;
    path = joinPath(path, component);
    LUM_ASSIGN_OR_RETURN(platform::FileStatus status, fs.statNoFollow(path));
    // Only links are refused here; the last component may be a file or a folder.
    if (status.Type == platform::FileType::Symlink) {
      return std::unexpected(Error("RF links forbidden"));
    }
  }
  return path;
}

Result<void> rfMakeUpdateDirectory(platform::FileSystem& fs, std::string_view installation,
                                   std::string_view subfolder) {
  std::string path(installation);
  std::array<std::string_view, 2> components = {kUpdateFolderName, subfolder};
  for (std::string_view component : components) {
    if (component.empty()) break;
    path = joinPath(path, component);
    Result<void> made = fs.makeDirectory(path, 0700);
    if (!made && !isAlreadyExists(made.error())) return made;
    // A new folder's name is on the disk only once the folder holding it is flushed;
    // before that a power loss takes the folder with everything later moved into it,
    // such as the backups of the files an activation replaced.
    if (made) LUM_TRY(fs.syncDirectory(parentPath(path)));
    // An entry that already existed may be a file or a link, so its type is checked in either
    // case. This happens before the next component is made, so `subfolder` is not created through
    // a link standing at "Update.tmp".
    LUM_ASSIGN_OR_RETURN(platform::FileStatus status, fs.statNoFollow(path));
    if (!isRealDirectory(status)) {
      return std::unexpected(errorf("unsafe update directory: {}", path));
    }
  }
  return ok();
}

bool rfInstallTarget(std::string_view name) {
  static constexpr std::string_view kExact[] = {
      kRFCatalogName,    kGameProgramName,  "Atelier.exe",       "Packer.exe",
      "PatchClient.exe", "ReleaseDesk.exe", "RES-DATA/.catalog",
  };
  for (std::string_view exact : kExact) {
    if (name == exact) return true;
  }
  if (!name.starts_with(kRFArchivePrefix)) return false;
  uint32_t number = 0;
  // The parse must come first, as it sets `number`. "Lumenfall.RF12" passes; "Lumenfall.RF0" and a
  // bare "Lumenfall.RF" do not.
  return parseArchiveNumber(name.substr(kRFArchivePrefix.size()), number) && number != 0;
}

Result<void> rfMoveFile(platform::FileSystem& fs, const std::string& from,
                        const std::string& to) {
  return fs.moveReplace(from, to);
}

Result<void> atomicReplace(platform::FileSystem& fs, const std::string& source,
                           const std::string& target) {
  LUM_TRY(fs.statNoFollow(source));
  Result<platform::FileStatus> existing = fs.statNoFollow(target);
  // A status error other than not-found does not end the call: moveReplace is tried and its result
  // returned.
  if (!existing && isNotFound(existing.error())) return fs.moveNoReplace(source, target);
  return fs.moveReplace(source, target);
}

Result<void> rfWriteSync(platform::FileSystem& fs, const std::string& path,
                         std::span<const std::byte> data) {
  return platform::writeFileDurably(fs, path, data, 0600);
}

}  // namespace lum
