#include "launcher/patch/format.h"

#include <algorithm>
#include <cstring>

#include <zstd.h>

namespace lum::patch {
namespace {

// The header frame's content before the segment records, and one record.
constexpr uint64_t kFixedLength = 8 + 4 + 4 + 8 + 32 + 8 + 32;
constexpr uint64_t kRecordLength = 8 + 8 + 8 + 8 + 32;
// The skippable frame's own magic and content size.
constexpr uint64_t kFramePrefix = 8;

class Writer {
 public:
  explicit Writer(std::vector<std::byte>& out) : out_(out) {}
  void bytes(const void* data, size_t size) {
    const auto* p = static_cast<const std::byte*>(data);
    out_.insert(out_.end(), p, p + size);
  }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::byte>(v >> (8 * i)));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::byte>(v >> (8 * i)));
  }

 private:
  std::vector<std::byte>& out_;
};

class Reader {
 public:
  explicit Reader(std::span<const std::byte> data) : data_(data) {}
  uint32_t u32() { return static_cast<uint32_t>(little(4)); }
  uint64_t u64() { return little(8); }
  void bytes(void* out, size_t size) {
    std::memcpy(out, data_.data() + at_, size);
    at_ += size;
  }

 private:
  uint64_t little(int size) {
    uint64_t v = 0;
    for (int i = 0; i < size; ++i) v |= uint64_t{std::to_integer<uint8_t>(data_[at_ + i])} << (8 * i);
    at_ += size;
    return v;
  }
  std::span<const std::byte> data_;
  size_t at_ = 0;
};

Error damaged(std::string_view why) { return Error(fmt::format("patch header is damaged: {}", why)); }

}  // namespace

uint64_t headerLength(size_t segments) { return kFramePrefix + kFixedLength + kRecordLength * segments; }

std::vector<std::byte> encodeHeader(const Header& header) {
  std::vector<std::byte> out;
  out.reserve(headerLength(header.Segments.size()));
  Writer w(out);
  w.u32(kHeaderMagic);
  w.u32(static_cast<uint32_t>(kFixedLength + kRecordLength * header.Segments.size()));
  w.bytes(kHeaderTag, sizeof kHeaderTag);
  w.u32(kHeaderVersion);
  w.u32(static_cast<uint32_t>(header.Segments.size()));
  w.u64(header.BaseSize);
  w.bytes(header.BaseSHA256.data(), 32);
  w.u64(header.TargetSize);
  w.bytes(header.TargetSHA256.data(), 32);
  for (const Segment& s : header.Segments) {
    w.u64(s.BaseOffset);
    w.u64(s.BaseLength);
    w.u64(s.TargetLength);
    w.u64(s.FrameLength);
    w.bytes(s.TargetSHA256.data(), 32);
  }
  return out;
}

Result<uint64_t> headerLengthFrom(std::span<const std::byte> first8) {
  if (first8.size() < kFramePrefix) return std::unexpected(damaged("it ends early"));
  Reader r(first8);
  if (r.u32() != kHeaderMagic) return std::unexpected(damaged("no patch header frame"));
  const uint64_t content = r.u32();
  if (content < kFixedLength || (content - kFixedLength) % kRecordLength != 0 ||
      (content - kFixedLength) / kRecordLength > kMaxSegments) {
    return std::unexpected(damaged("its length does not fit its segments"));
  }
  return kFramePrefix + content;
}

Result<Header> decodeHeader(std::span<const std::byte> data) {
  LUM_ASSIGN_OR_RETURN(const uint64_t length, headerLengthFrom(data));
  if (data.size() < length) return std::unexpected(damaged("it ends early"));
  Reader r(data.subspan(kFramePrefix));
  char tag[sizeof kHeaderTag];
  r.bytes(tag, sizeof tag);
  if (std::memcmp(tag, kHeaderTag, sizeof tag) != 0) return std::unexpected(damaged("no LUMPATCH tag"));
  if (const uint32_t version = r.u32(); version != kHeaderVersion) {
    return std::unexpected(Error(fmt::format("patch format version {} is not supported", version)));
  }
  const uint32_t count = r.u32();
  if (headerLength(count) != length) return std::unexpected(damaged("its length does not fit its segments"));
  Header h;
  h.Length = length;
  h.BaseSize = r.u64();
  r.bytes(h.BaseSHA256.data(), 32);
  h.TargetSize = r.u64();
  r.bytes(h.TargetSHA256.data(), 32);
  h.Segments.resize(count);
  uint64_t frameOffset = length;
  uint64_t targetOffset = 0;
  for (Segment& s : h.Segments) {
    s.BaseOffset = r.u64();
    s.BaseLength = r.u64();
    s.TargetLength = r.u64();
    s.FrameLength = r.u64();
    r.bytes(s.TargetSHA256.data(), 32);
    if (s.TargetLength == 0 || s.TargetLength > kMaxSegmentTarget) return std::unexpected(damaged("a segment's size is out of range"));
    if (s.BaseLength > kMaxBaseWindow || s.BaseOffset > h.BaseSize || s.BaseLength > h.BaseSize - s.BaseOffset) {
      return std::unexpected(damaged("a segment's window is outside the base"));
    }
    if (s.FrameLength == 0 || s.FrameLength > ZSTD_compressBound(s.TargetLength)) {
      return std::unexpected(damaged("a segment's frame length is out of range"));
    }
    s.FrameOffset = frameOffset;
    s.TargetOffset = targetOffset;
    frameOffset += s.FrameLength;
    targetOffset += s.TargetLength;
  }
  if (targetOffset != h.TargetSize) return std::unexpected(damaged("its segments do not add up to the target"));
  return h;
}

}  // namespace lum::patch
