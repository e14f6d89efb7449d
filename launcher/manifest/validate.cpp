#include "launcher/manifest/validate.h"

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "launcher/base/text.h"
#include "launcher/manifest/rules.h"

namespace lum {
namespace {

// The largest launcher executable a manifest may announce.
constexpr int64_t kMaxLauncherSize = 256 * 1024 * 1024;

// A BVR2 archive with no entries; no archive of a set can be smaller.
constexpr int64_t kMinRFArchiveSize = 44;

std::unexpected<Error> fail(const char* text) { return std::unexpected(Error(text)); }

bool isASCIILowerCase(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

// Resource paths seen so far, compared by their lower-case form. Most paths are already
// lower-case ASCII and are looked up as they are; only the others get a lowered copy.
class PathSet {
 public:
  explicit PathSet(size_t expected) { seen_.reserve(expected); }

  // False when a path with the same lower-case form was added before.
  bool add(std::string_view path) {
    if (isASCIILowerCase(path)) return seen_.insert(path).second;
    lowered_.push_back(unicodeLower(path));
    return seen_.insert(lowered_.back()).second;
  }

 private:
  std::deque<std::string> lowered_;  // a deque never moves what it holds
  std::unordered_set<std::string_view> seen_;
};

}  // namespace

Result<void> validateLauncher(const LauncherRelease& release) {
  if (release.Version.empty() || release.Size < 1 || release.Size > kMaxLauncherSize) {
    return fail("Ungültige Launcher-Metadaten");
  }
  LUM_TRY(validateRemotePath(release.Remote));
  LUM_TRY(normalizeHash(release.SHA256));
  return ok();
}

Result<void> validateRFManifest(const Manifest& manifest) {
  if (manifest.ResourceFormat != 1 || manifest.Archives.empty()) {
    return fail("unsupported RF resource format");
  }
  std::unordered_map<uint32_t, bool> active;  // archive number -> its Active flag
  for (const RFArchive& archive : manifest.Archives) {
    if (archive.Number == 0 || active.contains(archive.Number) || !rfSafe(archive.Folder) ||
        archive.Folder.find('/') != std::string::npos || archive.Size < kMinRFArchiveSize ||
        !rfSHA(archive.SHA256)) {
      return fail("invalid RF archive descriptor");
    }
    active.emplace(archive.Number, archive.Active);
  }
  for (const ManifestFile& resource : manifest.Resources) {
    auto it = active.find(resource.Archive);
    if (it == active.end() || !it->second || !rfSafe(resource.Physical)) {
      return fail("resource references missing RF archive");
    }
  }
  return ok();
}

Result<void> validateManifest(const Manifest& manifest) {
  if (manifest.ResourceFormat != 0 && manifest.Archives.empty()) {
    return fail("RF manifest has no archive descriptors");
  }
  if (!manifest.Archives.empty()) LUM_TRY(validateRFManifest(manifest));
  if (manifest.Launcher) LUM_TRY(validateLauncher(*manifest.Launcher));
  if (manifest.Format != 1) {
    return std::unexpected(errorf("nicht unterstütztes Manifest-Format {}", manifest.Format));
  }
  if (trimSpace(manifest.GameVersion).empty()) return fail("gameVersion fehlt");

  const ManifestFile& exe = manifest.EXE;
  if (Result<void> r = validateRemotePath(exe.Remote); !r) {
    return std::unexpected(wrap("exe.file: {}", r.error()));
  }
  if (exe.Size < 1) return fail("exe.size ist ungültig");
  if (Result<std::string> r = normalizeHash(exe.SHA256); !r) {
    return std::unexpected(wrap("exe.sha256: {}", r.error()));
  }

  PathSet paths(manifest.Resources.size());
  for (size_t i = 0; i < manifest.Resources.size(); ++i) {
    const ManifestFile& resource = manifest.Resources[i];
    if (Result<void> r = validateLogicalPath(resource.Path); !r) {
      return std::unexpected(wrap("resources[{}].path: {}", i, r.error()));
    }
    if (!paths.add(resource.Path)) {
      return std::unexpected(errorf("doppelter Resource-Pfad: {}", resource.Path));
    }
    if (Result<void> r = validateRemotePath(resource.Remote); !r) {
      return std::unexpected(wrap("resources[{}].file: {}", i, r.error()));
    }
    if (resource.Size < 0) return std::unexpected(errorf("resources[{}].size ist ungültig", i));
    if (Result<std::string> r = normalizeHash(resource.SHA256); !r) {
      return std::unexpected(wrap("resources[{}].sha256: {}", i, r.error()));
    }
  }
  return ok();
}

}  // namespace lum
