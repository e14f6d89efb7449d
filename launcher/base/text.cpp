/*
 * Decodes, cleans, trims, lower-cases, converts and escapes UTF-8 text, and parses decimal
 * integers. Most of the text work rests on decodeRune: a loop decodes at a byte position, handles
 * the code point and advances by the returned length, which is at least 1, so malformed input
 * cannot stall it. appendUTF8 is the way back to bytes. The functions share no mutable state;
 * results are new strings, appended output or, for trimSpace, a view into the caller's text.
 */
#include "launcher/base/text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace lum {

namespace {

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// `pos` must be below text.size(): the lead byte is read unconditionally, and `left` would wrap
// around for a larger position.
DecodedRune decodeRune(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const size_t left = text.size() - pos;
  const unsigned char c0 = byte(0);
  if (c0 < 0x80) return {c0, 1};
  const DecodedRune bad{kReplacementChar, 1};
  // Lead bytes C0 and C1 are left out because they could only encode values below 0x80, which
  // would be overlong.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (left < 2 || !isContinuation(byte(1))) return bad;
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (byte(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (left < 3 || !isContinuation(byte(1)) || !isContinuation(byte(2))) return bad;
    char32_t r = ((c0 & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    // The bit pattern alone admits bad values: E0 80 80 yields 0, an overlong form, and ED A0 80
    // yields the surrogate 0xD800.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return bad;
    return {r, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (left < 4 || !isContinuation(byte(1)) || !isContinuation(byte(2)) ||
        !isContinuation(byte(3))) {
      return bad;
    }
    char32_t r = ((c0 & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                 (byte(3) & 0x3F);
    // F0 80 80 80 is overlong, and F4 90 80 80 yields 0x110000, just past the Unicode range.
    if (r < 0x10000 || r > 0x10FFFF) return bad;
    return {r, 4};
  }
  return bad;
}

void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string toValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    DecodedRune d = decodeRune(text, pos);
    // The length tells an error from a genuine U+FFFD in the text, which decodes to the same value
    // with length 3.
    if (d.Rune == kReplacementChar && d.Length == 1) {
      appendUTF8(out, kReplacementChar);
    } else {
      out.append(text.substr(pos, d.Length));
    }
    pos += d.Length;
  }
  return out;
}

// The result points into `text`, so it must not outlive the caller's buffer.
std::string_view trimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    DecodedRune d = decodeRune(text, begin);
    bool valid = !(d.Rune == kReplacementChar && d.Length == 1);
    if (!valid || !isUnicodeSpace(d.Rune)) break;
    begin += d.Length;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point (at most 4 bytes).
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           isContinuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    DecodedRune d = decodeRune(text, start);
    // The decoded code point must end exactly at `end`. For "a" followed by a stray 0x80, the step
    // back reaches "a", whose length of 1 falls short of `end`, so trimming stops and the stray
    // byte stays.
    if (start + d.Length != end || !isUnicodeSpace(d.Rune)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::u16string> u16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size() + 1);
  for (size_t pos = 0; pos < text.size();) {
    DecodedRune d = decodeRune(text, pos);
    if (d.Rune == 0) return std::nullopt;
    if (d.Rune >= 0x10000) {
      // Splits the 20-bit offset into a surrogate pair: U+1F600 gives v = 0xF600, whose upper ten
      // bits 0x3D make 0xD83D and lower ten bits 0x200 make 0xDE00.
      char32_t v = d.Rune - 0x10000;
      out += static_cast<char16_t>(0xD800 + (v >> 10));
      out += static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      out += static_cast<char16_t>(d.Rune);
    }
    pos += d.Length;
  }
  return out;  // std::u16string keeps its own terminating NUL for c_str().
}

std::optional<long long> parseDecimal(std::string_view text) {
  // from_chars accepts a leading '-' but not '+', so the plus is removed here. Without the second
  // check "+-5" would parse as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so the end check is what refuses "12a".
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

namespace {

struct LowerMapping {
  uint32_t From;
  uint32_t To;
};

constexpr LowerMapping kLowerMappings[] = {
#include "launcher/base/unicode_lower_table.inc"
};

}  // namespace

char32_t lowerRune(char32_t rune) {
  if (rune < 0x80) return (rune >= 'A' && rune <= 'Z') ? rune + ('a' - 'A') : rune;
  // The binary search needs the table sorted by ascending From.
  const auto* it = std::lower_bound(
      std::begin(kLowerMappings), std::end(kLowerMappings), rune,
      [](const LowerMapping& m, char32_t r) { return m.From < static_cast<uint32_t>(r); });
  if (it != std::end(kLowerMappings) && it->From == static_cast<uint32_t>(rune)) return it->To;
  return rune;
}

std::string unicodeLower(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Pure ASCII text gives the same result without decoding or table lookups.
  if (ascii) return asciiLower(text);
  std::string out;
  out.reserve(text.size() + 4);
  for (size_t pos = 0; pos < text.size();) {
    DecodedRune d = decodeRune(text, pos);
    appendUTF8(out, lowerRune(d.Rune));
    pos += d.Length;
  }
  return out;
}

namespace {
std::string hexEscape(char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto v = static_cast<unsigned char>(c);
  return std::string("\\u00") + kHex[v >> 4] + kHex[v & 0x0F];
}
}  // namespace

void appendJSONString(std::string& out, std::string_view text) {
  out += '"';
  // Cleaning the text first lets the loop work byte by byte: bytes of multi-byte sequences match
  // no case and are copied through.
  for (char c : toValidUTF8(text)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative
        // and be escaped as a control character.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += hexEscape(c);
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace lum
