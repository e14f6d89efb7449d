#include "launcher/archive/verify.h"

#include <algorithm>
#include <memory>
#include <span>

#include "launcher/archive/archive_io.h"
#include "launcher/base/hash.h"
#include "launcher/manifest/rules.h"

namespace lum {

namespace {

using Buffer = std::unique_ptr<std::byte[]>;

Buffer entryBuffer() { return std::make_unique_for_overwrite<std::byte[]>(kEntryBufferSize); }

// Readers never produce negative extents; an entry made up elsewhere cannot be read.
Result<void> checkExtent(const RESEntry& entry) {
  if (entry.Offset < 0 || entry.Size < 0) {
    return std::unexpected(Error("invalid archive entry extent"));
  }
  return ok();
}

Result<EntryDigest> hashWith(platform::File& file, const RESEntry& entry, std::byte* buffer) {
  LUM_TRY(checkExtent(entry));
  Sha256 sha;
  uint32_t crc = 0;
  uint64_t position = static_cast<uint64_t>(entry.Offset);
  uint64_t remaining = static_cast<uint64_t>(entry.Size);
  while (remaining > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, kEntryBufferSize));
    LUM_ASSIGN_OR_RETURN(const size_t got, file.readAt(position, std::span(buffer, want)));
    const std::span<const std::byte> data(buffer, got);
    sha.update(data);
    crc = crc32Update(crc, data);
    remaining -= got;
    position += got;
    // A read comes back short only at the end of the file, with bytes still missing.
    if (got < want) return std::unexpected(endOfDataError());
  }
  return EntryDigest{sha.finish(), crc};
}

}  // namespace

Result<EntryDigest> hashArchiveEntry(platform::File& file, const RESEntry& entry) {
  Buffer buffer = entryBuffer();
  return hashWith(file, entry, buffer.get());
}

Result<CopyOutcome> copyEntryVerified(platform::File& dst, int64_t dstOffset, platform::File& src,
                                      const RESEntry& entry, const Digest32& expected,
                                      bool* writeFailed) {
  if (writeFailed != nullptr) *writeFailed = false;
  LUM_TRY(checkExtent(entry));
  if (dstOffset < 0) return std::unexpected(Error("invalid archive entry extent"));
  Buffer buffer = entryBuffer();
  Sha256 sha;
  uint32_t crc = 0;
  const uint64_t start = static_cast<uint64_t>(entry.Offset);
  const uint64_t size = static_cast<uint64_t>(entry.Size);
  uint64_t copied = 0;
  while (copied < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - copied, kEntryBufferSize));
    LUM_ASSIGN_OR_RETURN(const size_t got,
                         src.readAt(start + copied, std::span(buffer.get(), want)));
    const std::span<const std::byte> data(buffer.get(), got);
    // File::writeAt writes everything or fails, so a short write surfaces as its error.
    if (Result<void> written = dst.writeAt(static_cast<uint64_t>(dstOffset) + copied, data);
        !written) {
      if (writeFailed != nullptr) *writeFailed = true;
      return std::unexpected(written.error());
    }
    sha.update(data);
    crc = crc32Update(crc, data);
    copied += got;
    if (got < want) return std::unexpected(endOfDataError());
  }
  return CopyOutcome{sha.finish() == expected, crc};
}

Result<void> hydrateBVRHashes(platform::FileSystem& fs, const std::string& path, RESIndex* index,
                              const Manifest& manifest) {
  // A legacy index carries stored digests already.
  if (index == nullptr || index->Format != kBVR2Format) return ok();
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file,
                       fs.open(path, platform::OpenMode::Read));
  Buffer buffer = entryBuffer();
  for (const ManifestFile& resource : manifest.Resources) {
    auto it = index->Entries.find(resource.Path);
    if (it == index->Entries.end() || it->second.Size != resource.Size) continue;
    RESEntry& entry = it->second;
    // Data that cannot be read (a bad block, a file cut short) is not reusable either: the
    // resource is downloaded again, which is how the launcher repairs its own archive.
    Result<EntryDigest> digest = hashWith(*file, entry, buffer.get());
    if (digest && digest->CRC32 == entry.CRC32) {
      entry.SHA256 = digest->SHA256;
      entry.HasSHA256 = true;
    } else {
      // Counts as changed: the resource is downloaded again.
      entry.SHA256 = {};
      entry.HasSHA256 = false;
    }
  }
  return ok();
}

Result<void> verifyBVR2AgainstManifest(platform::FileSystem& fs, const std::string& path,
                                       const Manifest& manifest) {
  LUM_ASSIGN_OR_RETURN(const RESIndex index, readRESIndex(fs, path));
  if (index.Format != kBVR2Format) {
    return std::unexpected(Error("erzeugtes Archiv ist nicht BVR2"));
  }
  if (index.Entries.size() != manifest.Resources.size()) {
    return std::unexpected(errorf("BVR2 Resource-Anzahl stimmt nicht: {} statt {}",
                                  index.Entries.size(), manifest.Resources.size()));
  }
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file,
                       fs.open(path, platform::OpenMode::Read));
  Buffer buffer = entryBuffer();
  for (const ManifestFile& resource : manifest.Resources) {
    auto it = index.Entries.find(resource.Path);
    if (it == index.Entries.end()) {
      return std::unexpected(errorf("BVR2 Resource fehlt: {}", resource.Path));
    }
    const RESEntry& entry = it->second;
    if (entry.Size != resource.Size) {
      return std::unexpected(errorf("BVR2 Resource-Größe stimmt nicht: {}", resource.Path));
    }
    LUM_ASSIGN_OR_RETURN(const Digest32 want, decodeHash32(resource.SHA256));
    LUM_ASSIGN_OR_RETURN(const EntryDigest got, hashWith(*file, entry, buffer.get()));
    if (got.SHA256 != want) {
      return std::unexpected(errorf("BVR2 SHA-256 stimmt nicht: {}", resource.Path));
    }
    if (got.CRC32 != entry.CRC32) {
      return std::unexpected(errorf("BVR2 CRC32 stimmt nicht: {}", resource.Path));
    }
  }
  return ok();
}

bool sameContent(const FileHash& hash, std::string_view sha256, int64_t size) {
  return hash.Size == size && sameSHA256(hash.Hex, sha256);
}

}  // namespace lum
