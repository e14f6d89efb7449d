#include "launcher/manifest/validate.h"

#include <deque>
#include <functional>
#include <optional>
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
  unsigned other = 0;  // no branch per byte: the compiler vectorises this
  for (char ch : text) {
    const unsigned c = static_cast<unsigned char>(ch);
    other |= static_cast<unsigned>(c >= 0x80) | static_cast<unsigned>(c - 'A' < 26u);
  }
  return other == 0;
}

// Resource paths seen so far, compared by their lower-case form. Most paths are lower-case
// ASCII already and are kept as views of the manifest's own texts; only the others get a
// lowered copy. One flat open-addressing table: this runs for every resource of a manifest
// that may have more than 100,000.
class PathSet {
 public:
  explicit PathSet(size_t expected) {
    size_t size = 16;
    while (size < expected * 2) size *= 2;
    slots_.assign(size, 0);
    keys_.reserve(expected);
  }

  // False when a path with the same lower-case form was added before.
  bool add(std::string_view path) {
    std::string_view key = path;
    if (!isASCIILowerCase(path)) key = lowered_.emplace_back(unicodeLower(path));
    const size_t hash = std::hash<std::string_view>{}(key);
    const uint64_t tag = static_cast<uint64_t>(hash) >> 32;
    const size_t mask = slots_.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      const uint64_t slot = slots_[at];
      if (slot == 0) {
        keys_.push_back(key);
        slots_[at] = (tag << 32) | keys_.size();
        if (keys_.size() * 2 > slots_.size()) grow();
        return true;
      }
      if ((slot >> 32) == tag && keys_[static_cast<uint32_t>(slot) - 1] == key) return false;
    }
  }

 private:
  void grow() {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(old.size() * 2, 0);
    const size_t mask = slots_.size() - 1;
    for (uint64_t slot : old) {
      if (slot == 0) continue;
      std::string_view key = keys_[static_cast<uint32_t>(slot) - 1];
      size_t at = std::hash<std::string_view>{}(key) & mask;
      while (slots_[at] != 0) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  // A slot holds the upper half of the key's hash and 1 + the key's position; 0 is free.
  std::vector<uint64_t> slots_;
  std::vector<std::string_view> keys_;
  std::deque<std::string> lowered_;  // a deque never moves what it holds
};

// Archive number -> its Active flag.
using ActiveArchives = std::unordered_map<uint32_t, bool>;

// The archive-set rules that look only at the archive list.
Result<ActiveArchives> checkArchives(const Manifest& manifest) {
  if (manifest.ResourceFormat != 1 || manifest.Archives.empty()) {
    return fail("unsupported RF resource format");
  }
  ActiveArchives active;
  for (const RFArchive& archive : manifest.Archives) {
    if (archive.Number == 0 || active.contains(archive.Number) || !rfSafe(archive.Folder) ||
        archive.Folder.find('/') != std::string::npos || archive.Size < kMinRFArchiveSize ||
        !rfSHA(archive.SHA256)) {
      return fail("invalid RF archive descriptor");
    }
    active.emplace(archive.Number, archive.Active);
  }
  return active;
}

bool inActiveArchive(const ManifestFile& resource, const ActiveArchives& active) {
  auto it = active.find(resource.Archive);
  return it != active.end() && it->second && rfSafe(resource.Physical);
}

// The rules between the archive set and the resources: launcher, format, version, exe.
Result<void> checkHead(const Manifest& manifest) {
  if (manifest.Launcher) LUM_TRY(validateLauncher(*manifest.Launcher));
  if (manifest.Format != 1) {
    return std::unexpected(errorf("nicht unterstütztes Manifest-Format {}", manifest.Format));
  }
  if (trimSpace(manifest.GameVersion).empty()) return fail("gameVersion fehlt");
  const ManifestFile& exe = manifest.EXE;
  LUM_TRY(validateRemotePath(exe.Remote), "exe.file: {}");
  if (exe.Size < 1) return fail("exe.size ist ungültig");
  LUM_TRY(checkHash(exe.SHA256), "exe.sha256: {}");
  return ok();
}

// The rules of resource `index`, in their order; `paths` holds the earlier resources'.
Result<void> checkResource(const ManifestFile& resource, size_t index, PathSet& paths) {
  LUM_TRY(validateLogicalPath(resource.Path), "resources[{}].path: {}", index);
  if (!paths.add(resource.Path)) {
    return std::unexpected(errorf("doppelter Resource-Pfad: {}", resource.Path));
  }
  LUM_TRY(validateRemotePath(resource.Remote), "resources[{}].file: {}", index);
  if (resource.Size < 0) return std::unexpected(errorf("resources[{}].size ist ungültig", index));
  LUM_TRY(checkHash(resource.SHA256), "resources[{}].sha256: {}", index);
  return ok();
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
  LUM_ASSIGN_OR_RETURN(const ActiveArchives active, checkArchives(manifest));
  for (const ManifestFile& resource : manifest.Resources) {
    if (!inActiveArchive(resource, active)) return fail("resource references missing RF archive");
  }
  return ok();
}

Result<void> validateManifest(const Manifest& manifest) {
  if (manifest.ResourceFormat != 0 && manifest.Archives.empty()) {
    return fail("RF manifest has no archive descriptors");
  }
  const bool archiveSet = !manifest.Archives.empty();
  ActiveArchives active;
  if (archiveSet) {
    LUM_ASSIGN_OR_RETURN(active, checkArchives(manifest));
  }
  const Result<void> head = checkHead(manifest);
  if (!head && !archiveSet) return head;

  // One pass over the resources for the archive-set rule and the resource rules, so that
  // each resource's texts are read once; the errors still come in the order of the rules:
  // the archive-set rule first (it concerns every resource), then the head, then the
  // first resource that breaks a resource rule.
  std::optional<Error> resourceError;
  bool checkResources = head.has_value();
  PathSet paths(checkResources ? manifest.Resources.size() : 0);
  for (size_t i = 0; i < manifest.Resources.size(); ++i) {
    const ManifestFile& resource = manifest.Resources[i];
    if (archiveSet && !inActiveArchive(resource, active)) {
      return fail("resource references missing RF archive");
    }
    if (!checkResources) continue;
    if (Result<void> r = checkResource(resource, i, paths); !r) {
      resourceError = r.error();
      checkResources = false;
      if (!archiveSet) break;
    }
  }
  if (!head) return head;
  if (resourceError) return std::unexpected(*resourceError);
  // Every user of the manifest adds the sizes up (progress, download totals): a total
  // beyond 64 bits would overflow there.
  int64_t total = manifest.EXE.Size;
  for (const ManifestFile& resource : manifest.Resources) {
    if (__builtin_add_overflow(total, resource.Size, &total)) {
      return fail("resources: Gesamtgröße ist ungültig");
    }
  }
  return ok();
}

}  // namespace lum
