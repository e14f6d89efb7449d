// Small text helpers shared by the subsystems. All texts are UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lum {

// The text without leading and trailing white space, with Unicode's notion of white
// space (ASCII blanks and controls \t \n \v \f \r, U+0085, U+00A0 and the Unicode
// space separators).
std::string_view trimSpace(std::string_view text);

// ASCII letters lowered; every other byte unchanged.
std::string asciiLower(std::string_view text);

// The text lower-cased code point by code point with Unicode's simple lower-case mapping
// (so U+0130 becomes "i" and the Kelvin sign "k"); each invalid byte becomes U+FFFD.
// The lengths in bytes of the text and of its lower-case form may differ.
std::string unicodeLower(std::string_view text);

// The simple lower-case mapping of one code point (itself when it has none).
char32_t lowerRune(char32_t rune);

// The text as a NUL-terminated UTF-16 string for platform calls. A text that contains a
// NUL character gives no string; invalid UTF-8 becomes U+FFFD.
std::optional<std::u16string> u16(std::string_view text);

// Parses a whole text as a signed decimal integer (an optional leading '-' or '+'
// followed by digits only); no value on anything else or on overflow.
std::optional<long long> parseDecimal(std::string_view text);

}  // namespace lum

namespace lum {

// One decoded code point and the number of bytes it took. Invalid UTF-8 (a bad lead or
// continuation byte, an overlong form, a surrogate, a value above U+10FFFF, a cut
// sequence) decodes as U+FFFD of length 1, so a decoder always moves on.
struct DecodedRune {
  char32_t Rune;
  size_t Length;
};
inline constexpr char32_t kReplacementChar = 0xFFFD;
DecodedRune decodeRune(std::string_view text, size_t pos);

// Appends the UTF-8 form of `rune` to `out`.
void appendUTF8(std::string& out, char32_t rune);

// The text with every invalid byte replaced by U+FFFD; valid text comes back unchanged.
std::string toValidUTF8(std::string_view text);

}  // namespace lum

namespace lum {

// Appends `text` as a JSON string: in quotes, with quotes, backslashes and control
// characters escaped, invalid UTF-8 replaced by U+FFFD, everything else as is.
void appendJSONString(std::string& out, std::string_view text);

}  // namespace lum
