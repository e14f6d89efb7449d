#include "launcher/app/launcher_gate.h"

#include <optional>

#include <fmt/format.h>

#include "launcher/archive/verify.h"
#include "launcher/base/installation_files.h"
#include "launcher/base/path.h"
#include "launcher/base/settings.h"
#include "launcher/manifest/rules.h"
#include "launcher/manifest/validate.h"
#include "launcher/rf/catalog.h"
#include "launcher/rf/guard.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/work_context.h"

namespace lum {

namespace {

std::optional<FileHash> hashOf(platform::FileSystem& fs, const std::string& path) {
  Result<FileHash> hash = hashFile(fs, path);
  if (!hash) return std::nullopt;
  return *hash;
}

bool fileMatches(platform::FileSystem& fs, const std::string& path, std::string_view sha256,
                 int64_t size) {
  std::optional<FileHash> hash = hashOf(fs, path);
  return hash && sameContent(*hash, sha256, size);
}

bool launcherCurrent(const UpdateServices& services, const LauncherRelease& release) {
  Result<std::string> program = services.LauncherProgram();
  if (!program) return false;
  return fileMatches(*services.Files, *program, release.SHA256, release.Size);
}

// Every active archive of the set as the manifest describes it, and the catalog the
// update would write. Only a cancellation is an error; anything else that does not match
// makes the installation not current.
Result<bool> archiveSetCurrent(const UpdateServices& services, const Manifest& manifest) {
  platform::FileSystem& fs = *services.Files;
  if (!rfManifestMatchesInstallation(fs, services.InstallationFolder, manifest)) return false;
  const Context context = launcherContext();
  for (const RFArchive& archive : manifest.Archives) {
    if (!archive.Active) continue;
    LUM_TRY(context.err());
    if (!fileMatches(fs, joinPath(services.InstallationFolder, Name(archive)), archive.SHA256,
                     archive.Size)) {
      return false;
    }
  }
  // The game finds its resources through the catalog: a release that only drops an
  // archive, or an update undone after a crash, can leave every archive current and the
  // catalog not. The installing check would write it; the automatic one must offer that.
  return rfFileHoldsExactly(fs, joinPath(services.InstallationFolder, kRFCatalogName),
                            rfManifestCatalog(manifest));
}

// The single archive holds exactly the manifest's resources. A BVR2 index carries no
// digests of its own: they are computed from the data first (and trusted only where the
// stored CRC-32 agrees), so that a current archive is recognised as current.
Result<bool> singleArchiveCurrent(const UpdateServices& services, const Manifest& manifest) {
  platform::FileSystem& fs = *services.Files;
  const std::string path = joinPath(services.InstallationFolder, kSingleArchiveName);
  Result<RESIndex> index = readRESIndex(fs, path);
  if (!index || index->Entries.size() != manifest.Resources.size()) return false;
  if (!hydrateBVRHashes(fs, path, &*index, manifest)) return false;
  // The whole archive may have been read: a cancellation meanwhile ends the check.
  LUM_TRY(launcherContext().err());
  for (const ManifestFile& resource : manifest.Resources) {
    auto it = index->Entries.find(resource.Path);
    if (it == index->Entries.end()) return false;
    const RESEntry& entry = it->second;
    Result<Digest32> want = decodeHash32(resource.SHA256);
    if (entry.Size != resource.Size || !entry.HasSHA256 || !want || entry.SHA256 != *want) {
      return false;
    }
  }
  return true;
}

Result<bool> installationCurrent(const UpdateServices& services, const Manifest& manifest) {
  if (!fileMatches(*services.Files, joinPath(services.InstallationFolder, kGameProgramName),
                   manifest.EXE.SHA256, manifest.EXE.Size)) {
    return false;
  }
  if (!manifest.Archives.empty()) return archiveSetCurrent(services, manifest);
  return singleArchiveCurrent(services, manifest);
}

}  // namespace

Result<bool> launcherGate(const UpdateServices& services, const Manifest& manifest) {
  setLastManifest(manifest);
  const bool install = installRequested();

  if (manifest.Launcher) {
    const LauncherRelease& release = *manifest.Launcher;
    LUM_TRY(validateLauncher(release));
    if (services.LauncherProgram && !launcherCurrent(services, release)) {
      updateState([&](UIState& s) {
        s.Running = false;
        s.LauncherUpdate = true;
        s.Status = fmt::format("LUM.exe: {} -> {}", launcherVersion(), release.Version);
        s.Detail = "Zuerst den Launcher aktualisieren. Offline spielen bleibt möglich.";
        s.ServerVersion = manifest.GameVersion;
      });
      return false;
    }
  }

  if (install) return true;

  LUM_ASSIGN_OR_RETURN(const bool current, installationCurrent(services, manifest));
  updateState([&](UIState& s) {
    s.Running = false;
    s.Online = true;
    s.ServerVersion = manifest.GameVersion;
    s.Ready = current;
    s.GameUpdate = !current;
    if (current) {
      s.Status = "Spielbereit";
      s.Detail = "Lumenfall ist aktuell.";
      s.LocalVersion = manifest.GameVersion;
    } else {
      s.Status = "Spielupdate verfügbar: " + manifest.GameVersion;
      s.Detail = "UPDATE lädt und installiert. Offline spielen installiert nichts.";
    }
  });
  return false;
}

}  // namespace lum
