/*
 * Applies a patch while it arrives in chunks of any size. Bytes collect in pending_, first for the
 * header, then for one segment's frame at a time; each complete frame is decompressed against its
 * stretch of the base, hashed and handed to the target in order. patchOffset_ counts the patch
 * bytes consumed, and segment_ the segments finished. After a broken transfer, a new Applier built
 * from the known header and that segment count carries on at a frame boundary, and segmentsInPlace
 * finds such a count from bytes already written.
 */
#include "launcher/patch/apply.h"

#include <algorithm>
#include <utility>

#include <zstd.h>

#include "launcher/base/hash.h"

namespace lum::patch {
namespace {

ZSTD_DCtx* dctxOf(void* p) { return static_cast<ZSTD_DCtx*>(p); }

// Appends to `pending` from `bytes` until it holds `want` bytes; true when it does.
bool gather(std::vector<std::byte>& pending, std::span<const std::byte>& bytes, uint64_t want) {
  if (pending.size() >= want) return true;
  const size_t take = static_cast<size_t>(std::min<uint64_t>(want - pending.size(), bytes.size()));
  // Only what is still wanted is taken; the rest stays in `bytes` for the next frame.
  pending.insert(pending.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
  bytes = bytes.subspan(take);
  return pending.size() == want;
}

}  // namespace

Applier::Applier(uint64_t baseSize, ReadAt base, WriteNext target)
    : baseSize_(baseSize), base_(std::move(base)), target_(std::move(target)) {}

Applier::Applier(Header header, size_t firstSegment, ReadAt base, WriteNext target)
    : baseSize_(header.BaseSize), base_(std::move(base)), target_(std::move(target)),
      header_(std::move(header)), segment_(std::min(firstSegment, header_->Segments.size())) {
  // The offset a transfer has to start from: the next segment's frame, the end of the last frame
  // when all segments are done, or the end of the header when there are none.
  patchOffset_ = segment_ < header_->Segments.size() ? header_->Segments[segment_].FrameOffset
                                                     : header_->Segments.empty() ? header_->Length
                                                     : header_->Segments.back().FrameOffset + header_->Segments.back().FrameLength;
}

Applier::~Applier() { ZSTD_freeDCtx(dctxOf(dctx_)); }

uint64_t Applier::targetDone() const {
  if (!header_) return 0;
  if (segment_ == header_->Segments.size()) return header_->TargetSize;
  return header_->Segments[segment_].TargetOffset;
}

// The error is kept, so each later feed() returns it again instead of decoding on from a
// half-consumed state.
Result<void> Applier::fail(Error error) {
  failed_ = error;
  return std::unexpected(std::move(error));
}

Result<void> Applier::feed(std::span<const std::byte> bytes) {
  if (failed_) return std::unexpected(*failed_);
  if (!header_) {
    if (auto taken = takeHeader(bytes); !taken) return fail(taken.error());
    if (!header_) return {};
  }
  // One chunk may finish several frames or none. With frames of 100 and 50 bytes, a chunk of 120
  // applies the first and leaves 20 in pending_. Bytes after the last frame are ignored.
  while (!bytes.empty() && segment_ < header_->Segments.size()) {
    const Segment& s = header_->Segments[segment_];
    const size_t before = bytes.size();
    const bool complete = gather(pending_, bytes, s.FrameLength);
    patchOffset_ += before - bytes.size();
    if (!complete) break;
    if (auto applied = applySegment(); !applied) return fail(applied.error());
  }
  return {};
}

Result<void> Applier::takeHeader(std::span<const std::byte>& bytes) {
  const size_t before = bytes.size();
  bool complete = gather(pending_, bytes, 8);
  if (complete) {
    LUM_ASSIGN_OR_RETURN(const uint64_t length, headerLengthFrom(pending_));
    // `length` includes the 8 bytes already held: a header of 200 takes 192 more.
    complete = gather(pending_, bytes, length);
  }
  patchOffset_ += before - bytes.size();
  if (!complete) return {};
  LUM_ASSIGN_OR_RETURN(Header header, decodeHeader(pending_));
  pending_.clear();
  if (header.BaseSize != baseSize_) {
    return std::unexpected(Error(fmt::format("the patch is for a base of {} bytes, not {}",
                                             header.BaseSize, baseSize_)));
  }
  header_ = std::move(header);
  return {};
}

Result<void> Applier::applySegment() {
  const Segment& s = header_->Segments[segment_];
  if (dctx_ == nullptr) {
    dctx_ = ZSTD_createDCtx();
    if (dctx_ == nullptr) return std::unexpected(Error("zstd: out of memory"));
    // The frames declare windows as large as the base window and the segment together;
    // a whole frame is decoded at once, so the window is the buffers below, not a copy.
    ZSTD_DCtx_setParameter(dctxOf(dctx_), ZSTD_d_windowLogMax, 31);
  }
  window_.resize(s.BaseLength);
  if (s.BaseLength > 0) {
    LUM_TRY(base_(s.BaseOffset, window_), "reading the patch's base: {}");
  }
  // Checked before the output is sized. zstd's markers for an unknown size or a broken frame match
  // no segment length, so they fail here too.
  if (ZSTD_getFrameContentSize(pending_.data(), pending_.size()) != s.TargetLength) {
    return std::unexpected(Error(fmt::format("patch segment {} is damaged: its frame is not {} bytes",
                                             segment_, s.TargetLength)));
  }
  output_.resize(s.TargetLength);
  // A session reset keeps the window limit set at creation.
  ZSTD_DCtx_reset(dctxOf(dctx_), ZSTD_reset_session_only);
  // A prefix holds for a single frame, so it is set anew for each segment, and window_ must stay
  // unchanged until the decompression returns.
  if (s.BaseLength > 0) ZSTD_DCtx_refPrefix(dctxOf(dctx_), window_.data(), window_.size());
  const size_t decoded = ZSTD_decompressDCtx(dctxOf(dctx_), output_.data(), output_.size(),
                                             pending_.data(), pending_.size());
  if (ZSTD_isError(decoded) || decoded != s.TargetLength) {
    return std::unexpected(Error(fmt::format("patch segment {} is damaged: {}", segment_,
                                             ZSTD_isError(decoded) ? ZSTD_getErrorName(decoded) : "short")));
  }
  if (sha256Of(output_) != s.TargetSHA256) {
    return std::unexpected(Error(fmt::format("patch segment {} gives the wrong bytes", segment_)));
  }
  // Reached only once the hash matches, so the target never receives unverified bytes; segment_
  // advances only after the target took them.
  LUM_TRY(target_(output_));
  pending_.clear();
  ++segment_;
  return {};
}

// Counts the unbroken run from the start, because resuming continues from a single point: with
// segments 0, 1 and 3 intact the result is 2.
Result<size_t> segmentsInPlace(const Header& header, uint64_t available, const ReadAt& target) {
  std::vector<std::byte> buffer;
  size_t count = 0;
  for (const Segment& s : header.Segments) {
    if (s.TargetOffset + s.TargetLength > available) break;
    buffer.resize(s.TargetLength);
    // Bytes that cannot be read (a file cut short) are not in place either.
    if (!target(s.TargetOffset, buffer) || sha256Of(buffer) != s.TargetSHA256) break;
    ++count;
  }
  return count;
}

}  // namespace lum::patch
