// The BVR2 archive: a 44-byte header, an index of stored paths sorted by a
// case-insensitive key with their extents and CRC-32, and the resources' bytes back to
// back. This unit reads the header and index, holds the stored-path rules, and lays out
// and writes the header and index of a new archive (the data itself is written by the
// rebuilds). docs/bvr2-format.md describes the format for publishers.
//
// Every size and offset comparison is done in unsigned 64-bit arithmetic that cannot
// overflow. Any thread; files are passed in open and are not closed here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/archive/res_index.h"
#include "errors/result.h"
#include "launcher/manifest/manifest.h"
#include "platform/files.h"

namespace lum {

// "BVR2", carriage return, line feed, 0x1A, NUL.
inline constexpr std::string_view kBVR2Magic{"BVR2\r\n\x1a\0", 8};
inline constexpr uint64_t kBVR2HeaderSize = 44;
inline constexpr uint32_t kBVR2FormatNumber = 2;
// PathLen, Reserved, Offset, Size and CRC32 in front of each stored path.
inline constexpr uint64_t kBVR2RecordFixed = 28;
inline constexpr std::string_view kBVR2StoredPrefix = "Resource/";

// One resource of an archive being written.
struct BVRBuildEntry {
  std::string Logical;  // the logical path (the manifest's path)
  std::string Stored;   // "Resource/" + Logical
  ManifestFile Remote;  // the resource's manifest entry
  int64_t Offset = 0;   // position of the data in the new archive
  int64_t Size = 0;     // length of the data (the manifest size)
  uint32_t CRC32 = 0;   // 0 until the rebuild has written the data
};

// The layout of a new archive: its entries in index order and the header's offsets.
struct BVRLayout {
  std::vector<BVRBuildEntry> Entries;
  uint64_t DataOffset = 0;
  uint64_t FileSize = 0;
};

// Reads the header and index of an open BVR2 file (its magic already recognised). The
// index has Format "BVR2", no game version, a zero ManifestSHA, and entries without
// SHA-256; resource data is neither read nor checked.
Result<RESIndex> readBVR2Index(platform::File& file);

// A stored path in its normal form: backslashes turned into "/", leading "./" removed;
// rejected when empty, 4096 bytes or longer, absolute, with ":" or NUL, or with a "." or
// ".." component.
Result<std::string> normalizeBVRStoredPath(std::string_view path);

// The logical path of a stored path: its normal form without the "Resource/" prefix (in
// any letter case); the rest must be a valid logical path.
Result<std::string> logicalFromBVRStored(std::string_view path);

// The key the index is sorted by: the normalised stored path with ASCII letters lowered,
// compared as unsigned bytes.
std::string bvrSortKey(std::string_view normalizedStored);

// The sorted entries of a new archive holding exactly the manifest's resources, with
// their final offsets and the header's DataOffset and FileSize.
Result<BVRLayout> buildBVREntries(const Manifest& manifest);

// Writes the header and the index of `entries` at the start of `file`, leaving the data
// area untouched. Called twice by a rebuild (before the data with CRC-32 0, after it with
// the final values); both calls write the same bytes apart from the CRC-32 fields.
Result<void> writeBVR2HeaderAndIndex(platform::File& file,
                                     const std::vector<BVRBuildEntry>& entries,
                                     uint64_t dataOffset, uint64_t fileSize);
// The bytes writeBVR2HeaderAndIndex writes, and where in them each entry's CRC-32 (four
// bytes) sits.
std::string encodeBVR2HeaderAndIndex(const std::vector<BVRBuildEntry>& entries,
                                     uint64_t dataOffset, uint64_t fileSize);
std::vector<size_t> bvr2IndexCRCPositions(const std::vector<BVRBuildEntry>& entries);

}  // namespace lum
