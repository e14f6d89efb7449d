/*
 * Reads the index of a resource archive into memory and computes the SHA-256 of whole files. The
 * first eight bytes choose the reader: the legacy one is here, while a BVR2 archive goes to
 * readBVR2Index. The legacy reader takes header, version text and index records in that order, and
 * checks lengths and offsets against fixed limits or the real file size before relying on them.
 * Entries and Order are filled in step, so both hold the same paths.
 */
#include "launcher/archive/res_index.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "launcher/archive/archive_io.h"
#include "launcher/archive/bvr2.h"
#include "launcher/base/hash.h"
#include "launcher/manifest/rules.h"

namespace lum {

namespace {

// The legacy reader takes these fields from the header: magic at 0, format number at 8, entry
// count at 12, index size at 16, manifest digest at 24 to 55, version length at 56.
constexpr size_t kLegacyHeaderSize = 64;
constexpr uint32_t kLegacyMaxCount = 1'000'000;
constexpr uint64_t kLegacyMaxIndexSize = 536'870'912;
constexpr uint32_t kLegacyMaxVersionLen = 4096;
constexpr uint32_t kLegacyMaxPathLen = 1'048'576;
// PathLen, Offset, Size and SHA256 around the path bytes.
constexpr uint64_t kLegacyRecordFixed = 4 + 8 + 8 + 32;
constexpr size_t kLegacyReadBlock = 4096;
constexpr size_t kHashBlock = 1 << 20;

Error fail(const char* text) { return Error(text); }

// The size test comes first, so that memcmp never reads past the end of a short span.
bool startsWithMagic(std::span<const std::byte> bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

}  // namespace

Result<RESIndex> readRESIndex(platform::FileSystem& fs, const std::string& path) {
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file,
                       fs.open(path, platform::OpenMode::Read));
  // The file is read-only, so closing it cannot lose anything: the handle's destructor
  // closes it on every path out.
  std::array<std::byte, 8> magic{};
  LUM_TRY(readExactAt(*file, 0, magic), "RES-Header: {}");
  if (startsWithMagic(magic, kLegacyRESMagic)) return readLegacyRESIndex(*file);
  if (startsWithMagic(magic, kBVR2Magic)) return readBVR2Index(*file);
  return std::unexpected(fail("unbekanntes Lumenfall.RES-Format"));
}

Result<RESIndex> readLegacyRESIndex(platform::File& file) {
  std::array<std::byte, kLegacyHeaderSize> header{};
  LUM_TRY(readExactAt(file, 0, header), "RES-Header: {}");
  // The magic is tested again because this reader can also be called directly on an open file,
  // without readRESIndex.
  if (!startsWithMagic(header, kLegacyRESMagic) || loadU32(&header[8]) != 1) {
    return std::unexpected(fail("unbekanntes Legacy-Lumenfall.RES-Format"));
  }
  const uint32_t count = loadU32(&header[12]);
  const uint64_t indexSize = loadU64(&header[16]);
  const uint32_t versionLen = loadU32(&header[56]);
  // Checked before the version buffer is allocated; indexStart is therefore at most 64 + 4096 =
  // 4160.
  if (count > kLegacyMaxCount || indexSize > kLegacyMaxIndexSize ||
      versionLen > kLegacyMaxVersionLen) {
    return std::unexpected(fail("Legacy-Lumenfall.RES-Header ist unplausibel"));
  }

  std::string version(versionLen, '\0');
  LUM_TRY(readExactAt(file, kLegacyHeaderSize, std::as_writable_bytes(std::span(version))));
  const uint64_t indexStart = kLegacyHeaderSize + versionLen;

  LUM_ASSIGN_OR_RETURN(const uint64_t fileSize, file.size());
  // Both terms are bounded above, so the sum cannot overflow.
  if (fileSize < indexStart + indexSize) {
    return std::unexpected(fail("Legacy-Lumenfall.RES-Index ist abgeschnitten"));
  }

  RESIndex index;
  index.Format = kLegacyRESFormat;
  index.GameVersion = std::move(version);
  std::memcpy(index.ManifestSHA.data(), &header[24], index.ManifestSHA.size());
  // Sized for the records the index region can hold at most, not for a count that a
  // damaged header may inflate.
  const size_t expected = static_cast<size_t>(
      std::min<uint64_t>(count, indexSize / (kLegacyRecordFixed + 1)));
  // The shortest record is 52 fixed bytes plus a path of one byte. A header that claims 1,000,000
  // entries in an index of 530 bytes thus reserves room for 530 / 53 = 10.
  index.Entries.reserve(expected);
  index.Order.reserve(expected);

  BoundedReader reader(file, indexStart, indexSize, kLegacyReadBlock);
  for (uint32_t i = 0; i < count; ++i) {
    std::array<std::byte, 4> lengthField{};
    LUM_TRY(reader.read(lengthField));
    const uint32_t pathLen = loadU32(lengthField.data());
    if (pathLen == 0 || pathLen > kLegacyMaxPathLen) {
      return std::unexpected(fail("ungültige Pfadlänge im Legacy-RES"));
    }
    // A length the index region cannot hold fails before its buffer is allocated.
    if (pathLen > reader.remaining()) return std::unexpected(endOfDataError());
    std::string path(pathLen, '\0');
    LUM_TRY(reader.read(std::as_writable_bytes(std::span(path))));
    LUM_TRY(validateLogicalPath(path), "Legacy-RES-Pfad {}: {}", quoteText(path));

    // The rest of the record follows the path: offset at 0, size at 8, digest at 16 to 47.
    std::array<std::byte, 48> fields{};
    LUM_TRY(reader.read(fields));
    const uint64_t offset = loadU64(&fields[0]);
    const uint64_t size = loadU64(&fields[8]);
    // Subtracting instead of adding offset and size avoids an overflow with huge values. In a file
    // of 100 bytes, offset 90 with size 20 fails because 20 > 10; offset 100 with size 0 passes.
    if (offset > fileSize || size > fileSize || size > fileSize - offset) {
      return std::unexpected(fail("Legacy-RES-Dateneintrag liegt außerhalb der Datei"));
    }

    RESEntry entry;
    entry.Path = path;
    entry.StoredPath = path;
    // Both lie within the file's size, which a file system reports as a signed number.
    entry.Offset = static_cast<int64_t>(offset);
    entry.Size = static_cast<int64_t>(size);
    std::memcpy(entry.SHA256.data(), &fields[16], entry.SHA256.size());
    entry.HasSHA256 = true;
    entry.CRC32 = 0;
    // The map copies the path as its key, since the string itself is moved into Order below. A
    // duplicate ends the read, so no entry is replaced.
    auto [it, inserted] = index.Entries.try_emplace(path, std::move(entry));
    if (!inserted) return std::unexpected(fail("doppelter Pfad im Legacy-RES"));
    index.Order.push_back(std::move(path));
  }
  return index;
}

Result<FileHash> hashFile(platform::FileSystem& fs, const std::string& path,
                          int64_t* bytesRead) {
  // Set before the open, so a failed open reports 0. Success leaves it at 0 too; the length is
  // then in FileHash.
  if (bytesRead != nullptr) *bytesRead = 0;
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file,
                       fs.open(path, platform::OpenMode::Read));
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(kHashBlock);
  Sha256 sha;
  uint64_t total = 0;
  for (;;) {
    // The running total is also the next read position. A short read just continues from there;
    // only a read of 0 bytes ends the loop.
    Result<size_t> got = file->readAt(total, std::span(buffer.get(), kHashBlock));
    if (!got) {
      if (bytesRead != nullptr) *bytesRead = static_cast<int64_t>(total);
      return std::unexpected(std::move(got).error());
    }
    if (*got == 0) break;
    sha.update(std::span<const std::byte>(buffer.get(), *got));
    total += *got;
  }
  return FileHash{hexLower(sha.finish()), static_cast<int64_t>(total)};
}

}  // namespace lum
