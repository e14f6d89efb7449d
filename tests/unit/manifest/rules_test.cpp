#include "launcher/manifest/rules.h"

#include <gtest/gtest.h>

#include "tests/support/error_text.h"

namespace lum {
namespace {

using test::errorText;

TEST(RulesTest, LogicalPaths) {
  const std::string bad = "ungültiger Resource-Pfad";
  const std::string absolute = "absolute/unsichere Resource-Pfade sind nicht erlaubt";
  const std::string unsafe = "Resource-Pfad enthält unsichere Segmente";
  // Dots are refused only as a whole segment, so "..." and "a..b" pass. A double or closing slash
  // leaves an empty segment, which is unsafe as well.
  struct Case { std::string path, want; } cases[] = {
      {"a/b.c", ""}, {"...", ""}, {"a..b", ""}, {".hidden", ""}, {"textures/stone.png", ""},
      {"", bad}, {std::string("a\0b", 3), bad}, {"a\\b", bad},
      {"/a", absolute}, {"~a", absolute}, {"C:x", absolute}, {"a/b:c", absolute},
      {"a//b", unsafe}, {"./a", unsafe}, {"a/", unsafe}, {"a/./b", unsafe},
      {"a/../b", unsafe}, {"..", unsafe}, {"../a", unsafe}, {".", unsafe},
  };
  for (const Case& c : cases) EXPECT_EQ(errorText(validateLogicalPath(c.path)), c.want) << c.path;
}

TEST(RulesTest, RemotePaths) {
  const std::string bad = "ungültiger Server-Pfad";
  const std::string unsafe = "Server-Pfad enthält unsichere Segmente";
  // Server paths may start with a tilde and hold a colon, which logical paths may not; the
  // sequence "://" is still refused.
  struct Case { std::string name, want; } cases[] = {
      {"~x/y", ""}, {"a:b", ""}, {"files/ab12.bin", ""},
      {"http://x/y", bad}, {"a://b", bad}, {"/y", bad}, {"", bad}, {"a\\b", bad},
      {std::string("a\0", 2), bad},
      {"a/../y", unsafe}, {"a//y", unsafe}, {"..", unsafe}, {"a/", unsafe},
  };
  for (const Case& c : cases) EXPECT_EQ(errorText(validateRemotePath(c.name)), c.want) << c.name;
}

TEST(RulesTest, RFSafe) {
  // A closing slash is accepted here, in contrast to both path checks above, while tab, line feed
  // and carriage return are refused.
  struct Case { std::string name; bool safe; } cases[] = {
      {"a/b", true}, {"a/", true}, {"..x", true}, {"Lumenfall.RF1", true},
      {"", false}, {"/a", false}, {"a//b", false}, {"a/./b", false}, {"..", false},
      {"a/..", false}, {"a\\b", false}, {"C:x", false}, {"a\tb", false}, {"a\nb", false},
      {"a\rb", false}, {std::string("a\0b", 3), false}, {".", false},
  };
  for (const Case& c : cases) EXPECT_EQ(rfSafe(c.name), c.safe) << c.name;
}

// The rules look at many bytes at a time: a byte they refuse is found wherever it stands in
// a text of any length, and a harmless one nowhere.
TEST(RulesTest, EveryPositionOfEveryLength) {
  const std::string bad = "ungültiger Resource-Pfad";
  const std::string absolute = "absolute/unsichere Resource-Pfade sind nicht erlaubt";
  const std::string unsafe = "Resource-Pfad enthält unsichere Segmente";
  const std::string badRemote = "ungültiger Server-Pfad";
  const std::string unsafeRemote = "Server-Pfad enthält unsichere Segmente";
  struct Case { std::string inner, logical, remote; bool safe; } cases[] = {
      {":", absolute, "", false},
      {"\\", bad, badRemote, false},
      {std::string(1, '\0'), bad, badRemote, false},
      {"//", unsafe, unsafeRemote, false},
      {"/./", unsafe, unsafeRemote, false},
      {"/../", unsafe, unsafeRemote, false},
      {"://", absolute, badRemote, false},
      {"\t", "", "", false},
      {"\x01", "", "", true},
      {"/.x", "", "", true},
      {"/x", "", "", true},
  };
  for (const Case& c : cases) {
    for (size_t length = 1; length <= 40; ++length) {
      for (size_t at = 1; at < length; ++at) {
        const std::string text = std::string(at, 'a') + c.inner + std::string(length - at, 'a');
        EXPECT_EQ(errorText(validateLogicalPath(text)), c.logical) << text;
        EXPECT_EQ(errorText(validateRemotePath(text)), c.remote) << text;
        EXPECT_EQ(rfSafe(text), c.safe) << text;
      }
    }
  }
  // At the end of a text of any length.
  for (size_t length = 1; length <= 40; ++length) {
    const std::string text = std::string(length, 'a') + "/";
    EXPECT_EQ(errorText(validateLogicalPath(text)), unsafe) << text;
    EXPECT_EQ(errorText(validateLogicalPath(text + ".")), unsafe) << text;
    EXPECT_EQ(errorText(validateLogicalPath(text.substr(0, length) + ":")), absolute) << text;
    EXPECT_FALSE(rfSafe(text + "/")) << text;
  }
}

TEST(RulesTest, HashTexts) {
  const std::string lower(64, 'a');
  const std::string upper(64, 'A');
  EXPECT_TRUE(rfSHA(lower));
  // This check takes the text as it stands, without trimming or folding case, unlike
  // normalizeHash() below.
  EXPECT_FALSE(rfSHA(upper));
  EXPECT_FALSE(rfSHA(" " + lower));
  EXPECT_FALSE(rfSHA(std::string(63, 'a') + "g"));

  struct Case { std::string in, want, error; } cases[] = {
      {upper, lower, ""},
      {"  " + upper + "\t\n", lower, ""},
      {std::string(63, 'a'), "", "SHA-256 muss 64 Hex-Zeichen haben"},
      {std::string(65, 'a'), "", "SHA-256 muss 64 Hex-Zeichen haben"},
      {std::string(63, 'a') + "x", "", "ungültiger SHA-256"},
      // Lower-casing is Unicode's, and the length counts after it: the Kelvin sign (3
      // bytes) becomes "k", a dotted capital I (2 bytes) becomes "i".
      {std::string(63, 'a') + "\u212a", "", "ungültiger SHA-256"},
      {std::string(62, 'a') + "\u0130", "", "SHA-256 muss 64 Hex-Zeichen haben"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = normalizeHash(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().text(), c.error);
      EXPECT_EQ(decodeHash32(c.in).error().text(), c.error);
    }
  }
  // 4 + 58 + 2 characters make 64, or 32 bytes: ff is byte 1 and the capital 1A is byte 31.
  std::string text = "00ff" + std::string(58, '0') + "1A";
  Result<Digest32> d = decodeHash32(" " + text + " ");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)[0], 0x00);
  EXPECT_EQ((*d)[1], 0xff);
  EXPECT_EQ((*d)[31], 0x1a);
  EXPECT_EQ(hexLower(*d), "00ff" + std::string(58, '0') + "1a");
}

