// Low-level helpers of the archive readers and writers: little-endian fields, exact
// positioned reads, a bounded buffered reader, and the quoting of paths in messages.
// Internal to lum_archive; any thread, each object used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "errors/result.h"
#include "platform/files.h"

namespace lum {

// The error of a read that ended before the bytes it needed: the file (or the region a
// reader is confined to) is shorter than its header or index says.
Error endOfDataError();

// Reads exactly out.size() bytes at `offset`; a file that ends earlier gives
// endOfDataError(), a failed read its own error.
Result<void> readExactAt(platform::File& file, uint64_t offset, std::span<std::byte> out);

inline uint32_t loadU32(const std::byte* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

inline uint64_t loadU64(const std::byte* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

inline void appendU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline void appendU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Sequential reads from the region [start, start + limit) of a file, through a buffer of
// `blockSize` bytes so that many small fields cost few file reads. A read that would run
// past the region (or past the end of the file) fails with endOfDataError() and reads
// nothing more; the reader never touches bytes outside the region.
class BoundedReader {
 public:
  BoundedReader(platform::File& file, uint64_t start, uint64_t limit, size_t blockSize);

  // Fills all of `out`, or fails.
  Result<void> read(std::span<std::byte> out);
  // Bytes of the region not yet consumed.
  uint64_t remaining() const { return limit_ - consumed_; }

 private:
  Result<void> refill();

  platform::File& file_;
  uint64_t start_;
  uint64_t limit_;
  uint64_t consumed_ = 0;   // bytes handed out so far
  uint64_t filePos_;        // next file position the buffer would load from
  std::unique_ptr<std::byte[]> buffer_;
  size_t blockSize_;
  size_t bufferBegin_ = 0;  // first unconsumed byte in buffer_
  size_t bufferEnd_ = 0;    // end of the loaded bytes in buffer_
};

// The text in double quotes with backslash escapes for quotes, backslashes, control
// characters, invalid UTF-8 and invisible code points, the way paths are shown in
// messages ("%q").
std::string quoteText(std::string_view text);

}  // namespace lum
