/*
 * Turns down a manifest without archives when the installation already has a catalog entry; a
 * manifest that lists archives passes before the disk is looked at.
 */
#include "launcher/rf/guard.h"

#include "launcher/base/path.h"
#include "launcher/rf/catalog.h"

namespace lum {

Result<void> rfManifestMatchesInstallation(platform::FileSystem& fs,
                                           std::string_view installation,
                                           const Manifest& manifest) {
  if (!manifest.Archives.empty()) return ok();
  // Links are not followed, so even a dangling link of that name counts.
  Result<platform::FileStatus> catalog =
      fs.statNoFollow(joinPath(installation, kRFCatalogName));
  if (catalog) {
    return std::unexpected(Error(
        "Servermanifest enthaelt keinen RF-Satz; automatische Rueckstufung wird verweigert"));
  }
  if (!isNotFound(catalog.error())) return std::unexpected(catalog.error());
  return ok();
}

}  // namespace lum
