#include "launcher/archive/staged.h"

#include <memory>
#include <span>

#include "launcher/archive/res_index.h"
#include "launcher/archive/verify.h"

namespace lum {

bool stagedWithLayout(platform::FileSystem& fs, const std::string& path, const BVRLayout& layout) {
  Result<std::unique_ptr<platform::File>> file = fs.open(path, platform::OpenMode::Read);
  if (!file) return false;
  const std::string expected =
      encodeBVR2HeaderAndIndex(layout.Entries, layout.DataOffset, layout.FileSize);
  std::string found(expected.size(), '\0');
  Result<size_t> got = (*file)->readAt(0, std::as_writable_bytes(std::span(found)));
  (void)(*file)->close();  // only read
  if (!got || *got != found.size()) return false;
  for (size_t at : bvr2IndexCRCPositions(layout.Entries)) found.replace(at, 4, expected, at, 4);
  return found == expected;
}

std::optional<uint32_t> verifiedInPlace(platform::File& file, const BVRBuildEntry& entry,
                                        const Digest32& expected) {
  RESEntry there;
  there.Offset = entry.Offset;
  there.Size = entry.Size;
  Result<EntryDigest> digest = hashArchiveEntry(file, there);
  if (!digest || digest->SHA256 != expected) return std::nullopt;
  return digest->CRC32;
}

bool mayResumeStagedArchive(platform::FileSystem& fs, const std::string& path) {
  Result<std::unique_ptr<platform::File>> file = fs.open(path, platform::OpenMode::Read);
  if (!file) return false;
  std::string magic(kBVR2Magic.size(), '\0');
  Result<size_t> got = (*file)->readAt(0, std::as_writable_bytes(std::span(magic)));
  (void)(*file)->close();  // only read
  return got && *got == magic.size() && magic == kBVR2Magic;
}

}  // namespace lum
