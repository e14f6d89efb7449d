/*
 * Judges from the manifest entry and the base's size alone which cheaper ways can be tried. No
 * base bytes are read here, so a patch accepted by size can still drop out in downloadCheaper.
 */
#include "launcher/manifest/rules.h"
#include "launcher/net/sources.h"

namespace lum {
namespace {

bool complete(const FileSource& s) {
  return validateRemotePath(s.Remote).has_value() && s.Size >= 1 && normalizeHash(s.SHA256).has_value();
}

}  // namespace

bool usablePatch(const ManifestFile& entry, const PatchBase* base) {
  if (base == nullptr || !entry.Sources) return false;
  const FileSource& p = entry.Sources->Patch;
  // The sign is tested before the cast, since -1 would turn into a huge unsigned size.
  return complete(p) && normalizeHash(p.BaseSHA256).has_value() && p.BaseSize >= 0 &&
         static_cast<uint64_t>(p.BaseSize) == base->Size;
}

bool usableCompressed(const ManifestFile& entry) {
  return entry.Sources && complete(entry.Sources->Compressed);
}

bool hasCheaperWay(const ManifestFile& entry, const PatchBase* base) {
  return usablePatch(entry, base) || usableCompressed(entry);
}

int64_t expectedWaySize(const ManifestFile& entry, const PatchBase* base) {
  if (usablePatch(entry, base)) return entry.Sources->Patch.Size;
  if (usableCompressed(entry)) return entry.Sources->Compressed.Size;
  return entry.Size;
}

}  // namespace lum