// The one comparison of hash texts: what this program writes (lower case) against what a
// publisher may write.
TEST(RulesTest, SameSHA256) {
  const std::string lower = "00ff" + std::string(58, 'a') + "1b";
  const std::string upper = "00FF" + std::string(58, 'A') + "1B";
  struct Case { const char* name; std::string a, b; bool same; } cases[] = {
      {"the same text", lower, lower, true},
      {"upper case against lower case", lower, upper, true},
      {"mixed case", lower, "00Ff" + std::string(58, 'a') + "1B", true},
      {"blanks around one text", lower, " " + upper + "\n", true},
      {"one digit differs", lower, "00ff" + std::string(58, 'a') + "1c", false},
      {"one digit short", lower, lower.substr(1), false},
      {"not hexadecimal, even when equal", std::string(64, 'g'), std::string(64, 'g'), false},
      {"empty, even when equal", "", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameSHA256(c.a, c.b), c.same) << c.name;
    EXPECT_EQ(sameSHA256(c.b, c.a), c.same) << c.name << ", the other way round";
  }
}

TEST(RulesTest, ServerURLs) {
  // The base ends in a slash and the escaped name is put directly behind it.
  const std::string base = "https://patch.example/lumenfall/";
  // A raw question mark or hash sign would start a query or fragment, and a raw percent sign an
  // escape, so these are encoded. Other letters are encoded per UTF-8 byte: U+00E4 becomes C3 and
  // A4.
  struct Case { std::string name, want; } cases[] = {
      {"manifest.json", base + "manifest.json"},
      {"data/a b.bin", base + "data/a%20b.bin"},
      {"q?x#y%z", base + "q%3Fx%23y%25z"},
      {"~t/a:b;c=d@e+f", base + "~t/a:b;c=d@e+f"},
      {"\u00e4.bin", base + "%C3%A4.bin"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = resolveServerURL(base, c.name);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want);
  }
  // The messages are those of validateRemotePath(), so a refused path yields no address.
  EXPECT_EQ(resolveServerURL(base, "../x").error().text(), "Server-Pfad enthält unsichere Segmente");
  EXPECT_EQ(resolveServerURL(base, "/x").error().text(), "ungültiger Server-Pfad");
}

}  // namespace
}  // namespace lum
