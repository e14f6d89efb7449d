/*
 * Digs the family name out of a font file's raw bytes. fontFamilyName walks the table directory to
 * the name table, ranks the family records there by platform and language, and has the winner's
 * text turned into UTF-8 by one of two converters, which both build on appendUTF8. Reader's u16
 * and u32 index without a check, so has() must have covered the range before they are called.
 */
#include "platform/win32/ui/font_names.h"

#include <cstdint>

namespace lum::platform::win32 {

namespace {

constexpr uint32_t nameTag = 0x6E616D65;  // "name"
constexpr uint16_t familyNameId = 1;
constexpr uint16_t windowsPlatform = 3, macintoshPlatform = 1;
constexpr uint16_t usEnglish = 0x0409;

constexpr char32_t replacementCharacter = 0xFFFD;

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Big-endian reads that report a read past the end instead of making one.
struct Reader {
  std::span<const unsigned char> Bytes;
  // Written as a subtraction because at + n could wrap around; the first test keeps size() - at
  // from going below zero.
  bool has(size_t at, size_t n) const { return at <= Bytes.size() && n <= Bytes.size() - at; }
  uint16_t u16(size_t at) const { return static_cast<uint16_t>(Bytes[at] << 8 | Bytes[at + 1]); }
  uint32_t u32(size_t at) const { return uint32_t{u16(at)} << 16 | u16(at + 2); }
};

std::string utf8OfUtf16BigEndian(std::span<const unsigned char> s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    char32_t unit = static_cast<char32_t>(s[i] << 8 | s[i + 1]);
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < s.size()) {
      const char32_t low = static_cast<char32_t>(s[i + 2] << 8 | s[i + 3]);
      if (low >= 0xDC00 && low < 0xE000) {
        // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
        // extra step of 2 then skips the low half.
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    // A half without its partner has no UTF-8 form, so it becomes U+FFFD.
    appendUTF8(out, unit >= 0xD800 && unit < 0xE000 ? replacementCharacter : unit);
  }
  return out;
}

std::string utf8OfLatin1(std::span<const unsigned char> s) {
  std::string out;
  for (unsigned char c : s) appendUTF8(out, c);
  return out;
}

}  // namespace

std::optional<std::string> fontFamilyName(std::span<const unsigned char> file) {
  const Reader r{file};
  if (!r.has(0, 12)) return std::nullopt;
  const uint16_t tables = r.u16(4);
  size_t name = 0, nameLength = 0;
  for (size_t i = 0; i < tables; ++i) {
    // Directory records of 16 bytes follow a 12-byte header, so the third starts at 44.
    const size_t record = 12 + i * 16;
    if (!r.has(record, 16)) return std::nullopt;
    if (r.u32(record) == nameTag) {
      name = r.u32(record + 8);
      nameLength = r.u32(record + 12);
      break;
    }
  }
  // A file without a name table leaves nameLength at 0 and ends here too. The 6 bytes are the
  // table header read next.
  if (nameLength == 0 || !r.has(name, nameLength) || nameLength < 6) return std::nullopt;
  const Reader table{file.subspan(name, nameLength)};
  const uint16_t count = table.u16(2);
  const size_t strings = table.u16(4);

  // The best entry: Windows in US English, then Windows in any language, then Macintosh.
  int bestRank = 0;
  std::optional<std::string> best;
  for (size_t i = 0; i < count; ++i) {
    const size_t record = 6 + i * 12;
    if (!table.has(record, 12)) break;
    if (table.u16(record + 6) != familyNameId) continue;
    const uint16_t platform = table.u16(record);
    const uint16_t language = table.u16(record + 4);
    int rank = 0;
    if (platform == windowsPlatform) rank = language == usEnglish ? 3 : 2;
    if (platform == macintoshPlatform && table.u16(record + 2) == 0) rank = 1;
    // Other platforms stay at rank 0 and drop out here; among equals the first record wins.
    if (rank <= bestRank) continue;
    const size_t length = table.u16(record + 8);
    const size_t at = strings + table.u16(record + 10);
    // A record whose text is empty or out of bounds is passed over before bestRank rises, so a
    // later one of lower rank can still be chosen.
    if (length == 0 || !table.has(at, length)) continue;
    const auto text = table.Bytes.subspan(at, length);
    best = platform == windowsPlatform ? utf8OfUtf16BigEndian(text) : utf8OfLatin1(text);
    bestRank = rank;
  }
  return best;
}

}  // namespace lum::platform::win32
