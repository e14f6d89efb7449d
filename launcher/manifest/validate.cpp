#include "launcher/manifest/validate.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/text.h"
#include "launcher/manifest/base_url.h"
#include "launcher/manifest/rules.h"

namespace lum {
namespace {

// The largest launcher executable a manifest may announce.
constexpr int64_t kMaxLauncherSize = 256 * 1024 * 1024;

// A BVR2 archive with no entries; no archive of a set can be smaller.
constexpr int64_t kMinRFArchiveSize = 44;

std::unexpected<Error> fail(const char* text) { return std::unexpected(Error(text)); }

bool isASCII(std::string_view text) {
  unsigned high = 0;  // no branch per byte: the compiler vectorises this
  for (char ch : text) high |= static_cast<unsigned char>(ch) >> 7;
  return high == 0;
}

// The comparison of paths ignores case, with full Unicode lower-casing; nearly every path is
// ASCII, and is compared without a lowered copy.
bool samePathIgnoringCase(std::string_view a, std::string_view b) {
  if (isASCII(a) && isASCII(b)) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
  }
  return unicodeLower(a) == unicodeLower(b);
}

// Eight bytes with the ASCII capitals among them lowered; other bytes, 0x80 and above
// among them, as they are.
uint64_t lowerASCIIWord(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  const uint64_t low7 = w & ~kHighs;
  const uint64_t atLeastA = low7 + kOnes * (0x80 - 'A');     // high bit: byte >= 'A'
  const uint64_t beyondZ = low7 + kOnes * (0x80 - 'Z' - 1);  // high bit: byte > 'Z'
  const uint64_t capital = atLeastA & ~beyondZ & ~w & kHighs;
  return w | (capital >> 2);  // 0x80 >> 2 is the bit that lowers a capital
}

// A hash of `text` with its ASCII capitals lowered, eight bytes at a time in two chains of
// multiplications side by side; `ascii` tells whether the text is ASCII.
uint64_t lowerASCIIHash(std::string_view text, bool& ascii) {
  const auto word = [&](size_t at) {
    uint64_t w;
    std::memcpy(&w, text.data() + at, 8);
    return w;
  };
  const size_t n = text.size();
  uint64_t even = n;
  uint64_t odd = 0x9E3779B97F4A7C15ull;
  uint64_t all = 0;
  const auto add = [&](uint64_t& chain, uint64_t w, uint64_t factor) {
    all |= w;
    chain = (chain ^ lowerASCIIWord(w)) * factor;
  };
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    add(even, word(i), 0x9E3779B97F4A7C15ull);
    add(odd, word(i + 8), 0xC2B2AE3D27D4EB4Full);
  }
  if (i + 8 <= n) {
    add(even, word(i), 0x9E3779B97F4A7C15ull);
    i += 8;
  }
  if (i < n) {
    // The last eight bytes, some of them hashed before; a text shorter than that byte by byte.
    uint64_t w = 0;
    if (n >= 8) {
      w = word(n - 8);
    } else {
      for (size_t k = 0; k < n; ++k) w |= uint64_t{static_cast<unsigned char>(text[k])} << (8 * k);
    }
    add(odd, w, 0xC2B2AE3D27D4EB4Full);
  }
  ascii = (all & 0x8080808080808080ull) == 0;
  uint64_t h = even ^ ((odd << 32) | (odd >> 32));
  h = (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 32);
}

// A hash of the path lower-cased as samePathIgnoringCase compares paths: paths that compare
// equal hash alike. An ASCII path, nearly every one, needs no lowered copy.
uint64_t loweredPathHash(std::string_view path) {
  bool ascii = false;
  const uint64_t hash = lowerASCIIHash(path, ascii);
  return ascii ? hash : lowerASCIIHash(unicodeLower(path), ascii);
}

// The paths of the resources checked so far, lower-cased, as a table of their hashes: a
// slot holds the upper half of a path's hash and 1 + its resource's position; 0 is free.
class SeenPaths {
 public:
  SeenPaths(const std::vector<ManifestFile>& resources) : resources_(resources) {
    size_t size = 16;
    while (size < resources.size() * 2) size *= 2;
    slots_.assign(size, 0);
    mask_ = size - 1;
  }

