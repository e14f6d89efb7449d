// Making a segmented patch, or a compressed copy (a patch against the empty base). The
// target is cut into segments of at most kMaxSegmentTarget bytes; each is compressed with
// zstd and long-distance matching against a window of the base of at most kMaxBaseWindow
// bytes as its raw prefix (the whole base when it fits, else the window around where the
// segment's bytes lie in the base: the same offsets). Each worker holds
// one window, one segment and its frame, under 200 MiB, whatever the files' sizes.
#pragma once

#include <cstdint>

#include "errors/result.h"
#include "launcher/patch/apply.h"
#include "platform/files.h"

namespace lum::patch {

struct Input {
  uint64_t Size = 0;
  ReadAt Read;  // may be empty when Size is 0
};

struct MakeOptions {
  int Level = 3;          // zstd's compression level
  unsigned Workers = 1;   // segments compressed at the same time
  uint64_t SegmentTarget = kMaxSegmentTarget;
  uint64_t BaseWindow = kMaxBaseWindow;
};

struct Made {
  uint64_t Length = 0;  // of the patch
  Digest32 BaseSHA256{}, TargetSHA256{};
};

// Writes the patch that turns `base` into `target` to `out` from offset 0 (the caller
// gives an empty file and flushes it). Called from one thread; it runs its workers itself
// and joins them before it returns. The same inputs and options give the same bytes,
// whatever the number of workers.
Result<Made> makePatch(const Input& base, const Input& target, platform::File& out,
                       const MakeOptions& options);

// False when a quick look says that compressing `input` cannot save `percent` percent:
// samples spread over it do not shrink even by a third of that at zstd's fastest level.
// Spares a slow strong compression of data that is compressed already.
Result<bool> worthCompressing(const Input& input, double percent);

// The level of compressed copies: zstd's strongest regular level.
inline constexpr int kCompressedLevel = 19;

}  // namespace lum::patch
