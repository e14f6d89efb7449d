// The in-memory index of one resource archive, the detection of its format, the reader of
// the legacy "LFRES001" archive, and the whole-file SHA-256 that compares an installed
// file with a manifest entry.
//
// An index is built by one reader call and then owned by its caller; it holds no open
// file. Readers return either a complete index or an error, never a partial index; they
// read only the header and the index region, never resource data, and allocate in
// proportion to the file's real size. Any thread; the FileSystem is passed in.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "launcher/base/digest.h"
#include "errors/result.h"
#include "platform/files.h"

namespace lum {

inline constexpr std::string_view kLegacyRESMagic = "LFRES001";
inline constexpr std::string_view kLegacyRESFormat = "LFRES001";
inline constexpr std::string_view kBVR2Format = "BVR2";

// One resource inside an archive file.
struct RESEntry {
  std::string Path;        // logical path; the key in RESIndex::Entries
  std::string StoredPath;  // as stored: legacy = Path; BVR2 = normalised, "Resource/..."
  int64_t Offset = 0;      // absolute position of the first data byte in the archive
  int64_t Size = 0;        // length of the data
  Digest32 SHA256{};       // valid only when HasSHA256
  bool HasSHA256 = false;  // legacy: always; BVR2: once hydrateBVRHashes found it consistent
  uint32_t CRC32 = 0;      // BVR2: as stored in the index; legacy: 0 (not stored)
};

// The index of one archive file.
struct RESIndex {
  std::string Format;       // kLegacyRESFormat or kBVR2Format
  std::string GameVersion;  // legacy: the stored version text; BVR2: empty
  Digest32 ManifestSHA{};   // legacy: the stored manifest digest; BVR2: zero; informational
  std::unordered_map<std::string, RESEntry> Entries;  // by logical path, byte for byte
  std::vector<std::string> Order;                     // logical paths in index order
};

// Opens the archive at `path` read-only, detects its format by its magic and reads its
// index. An open error is returned unchanged; the file is closed on every path out.
Result<RESIndex> readRESIndex(platform::FileSystem& fs, const std::string& path);

// Reads a legacy archive from an open file (from offset 0, independent of any position).
Result<RESIndex> readLegacyRESIndex(platform::File& file);

// SHA-256 of a whole file.
struct FileHash {
  std::string Hex;   // 64 lower-case hexadecimal digits
  int64_t Size = 0;  // bytes read
};

// Streams the whole file at `path` through SHA-256. On a read error, `*bytesRead` (when
// given) holds the number of bytes read before it.
Result<FileHash> hashFile(platform::FileSystem& fs, const std::string& path,
                          int64_t* bytesRead = nullptr);

}  // namespace lum
