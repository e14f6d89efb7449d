#include "launcher/manifest/validate.h"

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// The position of the first resource whose lower-cased path equals the lower-cased path
// of an earlier resource; npos when there is none. Most paths are lower-case ASCII already
// and are compared as they are; only the others get a lowered copy. One flat hash table,
// probed a few resources ahead so that its cache misses overlap: this runs for every
// resource of a manifest that may have more than 100,000.
size_t firstRepeatedPath(const std::vector<ManifestFile>& resources) {
  const size_t count = resources.size();
  std::deque<std::string> lowered;  // a deque never moves what it holds
  std::vector<std::string_view> keys(count);
  std::vector<uint64_t> hashes(count);
  for (size_t i = 0; i < count; ++i) {
    const std::string& path = resources[i].Path;
    keys[i] = isASCIILowerCase(path) ? std::string_view(path)
                                     : std::string_view(lowered.emplace_back(unicodeLower(path)));
    hashes[i] = std::hash<std::string_view>{}(keys[i]);
  }

  // A slot holds the upper half of the hash and 1 + the resource's position; 0 is free.
  size_t size = 16;
  while (size < count * 2) size *= 2;
  const size_t mask = size - 1;
  std::vector<uint64_t> slots(size, 0);
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) __builtin_prefetch(&slots[hashes[i + kAhead] & mask]);
    const uint64_t tag = hashes[i] >> 32;
    for (size_t at = hashes[i] & mask;; at = (at + 1) & mask) {
      const uint64_t slot = slots[at];
      if (slot == 0) {
        slots[at] = (tag << 32) | (i + 1);
        break;
      }
      const size_t other = static_cast<uint32_t>(slot) - 1;
      if ((slot >> 32) == tag && keys[other] == keys[i]) return i;
    }
  }
  return std::string::npos;
}

}  // namespace

Result<void> validateLauncher(const LauncherRelease& release) {
  if (release.Version.empty() || release.Size < 1 || release.Size > kMaxLauncherSize) {
    return fail("Ungültige Launcher-Metadaten");
  }
  LUM_TRY(validateRemotePath(release.Remote));
  LUM_TRY(checkHash(release.SHA256));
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
  if (Result<void> r = checkHash(exe.SHA256); !r) {
    return std::unexpected(wrap("exe.sha256: {}", r.error()));
  }

  // Every resource before the first repeated path passed all rules when the loop reaches
  // it, so comparing with all earlier resources up front gives the same first error.
  const size_t repeated = firstRepeatedPath(manifest.Resources);
  for (size_t i = 0; i < manifest.Resources.size(); ++i) {
    const ManifestFile& resource = manifest.Resources[i];
    if (Result<void> r = validateLogicalPath(resource.Path); !r) {
      return std::unexpected(wrap("resources[{}].path: {}", i, r.error()));
    }
    if (i == repeated) {
      return std::unexpected(errorf("doppelter Resource-Pfad: {}", resource.Path));
    }
    if (Result<void> r = validateRemotePath(resource.Remote); !r) {
      return std::unexpected(wrap("resources[{}].file: {}", i, r.error()));
    }
    if (resource.Size < 0) return std::unexpected(errorf("resources[{}].size ist ungültig", i));
    if (Result<void> r = checkHash(resource.SHA256); !r) {
      return std::unexpected(wrap("resources[{}].sha256: {}", i, r.error()));
    }
  }
  return ok();
}

}  // namespace lum
