/*
 * Reads exact byte counts from archive files and quotes text for messages. BoundedReader walks one
 * region of a file forwards: read() serves bytes from a block buffer, calls refill() when that is
 * empty, and lets large fields bypass it through readExactAt(). Data that ends too early gives the
 * same end-of-data error on each of these paths.
 */
#include "launcher/archive/archive_io.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "launcher/base/text.h"

namespace lum {

Error endOfDataError() { return Error("unexpected end of data"); }

Result<void> readExactAt(platform::File& file, uint64_t offset, std::span<std::byte> out) {
  // A short count is no error to readAt, so it is turned into one here; `out` may then be partly
  // filled.
  LUM_ASSIGN_OR_RETURN(size_t got, file.readAt(offset, out));
  if (got != out.size()) return std::unexpected(endOfDataError());
  return ok();
}

BoundedReader::BoundedReader(platform::File& file, uint64_t start, uint64_t limit,
                             size_t blockSize)
    : file_(file),
      start_(start),
      limit_(limit),
      filePos_(start),
      buffer_(std::make_unique_for_overwrite<std::byte[]>(blockSize)),
      blockSize_(blockSize) {}

Result<void> BoundedReader::refill() {
  // filePos_ is the offset of the next byte not yet loaded, not of the next byte handed out. With
  // 4096-byte blocks and a limit of 10000, the third refill has 8192 loaded and asks for only
  // 1808, so it never reads past the region.
  const uint64_t loaded = filePos_ - start_;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(blockSize_, limit_ - loaded));
  LUM_ASSIGN_OR_RETURN(size_t got, file_.readAt(filePos_, std::span(buffer_.get(), want)));
  // A short but non-empty block is accepted, because read() refills again as needed.
  if (got == 0) return std::unexpected(endOfDataError());
  filePos_ += got;
  bufferBegin_ = 0;
  bufferEnd_ = got;
  return ok();
}

Result<void> BoundedReader::read(std::span<std::byte> out) {
  // Asking for more than the region holds can only end in the end-of-data error, so it
  // fails before anything is read or allocated for it.
  if (out.size() > remaining()) return std::unexpected(endOfDataError());
  size_t done = 0;
  while (done < out.size()) {
    if (bufferBegin_ == bufferEnd_) {
      const size_t missing = out.size() - done;
      // The buffer is empty here, so filePos_ is exactly where the missing bytes begin. Bypassing
      // the buffer leaves it empty, and the next read continues from the advanced filePos_.
      if (missing >= blockSize_) {
        // A large field goes straight into its destination.
        LUM_TRY(readExactAt(file_, filePos_, out.subspan(done)));
        filePos_ += missing;
        done += missing;
        break;
      }
      LUM_TRY(refill());
    }
    const size_t n = std::min(out.size() - done, bufferEnd_ - bufferBegin_);
    std::memcpy(out.data() + done, buffer_.get() + bufferBegin_, n);
    bufferBegin_ += n;
    done += n;
  }
  consumed_ += out.size();
  return ok();
}

namespace {

// Code points that a message shows escaped: controls, separators other than the ASCII
// space, format characters, private use and non-characters.
bool invisible(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return true;
  switch (r) {
    case 0x00A0: case 0x00AD: case 0x061C: case 0x06DD: case 0x070F: case 0x1680:
    case 0x180E: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF: case 0x110BD:
    case 0xE0001:
      return true;
    default:
      break;
  }
  // The mask test catches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  return (r >= 0x0600 && r <= 0x0605) || (r >= 0x2000 && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) ||
         (r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF9 && r <= 0xFFFB) ||
         (r & 0xFFFE) == 0xFFFE || (r >= 0x1D173 && r <= 0x1D17A) ||
         (r >= 0xE0020 && r <= 0xE007F) || r >= 0xF0000;
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    const DecodedRune d = decodeRune(text, pos);
    // The length tells a broken byte from a genuine U+FFFD, which takes three bytes in UTF-8 and
    // is copied unchanged.
    const bool invalid = d.Rune == kReplacementChar && d.Length == 1;
    if (invalid) {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(text[pos]));
    } else {
      switch (d.Rune) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (!invisible(d.Rune)) {
            out.append(text.substr(pos, d.Length));
          } else if (d.Rune < 0x20 || d.Rune == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<uint32_t>(d.Rune));
          } else if (d.Rune < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<uint32_t>(d.Rune));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<uint32_t>(d.Rune));
          }
      }
    }
    pos += d.Length;
  }
  out += '"';
  return out;
}

}  // namespace lum
