#include "launcher/archive/staged.h"

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include "launcher/base/hash.h"

#include "launcher/archive/res_index.h"
#include "launcher/archive/verify.h"

namespace lum {

namespace {

// A file of the work folder's own: no other name reaches it.
bool ownFile(platform::File& file) {
  Result<uint64_t> links = file.linkCount();
  return links && *links == 1;
}

bool holdsLayout(platform::File& file, const BVRLayout& layout) {
  const std::string expected =
      encodeBVR2HeaderAndIndex(layout.Entries, layout.DataOffset, layout.FileSize);
  std::string found(expected.size(), '\0');
  Result<size_t> got = file.readAt(0, std::as_writable_bytes(std::span(found)));
  if (!got || *got != found.size()) return false;
  for (size_t at : bvr2IndexCRCPositions(layout.Entries)) found.replace(at, 4, expected, at, 4);
  return found == expected;
}

}  // namespace

Result<StagedArchive> openStagedArchive(platform::FileSystem& fs, const std::string& path,
                                        const BVRLayout& layout, uint32_t permissions) {
  if (Result<std::unique_ptr<platform::File>> kept = fs.open(path, platform::OpenMode::ReadWrite)) {
    // The checks look at the file that was opened, not at what the name means later.
    if (ownFile(**kept) && holdsLayout(**kept, layout)) return StagedArchive{std::move(*kept), true};
    (void)(*kept)->close();  // nothing written
  }
  // Emptying what stands there in place would empty the file behind a second name too;
  // the name goes instead, and a new file takes it (which fails should anything take it
  // first, rather than write where it should not).
  LUM_TRY(fs.removeAll(path));
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> created,
                       fs.open(path, platform::OpenMode::CreateExclusive, permissions));
  return StagedArchive{std::move(created), false};
}

InPlace inspectInPlace(platform::File& file, const BVRBuildEntry& entry, const Digest32& expected) {
  InPlace out;
  if (entry.Offset < 0 || entry.Size <= 0) {
    if (entry.Size == 0 && entry.Offset >= 0 && sha256Of({}) == expected) out.CRC32 = 0;
    return out;
  }
  std::vector<std::byte> buffer(kEntryBufferSize);
  Sha256 sha;
  uint32_t crc = 0;
  int64_t done = 0;
  // The first block (counted from the resource's start) that holds only zeros, or where
  // the file ends; the size when there is none.
  int64_t firstZero = entry.Size;
  bool readable = true;
  while (done < entry.Size) {
    const size_t want = static_cast<size_t>(
        std::min<int64_t>(entry.Size - done, static_cast<int64_t>(buffer.size())));
    Result<size_t> got =
        file.readAt(static_cast<uint64_t>(entry.Offset + done), std::span(buffer.data(), want));
    const size_t have = got ? *got : 0;
    const std::span<const std::byte> data(buffer.data(), have);
    sha.update(data);
    crc = crc32Update(crc, data);
    if (firstZero == entry.Size) {
      // `done` is a multiple of the block size here (the buffer is one), so the blocks of
      // this piece start at block boundaries of the resource.
      for (size_t at = 0; at < have; at += kInPlaceBlock) {
        const size_t n = std::min<size_t>(kInPlaceBlock, have - at);
        const std::span<const std::byte> block = data.subspan(at, n);
        if (std::ranges::all_of(block, [](std::byte b) { return b == std::byte{0}; })) {
          firstZero = done + static_cast<int64_t>(at);
          break;
        }
      }
    }
    if (!got || have < want) {
      if (firstZero == entry.Size) {
        firstZero = done + static_cast<int64_t>(have) / kInPlaceBlock * kInPlaceBlock;
      }
      readable = false;
      break;
    }
    done += static_cast<int64_t>(have);
  }
  if (readable && sha.finish() == expected) {
    out.CRC32 = crc;
    return out;
  }
  if (firstZero < entry.Size) out.Started = std::max<int64_t>(0, firstZero - kInPlaceBlock);
  return out;
}

StagedFlushes::StagedFlushes(int64_t fileSize)
    : every_(std::max<int64_t>(8 << 20, fileSize / 16)) {}

Result<void> StagedFlushes::completedTo(platform::File& file, int64_t end) {
  if (end - flushedTo_ < every_) return ok();
  LUM_TRY(file.sync());
  flushedTo_ = end;
  return ok();
}

bool mayResumeStagedArchive(platform::FileSystem& fs, const std::string& path) {
  Result<std::unique_ptr<platform::File>> file = fs.open(path, platform::OpenMode::Read);
  if (!file) return false;
  std::string magic(kBVR2Magic.size(), '\0');
  Result<size_t> got = (*file)->readAt(0, std::as_writable_bytes(std::span(magic)));
  const bool own = ownFile(**file);
  (void)(*file)->close();  // only read
  return own && got && *got == magic.size() && magic == kBVR2Magic;
}

KeepForResume resumableStagedArchives(platform::FileSystem& fs, bool singleArchive, bool set) {
  KeepForResume keep;
  keep.SingleArchive = singleArchive;
  keep.Set = set;
  keep.MayResume = [&fs](const std::string& path) { return mayResumeStagedArchive(fs, path); };
  return keep;
}

}  // namespace lum
