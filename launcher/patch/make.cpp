#include "launcher/patch/make.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <zstd.h>

#include "launcher/base/hash.h"

namespace lum::patch {
namespace {

// The window of the base for the target bytes [offset, offset + length): the whole base
// when it fits, else a window centred on the same offsets, with as much of the base before
// them as after, so that content that moved by up to a third of the window either way
// is still found.
void placeWindow(Segment& s, uint64_t baseSize, uint64_t window) {
  if (baseSize <= window) {
    s.BaseOffset = 0;
    s.BaseLength = baseSize;
    return;
  }
  const uint64_t centre = s.TargetOffset + s.TargetLength / 2;
  const uint64_t start = centre > window / 2 ? centre - window / 2 : 0;
  s.BaseOffset = std::min(start, baseSize - window);
  s.BaseLength = window;
}

Result<Digest32> hashInput(const Input& in, std::vector<std::byte>& buffer) {
  Sha256 sha;
  buffer.resize(std::min<uint64_t>(in.Size, uint64_t{8} << 20));
  for (uint64_t at = 0; at < in.Size;) {
    const auto n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), in.Size - at));
    LUM_TRY(in.Read(at, std::span(buffer).first(n)));
    sha.update(std::span<const std::byte>(buffer).first(n));
    at += n;
  }
  return sha.finish();
}

// One worker's zstd context and buffers, kept from segment to segment.
struct Work {
  ZSTD_CCtx* Context = ZSTD_createCCtx();
  std::vector<std::byte> Window, Target, Frame;
  ~Work() { ZSTD_freeCCtx(Context); }
};

Result<void> compressSegment(Work& w, Segment& s, const Input& base, const Input& target,
                             const MakeOptions& options) {
  if (w.Context == nullptr) return std::unexpected(Error("zstd: out of memory"));
  w.Window.resize(s.BaseLength);
  if (s.BaseLength > 0) LUM_TRY(base.Read(s.BaseOffset, w.Window), "reading the base: {}");
  w.Target.resize(s.TargetLength);
  LUM_TRY(target.Read(s.TargetOffset, w.Target), "reading the target: {}");
  s.TargetSHA256 = sha256Of(w.Target);
  ZSTD_CCtx* c = w.Context;
  ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, options.Level);
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1);
  if (s.BaseLength > 0) {
    const int windowLog = std::max(10,
                                   static_cast<int>(std::bit_width(s.BaseLength + s.TargetLength - 1)));
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog);
    ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtx_refPrefix(c, w.Window.data(), w.Window.size());
  }
  w.Frame.resize(ZSTD_compressBound(s.TargetLength));
  const size_t n = ZSTD_compress2(c, w.Frame.data(), w.Frame.size(), w.Target.data(), w.Target.size());
  if (ZSTD_isError(n)) return std::unexpected(Error(fmt::format("zstd: {}", ZSTD_getErrorName(n))));
  w.Frame.resize(n);
  s.FrameLength = n;
  return {};
}

}  // namespace

Result<Made> makePatch(const Input& base, const Input& target, platform::File& out,
                       const MakeOptions& options) {
  Header header;
  std::vector<std::byte> buffer;
  header.BaseSize = base.Size;
  header.TargetSize = target.Size;
  LUM_ASSIGN_OR_RETURN(header.BaseSHA256, hashInput(base, buffer));
  buffer = {};
  for (uint64_t at = 0; at < target.Size; at += options.SegmentTarget) {
    Segment& s = header.Segments.emplace_back();
    s.TargetOffset = at;
    s.TargetLength = std::min(options.SegmentTarget, target.Size - at);
    placeWindow(s, base.Size, options.BaseWindow);
  }
  header.Length = headerLength(header.Segments.size());

  // Workers compress segments in any order and write them in order: each waits for its
  // turn, so that a frame's offset is known when it is written.
  std::mutex lock;
  std::condition_variable turn;
  size_t written = 0;
  uint64_t offset = header.Length;
  Sha256 targetSha;
  std::optional<Error> failure;
  std::atomic<size_t> next{0};
  auto work = [&] {
    Work w;
    for (size_t i; (i = next++) < header.Segments.size();) {
      Segment& s = header.Segments[i];
      Result<void> made = compressSegment(w, s, base, target, options);
      std::unique_lock<std::mutex> held(lock);
      turn.wait(held, [&] { return written == i || failure; });
      if (failure) return;
      if (made) made = out.writeAt(offset, w.Frame);
      if (!made) {
        failure = made.error();
        turn.notify_all();
        return;
      }
      targetSha.update(w.Target);
      offset += s.FrameLength;
      ++written;
      turn.notify_all();
    }
  };
  const unsigned count = std::clamp<unsigned>(options.Workers, 1,
                                              std::max<size_t>(header.Segments.size(), 1));
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < count; ++i) workers.emplace_back(work);
  work();
  for (std::thread& t : workers) t.join();
  if (failure) return std::unexpected(*failure);
  header.TargetSHA256 = targetSha.finish();
  LUM_TRY(out.writeAt(0, encodeHeader(header)));
  return Made{offset, header.BaseSHA256, header.TargetSHA256};
}

Result<bool> worthCompressing(const Input& input, double percent) {
  constexpr uint64_t kSample = 1 << 20;
  constexpr int kSamples = 8;
  if (input.Size == 0) return false;
  std::vector<std::byte> sample, packed(ZSTD_compressBound(kSample));
  uint64_t read = 0, shrunk = 0;
  for (int i = 0; i < kSamples; ++i) {
    const uint64_t length = std::min(kSample, input.Size);
    const uint64_t at = (input.Size - length) / (kSamples - 1) * i;
    sample.resize(length);
    LUM_TRY(input.Read(at, sample));
    const size_t n = ZSTD_compress(packed.data(), packed.size(), sample.data(), length, 1);
    if (ZSTD_isError(n)) return std::unexpected(Error(fmt::format("zstd: {}", ZSTD_getErrorName(n))));
    read += length;
    shrunk += std::min<uint64_t>(n, length);
    if (length == input.Size) break;
  }
  return static_cast<double>(read - shrunk) >= static_cast<double>(read) * percent / 300.0;
}

}  // namespace lum::patch
