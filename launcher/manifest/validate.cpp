#include "launcher/manifest/validate.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// How many resources ahead of the one being checked their texts are fetched from memory:
// enough to cover the time a fetch from memory takes.
constexpr size_t kFetchAhead = 8;

// Asks for the texts of `resource` to be brought into the cache.
void prefetchTexts(const ManifestFile& resource) {
  __builtin_prefetch(resource.Physical.data());
  __builtin_prefetch(resource.Path.data());
  __builtin_prefetch(resource.Remote.data());
  __builtin_prefetch(resource.SHA256.data());
}

// The position of the first resource whose path, lower-cased, equals an earlier
// resource's; the number of resources when there is none. Most paths are lower-case ASCII
// already and are compared as they are; only the others get a lowered copy.
//
// This runs for every resource of a manifest that may have more than 100,000, whose texts
// and whose table of paths seen are far larger than a core's cache: each text and each
// slot is fetched from memory well before it is looked at.
size_t firstRepeatedPath(const std::vector<ManifestFile>& resources) {
  const size_t n = resources.size();
  std::vector<std::string_view> keys(n);
  std::vector<uint64_t> hashes(n);
  std::deque<std::string> lowered;  // a deque never moves what it holds
  for (size_t i = 0; i < n; ++i) {
    if (i + kFetchAhead < n) __builtin_prefetch(resources[i + kFetchAhead].Path.data());
    const std::string& path = resources[i].Path;
    keys[i] = isASCIILowerCase(path) ? std::string_view(path)
                                     : std::string_view(lowered.emplace_back(unicodeLower(path)));
    hashes[i] = std::hash<std::string_view>{}(keys[i]);
  }
  // A slot holds the upper half of a key's hash and 1 + the key's position; 0 is free.
  size_t size = 16;
  while (size < n * 2) size *= 2;
  std::vector<uint64_t> slots(size, 0);
  const size_t mask = size - 1;
  for (size_t i = 0; i < n; ++i) {
    if (i + kFetchAhead < n) __builtin_prefetch(&slots[hashes[i + kFetchAhead] & mask]);
    const uint64_t tag = hashes[i] >> 32;
    for (size_t at = hashes[i] & mask;; at = (at + 1) & mask) {
      const uint64_t slot = slots[at];
      if (slot == 0) {
        slots[at] = (tag << 32) | (i + 1);
        break;
      }
      if ((slot >> 32) == tag && keys[static_cast<uint32_t>(slot) - 1] == keys[i]) return i;
    }
  }
  return n;
}

// Each archive's number with its Active flag, sorted by number: looked up once per
// resource, and a search in a short sorted list beats a hash map's pointer chase.
using ActiveArchives = std::vector<std::pair<uint32_t, bool>>;

// The archive-set rules that look only at the archive list.
Result<ActiveArchives> checkArchives(const Manifest& manifest) {
  if (manifest.ResourceFormat != 1 || manifest.Archives.empty()) {
    return fail("unsupported RF resource format");
  }
  ActiveArchives active;
  active.reserve(manifest.Archives.size());
  for (const RFArchive& archive : manifest.Archives) {
    if (archive.Number == 0 || !rfSafe(archive.Folder) ||
        archive.Folder.find('/') != std::string::npos || archive.Size < kMinRFArchiveSize ||
        !rfSHA(archive.SHA256)) {
      return fail("invalid RF archive descriptor");
    }
    active.emplace_back(archive.Number, archive.Active);
  }
  // A repeated number: the same error as any other broken descriptor, so which of the
  // two is found first does not matter.
  std::sort(active.begin(), active.end());
  const auto sameNumber = [](const auto& a, const auto& b) { return a.first == b.first; };
  if (std::adjacent_find(active.begin(), active.end(), sameNumber) != active.end()) {
    return fail("invalid RF archive descriptor");
  }
  return active;
}

bool inActiveArchive(const ManifestFile& resource, const ActiveArchives& active) {
  auto it = std::lower_bound(active.begin(), active.end(), std::pair(resource.Archive, false));
  return it != active.end() && it->first == resource.Archive && it->second &&
         rfSafe(resource.Physical);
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

// The rules of resource `index`, in their order; `repeated` tells whether its path
// repeats an earlier resource's.
Result<void> checkResource(const ManifestFile& resource, size_t index, bool repeated) {
  LUM_TRY(validateLogicalPath(resource.Path), "resources[{}].path: {}", index);
  if (repeated) {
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
  // The first repeated path is found in a pass of its own; it is reported only if every
  // resource before it passes, and only after its own path rule, as in the rules' order.
  const size_t repeated =
      checkResources ? firstRepeatedPath(manifest.Resources) : manifest.Resources.size();
  for (size_t i = 0; i < manifest.Resources.size(); ++i) {
    if (i + kFetchAhead < manifest.Resources.size()) prefetchTexts(manifest.Resources[i + kFetchAhead]);
    const ManifestFile& resource = manifest.Resources[i];
    if (archiveSet && !inActiveArchive(resource, active)) {
      return fail("resource references missing RF archive");
    }
    if (!checkResources) continue;
    if (Result<void> r = checkResource(resource, i, i == repeated); !r) {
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
