// The local set installation ("LUM.exe --install-local SOURCE TARGET"): installs the
// archive set built in one installation folder into another, without a server.
//
// Copies the active archives of the source's catalog, the source's game program, those of
// the other programs of an installation that the source has, and the catalog itself into
// the target's "Update.tmp/local", verifies every copy, and installs them with the same
// transaction as an online update. Files already identical in the target are left alone;
// the target changes only inside that transaction. Touches neither the status model nor
// the window.
//
// Runs on the main thread of a process started only for it. Errors:
//   "source and target installation are identical" (the same folder, ignoring case),
//   "local source archive invalid: <name>" (an active archive missing, unreadable, or not
//     of the catalog's size and SHA-256),
//   "local staged copy mismatch: <name>" (a staged copy differs from its source),
// and the errors of the catalog, the folders, the transaction and the file system
// unchanged (a missing "Lumenfall.exe" in the source among them).
#pragma once

#include <string>
#include <string_view>

#include "errors/result.h"
#include "platform/files.h"

namespace lum {

// The absolute, lexically clean form of `folder` ("a/./b/../c" below the working folder
// for a relative one): the one spelling under which paths of an installation are compared
// and confined.
Result<std::string> absoluteFolder(std::string_view folder);

// Relative folder names are taken from the working folder of the process. The source is
// only read, through `sourceFs` (which may follow the links of a user's own folder); the
// target is read and written through `fs` alone.
Result<void> rfInstallLocalSet(platform::FileSystem& sourceFs, platform::FileSystem& fs,
                               const std::string& source, const std::string& target);

}  // namespace lum
