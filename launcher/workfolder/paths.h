// Confined paths below the installation folder, its work folder "Update.tmp", the names
// an activation may install, and the two durable file primitives the activation
// transaction rests on.
//
// Every file the updater writes lies in the installation folder or below "Update.tmp";
// nothing there is reached through a symbolic link. The operations run on the caller's
// thread, take no locks and keep no state. Platform errors are returned unchanged;
// refusals carry the texts below.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "errors/result.h"
#include "launcher/base/installation_files.h"
#include "platform/files.h"

namespace lum {

// The path of `relative` ("/"-separated, checked with rfSafe) below `root`, after proving
// that `root` is a real folder ("unsafe RF root" otherwise) and that every component of
// the path exists and none is a symbolic link ("RF links forbidden"). A missing
// component gives the platform's not-found error.
Result<std::string> rfCheckedJoin(platform::FileSystem& fs, std::string_view root,
                                  std::string_view relative);

// Creates "Update.tmp" in the installation folder and, unless `subfolder` is empty, the
// single folder `subfolder` ("prepared", "transaction", "local", "lum-self") inside it,
// each with permissions 0700 and its name flushed to the disk; existing ones are kept.
// Each must then be a real folder: "unsafe update directory: <path>" otherwise.
Result<void> rfMakeUpdateDirectory(platform::FileSystem& fs, std::string_view installation,
                                   std::string_view subfolder);

// True when `name` (relative to the installation folder, "/"-separated, exact case) is a
// file that an activation transaction may create or replace: an archive
// "Lumenfall.RF<n>" (n an unsigned 32-bit number other than 0), "Lumenfall.RFI", the
// programs of the installation, or "RES-DATA/.catalog".
bool rfInstallTarget(std::string_view name);

// Moves `from` to `to` on the same volume, replacing a file at `to` in one step, and
// returns once the move is on the disk.
Result<void> rfMoveFile(platform::FileSystem& fs, const std::string& from,
                        const std::string& to);

// Makes `source` the file at `target`, replacing a file there; `source` is gone
// afterwards. Fails with the status error of a missing `source`. The single-file
// replace of the self-update's exchange and its migration.
Result<void> atomicReplace(platform::FileSystem& fs, const std::string& source,
                           const std::string& target);

// platform::writeFileDurably of a private file (permissions 0600): the updater's plans,
// markers and staged copies.
Result<void> rfWriteSync(platform::FileSystem& fs, const std::string& path,
                         std::span<const std::byte> data);

}  // namespace lum
