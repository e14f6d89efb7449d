/*
 * Runs table-driven checks on the text helpers: trimming, conversion to UTF-16, UTF-8 repair,
 * number parsing, lower-casing and JSON quoting. One rule runs through several of them: a byte
 * that is not valid UTF-8 becomes U+FFFD and the text around it survives, whereas trimming leaves
 * such a byte as it is.
 */
#include "launcher/base/text.h"

#include <gtest/gtest.h>

namespace lum {
namespace {

TEST(TextTest, TrimSpaceUsesUnicodeWhiteSpace) {
  struct Case { std::string in, want; } cases[] = {
      {"  abc \t\n", "abc"},
      {"\u00a0\u3000x y\u2009", "x y"},
      {"\u0085a\u0085", "a"},
      {"", ""},
      {" \r\n ", ""},
      {"\xff ", "\xff"},   // an invalid byte is not white space
      {"\u00e4 ", "\u00e4"},
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(TextTest, U16RefusesNulAndEncodesSurrogates) {
  // The explicit length is needed, as the literal alone would end at the NUL. The result is
  // nullopt, which differs from the empty string that empty input gives.
  EXPECT_EQ(u16(std::string("a\0b", 3)), std::nullopt);
  EXPECT_EQ(u16("Lumenfall.Start.7"), std::u16string(u"Lumenfall.Start.7"));
  EXPECT_EQ(u16("\u00fc\U0001F600"), std::u16string(u"\u00fc\U0001F600"));
  EXPECT_EQ(u16("a\xffz"), std::u16string(u"a\uFFFDz"));
  EXPECT_EQ(u16(""), std::u16string());
}

// Bytes are replaced one at a time, not per sequence: the three bytes ED A0 80 give three U+FFFD.
TEST(TextTest, ToValidUTF8ReplacesEachBadByte) {
  struct Case { std::string in, want; } cases[] = {
      {"plain", "plain"},
      {"\u00e4\u20ac\U0001F600", "\u00e4\u20ac\U0001F600"},
      {"a\xffz", "a\uFFFDz"},
      {"\xc3", "\uFFFD"},              // cut sequence
      {"\xc0\xaf", "\uFFFD\uFFFD"},    // overlong
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(toValidUTF8(c.in), c.want);
}

// The whole text must be one number with at most one sign, so nothing is trimmed and no prefix is
// taken. The twenty nines exceed the range of long long and give nullopt instead of a clamped
// value.
TEST(TextTest, ParseDecimalTakesWholeSignedNumbersOnly) {
  struct Case { const char* in; std::optional<long long> want; } cases[] = {
      {"42", 42}, {"-5", -5}, {"+7", 7}, {"0", 0}, {"007", 7},
      {"", std::nullopt}, {"x", std::nullopt}, {"12x", std::nullopt}, {" 1", std::nullopt},
      {"+-1", std::nullopt}, {"99999999999999999999", std::nullopt}, {"1.5", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDecimal(c.in), c.want) << c.in;
}

TEST(TextTest, UnicodeLowerUsesSimpleMappings) {
  // Lower-casing can change the byte length in both directions, so callers must not carry offsets
  // or lengths over from the input. The literal with the invalid byte is split because a hex
  // escape would otherwise take in the B as a further digit.
  struct Case { std::string in, want; } cases[] = {
      {"Textures/Stone.PNG", "textures/stone.png"},
      {"\u00c4RGER", "\u00e4rger"},
      {"\u0130stanbul", "istanbul"},          // one code point, not i + combining dot
      {"\u03a3\u039f\u03a3", "\u03c3\u03bf\u03c3"},  // no final-sigma rule
      {"\u212a", "k"},                        // Kelvin sign: 3 bytes become 1
      {"\u023a", "\u2c65"},                   // 2 bytes become 3
      {"\U00010400", "\U00010428"},           // outside the BMP
      {"\u00df\u1e9e", "\u00df\u00df"},
      {"a\xff" "B", "a\uFFFDb"},                // each invalid byte becomes U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(unicodeLower(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace lum

namespace lum {
namespace {

TEST(TextTest, JSONStringsEscapeQuotesBackslashesAndControls) {
  struct Case { std::string in, want; } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"\u00e4/\u20ac", "\"\u00e4/\u20ac\""},
      {"a\xffz", "\"a\uFFFDz\""},
  };
  for (const Case& c : cases) {
    // The output starts with a character of its own to show that the function appends and keeps
    // what is there.
    std::string out = "x";
    appendJSONString(out, c.in);
    EXPECT_EQ(out, "x" + c.want);
  }
}

}  // namespace
}  // namespace lum
