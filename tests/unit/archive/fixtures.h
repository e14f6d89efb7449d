// Archive fixtures built from a few bytes, independently of the writer under test, and
// the mutations that model damaged files: flip a byte, shorten the file, overwrite a
// field. Shared by the unit tests and the fuzz seed generator; no test framework here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "launcher/base/hash.h"

namespace lum::test {

using Bytes = std::string;

inline Bytes u32le(uint32_t v) {
  Bytes b;
  for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
  return b;
}

inline Bytes u64le(uint64_t v) {
  Bytes b;
  for (int i = 0; i < 8; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
  return b;
}

inline Bytes putU32(Bytes b, size_t pos, uint32_t v) { return b.replace(pos, 4, u32le(v)); }
inline Bytes putU64(Bytes b, size_t pos, uint64_t v) { return b.replace(pos, 8, u64le(v)); }
inline Bytes flipByte(Bytes b, size_t pos) {
  b[pos] = static_cast<char>(b[pos] ^ 0xFF);
  return b;
}
inline Bytes shorten(Bytes b, size_t by) { return b.substr(0, b.size() - by); }

inline std::span<const std::byte> asBytes(const std::string& s) {
  return std::as_bytes(std::span(s));
}
inline std::string sha256Bytes(const std::string& data) {
  Digest32 d = sha256Of(asBytes(data));
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}
inline uint32_t crcOf(const std::string& data) { return crc32Update(0, asBytes(data)); }

// One resource of a fixture: the path as it goes into the index, and its bytes.
struct Resource {
  std::string Path;
  std::string Data;
};

// A legacy archive: header, version text, the index (one record per resource, with the
// SHA-256 of its data), then the data back to back.
inline Bytes legacyArchive(const std::string& version, const std::vector<Resource>& resources,
                           const std::string& manifestSHA = std::string(32, '\x5a')) {
  uint64_t indexSize = 0;
  for (const Resource& r : resources) indexSize += 52 + r.Path.size();
  uint64_t offset = 64 + version.size() + indexSize;
  Bytes b = "LFRES001" + u32le(1) + u32le(static_cast<uint32_t>(resources.size())) +
            u64le(indexSize) + manifestSHA + u32le(static_cast<uint32_t>(version.size())) +
            u32le(0) + version;
  for (const Resource& r : resources) {
    b += u32le(static_cast<uint32_t>(r.Path.size())) + r.Path + u64le(offset) +
         u64le(r.Data.size()) + sha256Bytes(r.Data);
    offset += r.Data.size();
  }
  for (const Resource& r : resources) b += r.Data;
  return b;
}

// Field positions of a legacy archive.
inline constexpr size_t kLegacyCount = 12, kLegacyIndexSize = 16, kLegacyVersionLen = 56;
// Start of record `i` of an archive with `version` and `resources`.
inline size_t legacyRecordAt(const std::string& version, const std::vector<Resource>& resources,
                             size_t i) {
  size_t pos = 64 + version.size();
  for (size_t k = 0; k < i; ++k) pos += 52 + resources[k].Path.size();
  return pos;
}

// A BVR2 archive with the stored paths exactly as given, in the order given.
inline Bytes bvr2Archive(const std::vector<Resource>& resources) {
  uint64_t dataOffset = 44;
  for (const Resource& r : resources) dataOffset += 28 + r.Path.size();
  uint64_t offset = dataOffset;
  Bytes index;
  Bytes data;
  for (const Resource& r : resources) {
    index += u32le(static_cast<uint32_t>(r.Path.size())) + u32le(0) + u64le(offset) +
             u64le(r.Data.size()) + u32le(crcOf(r.Data)) + r.Path;
    offset += r.Data.size();
    data += r.Data;
  }
  return Bytes("BVR2\r\n\x1a\0", 8) + u32le(2) + u32le(44) +
         u32le(static_cast<uint32_t>(resources.size())) + u64le(44) + u64le(dataOffset) +
         u64le(offset) + index + data;
}

// Field positions of a BVR2 archive: the header, and inside a record.
inline constexpr size_t kBVRFormat = 8, kBVRHeaderSize = 12, kBVRCount = 16,
                        kBVRIndexOffset = 20, kBVRDataOffset = 28, kBVRFileSize = 36;
inline constexpr size_t kRecPathLen = 0, kRecReserved = 4, kRecOffset = 8, kRecSize = 16,
                        kRecCRC = 24;
inline size_t bvrRecordAt(const std::vector<Resource>& resources, size_t i) {
  size_t pos = 44;
  for (size_t k = 0; k < i; ++k) pos += 28 + resources[k].Path.size();
  return pos;
}

}  // namespace lum::test
