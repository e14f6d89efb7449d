// The segmented patch: a sequence of zstd frames that rebuilds one file (the target)
// from another (the base). The first frame is a skippable frame, the patch header, with
// the sizes and SHA-256 of both files and one record per segment; then one zstd frame per
// segment, each decoding to a slice of the target with a window of the base as its raw
// prefix. A compressed copy is the same thing against an empty base: plain zstd frames
// that any zstd decoder reads, the header skipped. docs/patches.md is the format for
// publishers.
//
// Segments bound the memory of making and applying whatever the file's size, and each
// segment boundary is a point where an interrupted apply resumes: the segment's target
// SHA-256 tells whether the bytes already in place are right, its frame offset where to
// ask the server to continue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "errors/result.h"
#include "launcher/base/digest.h"

namespace lum::patch {

// The limits a segment must keep; they bound what applying holds in memory: the base
// window, the segment's target bytes and its frame, under 180 MiB together.
inline constexpr uint64_t kMaxSegmentTarget = uint64_t{32} << 20;
inline constexpr uint64_t kMaxBaseWindow = uint64_t{96} << 20;
// At most this many segments (a 2 TiB file in 32 MiB segments), so that a damaged count
// cannot ask for a header of gigabytes.
inline constexpr uint32_t kMaxSegments = 65536;

// The skippable frame's magic number (zstd reserves 0x184D2A50 to 0x184D2A5F) and the
// header's own tag and version inside it.
inline constexpr uint32_t kHeaderMagic = 0x184D2A5E;
inline constexpr char kHeaderTag[8] = {'L', 'U', 'M', 'P', 'A', 'T', 'C', 'H'};
inline constexpr uint32_t kHeaderVersion = 1;

struct Segment {
  uint64_t BaseOffset = 0;    // where its window starts in the base
  uint64_t BaseLength = 0;    // the window's length; 0 for none (a compressed copy)
  uint64_t TargetLength = 0;  // the target bytes it decodes to, 1 to kMaxSegmentTarget
  uint64_t FrameLength = 0;   // its zstd frame's length in the patch
  Digest32 TargetSHA256{};    // of its target bytes
  // Derived when the header is read: where its frame starts in the patch and where its
  // bytes start in the target.
  uint64_t FrameOffset = 0;
  uint64_t TargetOffset = 0;
};

struct Header {
  uint64_t BaseSize = 0;
  Digest32 BaseSHA256{};
  uint64_t TargetSize = 0;
  Digest32 TargetSHA256{};
  std::vector<Segment> Segments;
  // The header frame's own length: the first segment's frame starts there.
  uint64_t Length = 0;
};

// The length of the header frame of a patch with `segments` segments.
uint64_t headerLength(size_t segments);

// The header frame's bytes. The derived fields of the segments are not read.
std::vector<std::byte> encodeHeader(const Header& header);

// How many bytes the header frame at the start of a patch takes, from its first 8 bytes;
// an error when they do not begin a patch header.
Result<uint64_t> headerLengthFrom(std::span<const std::byte> first8);

// Reads the header frame from the start of a patch (`data` holds at least the header) and
// checks that it describes a consistent patch: segments that cover the target in order
// within the limits, windows inside the base. The derived fields are filled in.
Result<Header> decodeHeader(std::span<const std::byte> data);

}  // namespace lum::patch
