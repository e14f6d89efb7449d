// Applying a segmented patch (or decoding a compressed copy, a patch against the empty
// base) as its bytes arrive: each segment is decoded once its frame is complete, checked
// against its SHA-256 and handed to the target in order, so the result can be written
// straight into its place. Memory stays below the segment limits of format.h (about
// 160 MiB at most, whatever the file's size).
//
// An Applier is used from one thread at a time. A failure leaves it failed: every later
// call returns the same error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "errors/result.h"
#include "launcher/patch/format.h"

namespace lum::patch {

// Reads exactly out.size() bytes at `offset` (of the base, or of a target in place).
using ReadAt = std::function<Result<void>(uint64_t offset, std::span<std::byte> out)>;
// Takes the target's next bytes, in order.
using WriteNext = std::function<Result<void>(std::span<const std::byte> bytes)>;

class Applier {
 public:
  // A fresh apply of a patch for a base of `baseSize` bytes, fed from its first byte.
  // A patch made for a base of another size is refused when its header arrives.
  Applier(uint64_t baseSize, ReadAt base, WriteNext target);
  // A resumed apply: `header` was read from the same patch before, the target's first
  // `firstSegment` segments are in place, and the patch is fed from that segment's
  // FrameOffset on.
  Applier(Header header, size_t firstSegment, ReadAt base, WriteNext target);

  // Takes the patch's next bytes; decodes and writes each segment whose frame they
  // complete. Bytes after the last frame are ignored. Errors: a damaged header or frame,
  // a segment that decodes to other bytes than its SHA-256 says, or a failure of the base
  // or the target.
  Result<void> feed(std::span<const std::byte> bytes);

  // The header, once it has arrived.
  const std::optional<Header>& header() const { return header_; }
  // The segments in place (those before a resume count), and the target bytes they hold.
  size_t segmentsDone() const { return segment_; }
  uint64_t targetDone() const;
  // All segments are in place.
  bool finished() const { return header_ && segment_ == header_->Segments.size(); }
  // Where in the patch the next byte to feed lies.
  uint64_t patchOffset() const { return patchOffset_; }

 private:
  Result<void> takeHeader(std::span<const std::byte>& bytes);
  Result<void> applySegment();
  Result<void> fail(Error error);

  uint64_t baseSize_;
  ReadAt base_;
  WriteNext target_;
  std::optional<Header> header_;
  size_t segment_ = 0;
  uint64_t patchOffset_ = 0;
  std::vector<std::byte> pending_;  // the header or frame that is arriving
  std::vector<std::byte> window_;
  std::vector<std::byte> output_;
  void* dctx_ = nullptr;
  std::optional<Error> failed_;

 public:
  ~Applier();
  Applier(const Applier&) = delete;
  Applier& operator=(const Applier&) = delete;
};

// How many of the target's segments, counted from its start, are already in place:
// `available` bytes of the target can be read through `target`, and each segment within
// them is hashed against its SHA-256 until the first that is wrong or incomplete.
Result<size_t> segmentsInPlace(const Header& header, uint64_t available, const ReadAt& target);

}  // namespace lum::patch