  // Asks for the slot of a path with `hash` to be brought into the cache.
  void prefetch(uint64_t hash) const { __builtin_prefetch(&slots_[hash & mask_]); }

  // Adds the path of resource `index`, whose hash is `hash`; false when the path of an
  // earlier resource added is the same.
  bool add(size_t index, uint64_t hash) {
    const uint64_t tag = hash >> 32;
    for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
      const uint64_t slot = slots_[at];
      if (slot == 0) {
        slots_[at] = (tag << 32) | (index + 1);
        return true;
      }
      if ((slot >> 32) == tag &&
          samePathIgnoringCase(resources_[static_cast<uint32_t>(slot) - 1].Path, resources_[index].Path)) {
        return false;
      }
    }
  }

 private:
  const std::vector<ManifestFile>& resources_;
  std::vector<uint64_t> slots_;
  size_t mask_ = 0;
};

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

// How many resources ahead of the one being checked the path of one is hashed and its slot
// fetched, and twice as far ahead the texts of one: enough to cover the time a fetch from
// memory takes. A manifest may have more than 100,000 resources, whose texts and whose
// table of paths are far larger than a core's cache.
constexpr size_t kFetchAhead = 8;

// Asks for the texts of `resource` to be brought into the cache.
void prefetchTexts(const ManifestFile& resource) {
  __builtin_prefetch(resource.Physical.data());
  __builtin_prefetch(resource.Path.data());
  __builtin_prefetch(resource.Remote.data());
  __builtin_prefetch(resource.SHA256.data());
}

// The rules of resource `index`, in their order; its path joins `seen` once it passed its
// own rule. `pathHash` is loweredPathHash of its path.
Result<void> checkResource(const ManifestFile& resource, size_t index, uint64_t pathHash,
                           SeenPaths& seen) {
  LUM_TRY(validateLogicalPath(resource.Path), "resources[{}].path: {}", index);
  if (!seen.add(index, pathHash)) {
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
    if (!inActiveArchive(resource, active)) {
      return fail("resource references missing RF archive");
    }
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
  const std::vector<ManifestFile>& resources = manifest.Resources;
  const size_t n = resources.size();
  std::optional<Error> resourceError;
  std::optional<SeenPaths> seen;
  if (head) seen.emplace(resources);
  // The hashes of the paths from the one being checked on, by position modulo the ring.
  uint64_t hashes[2 * kFetchAhead];
  const auto hashAhead = [&](size_t index) {
    if (index >= n) return;
    hashes[index % std::size(hashes)] = loweredPathHash(resources[index].Path);
    seen->prefetch(hashes[index % std::size(hashes)]);
  };
  if (seen) {
    for (size_t i = 0; i < kFetchAhead; ++i) hashAhead(i);
  }
  // Every user of the manifest adds the sizes up (progress, download totals): a total
  // beyond 64 bits would overflow there.
  int64_t total = manifest.EXE.Size;
  bool totalOverflows = false;
  for (size_t i = 0; i < n; ++i) {
    if (i + 2 * kFetchAhead < n) prefetchTexts(resources[i + 2 * kFetchAhead]);
    const ManifestFile& resource = resources[i];
    if (archiveSet && !inActiveArchive(resource, active)) {
      return fail("resource references missing RF archive");
    }
    if (!seen) continue;
    if (Result<void> r = checkResource(resource, i, hashes[i % std::size(hashes)], *seen); !r) {
      resourceError = r.error();
      seen.reset();
      if (!archiveSet) break;
      continue;
    }
    hashAhead(i + kFetchAhead);
    totalOverflows |= __builtin_add_overflow(total, resource.Size, &total);
  }
  if (!head) return head;
  if (resourceError) return std::unexpected(*resourceError);
  if (totalOverflows) return fail("resources: Gesamtgröße ist ungültig");
  // A launcher that knows mirrors refuses a release with a broken one, like any other
  // broken member, rather than quietly serving from fewer hosts than published: so
  // `lum validate-manifest` and `lum publish` show the fault before a release goes out.
  for (size_t i = 0; i < manifest.Mirrors.size(); ++i) {
    LUM_TRY(validateBaseURL(manifest.Mirrors[i]), "mirrors[{}]: {}", i);
  }
  return ok();
}

}  // namespace lum
