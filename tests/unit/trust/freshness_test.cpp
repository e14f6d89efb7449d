// Freshness: the UTC time form, the channel rule, the three members read from a manifest's
// bytes, and the channel, rollback and expiry decisions at their boundaries.
#include <gtest/gtest.h>

#include <string>

#include "launcher/trust/channel.h"
#include "launcher/trust/freshness.h"

namespace lum {
namespace {

using namespace std::chrono;

// For texts that must parse. A refusal is recorded as a failure and the epoch is returned, so the
// calling test goes on without reading an empty result.
UtcTime at(std::string_view text) {
  Result<UtcTime> t = parseUtcTime(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : UtcTime{};
}

TEST(FreshnessTest, UtcTimeTakesOnlyOneForm) {
  EXPECT_EQ(at("1970-01-01T00:00:00Z").time_since_epoch().count(), 0);
  // 20849 days after the epoch, plus 12 hours and 59 seconds: 20849 * 86400 + 43200 + 59 =
  // 1801396859.
  EXPECT_EQ(at("2027-01-31T12:00:59Z").time_since_epoch().count(), 1'801'396'859);
  // Parsing and printing must be inverse to each other, here for a leap day and for the last year
  // that four digits can hold.
  for (const char* good : {"2024-02-29T23:59:59Z", "9999-12-31T00:00:00Z", "2000-01-01T00:00:00Z"}) {
    EXPECT_EQ(utcTimeText(at(good)), good);
  }
  // Dates missing from the calendar (2023 has no 29 February), fields one past their range,
  // lower-case letters, missing or other zone forms, and wrong widths. Second 60 is refused, so
  // leap seconds cannot be written. "+026" has the right width, but a sign is not a digit.
  for (const char* bad :
       {"2023-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-04-31T00:00:00Z",
        "2026-01-01T24:00:00Z", "2026-01-01T00:60:00Z", "2026-01-01T00:00:60Z",
        "2026-01-01t00:00:00Z", "2026-01-01T00:00:00z", "2026-01-01T00:00:00", "2026-01-01",
        "2026-01-01T00:00:00+00:00", "2026-01-01 00:00:00Z", "2026-1-01T00:00:00Z",
        "+026-01-01T00:00:00Z", "2026-01-01T00:00:00Z ", ""}) {
    Result<UtcTime> t = parseUtcTime(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().text(), "ungültige Zeit \"" + std::string(bad) +
                                    "\": erwartet wird JJJJ-MM-TTTHH:MM:SSZ in UTC");
  }
}

TEST(FreshnessTest, ReadsTheMembersExactlyOnceByTheManifestReadersRules) {
  // Valid members from which the documents below are put together, so that each refused document
  // departs from a good one in one respect.
  const std::string expires = "\"expires\": \"2027-01-31T12:00:00Z\"";
  const std::string channel = "\"channel\": \"beta-2\"";
  const std::string both = expires + ", " + channel;
  // Deeper than simdjson's own default, well within the manifest reader's limit.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  // The upper limit is 2^63 - 1, although the value is kept in a uint64_t: the cases refuse 2^63
  // and 2^64 - 1 as well, with the same text as zero, a negative number, a fraction, a string or a
  // duplicate.
  const std::string sequenceRule = "\"sequence\" muss genau einmal als ganze Zahl von 1 bis "
                                   "9223372036854775807 stehen";
  struct Case {
    std::string Document;
    uint64_t Sequence;  // 0: refused
    // A text ending in ": " is only the beginning of the expected message.
    std::string Error;
  };
  const Case cases[] = {
      {"{\"sequence\": 7, " + both + ", \"format\": 1}", 7, ""},
      {"{\"format\": 1, " + both + ", \"sequence\": 9223372036854775807}",
       9223372036854775807u, ""},
      // What the manifest reader accepts is read here too: invalid UTF-8 anywhere, deep
      // nesting in a member it ignores.
      {"{\"sequence\": 7, " + both + ", \"gameVersion\": \"1.0 \xff\xfe\"}", 7, ""},
      {"{\"sequence\": 7, " + both + ", \"comment\": " + deep + "}", 7, ""},
      {"{" + both + "}", 0, "\"sequence\" fehlt"},
      {"{\"sequence\": 7, " + channel + "}", 0, "\"expires\" fehlt"},
      {"{\"sequence\": 7, " + expires + "}", 0, "\"channel\" fehlt"},
      // Spelt otherwise, a member is not the one the publisher signs: it counts as absent.
      {"{\"Sequence\": 7, " + both + "}", 0, "\"sequence\" fehlt"},
      {"{\"sequence\": 7, " + expires + ", \"Channel\": \"beta\"}", 0, "\"channel\" fehlt"},
      {"{\"sequence\": 0, " + both + "}", 0, sequenceRule},
      {"{\"sequence\": -3, " + both + "}", 0, sequenceRule},
      {"{\"sequence\": 1.5, " + both + "}", 0, sequenceRule},
      {"{\"sequence\": \"7\", " + both + "}", 0, sequenceRule},
      {"{\"sequence\": 9223372036854775808, " + both + "}", 0, sequenceRule},
      {"{\"sequence\": 18446744073709551615, " + both + "}", 0, sequenceRule},
      {"{\"sequence\": 7, \"sequence\": 8, " + both + "}", 0, sequenceRule},
      {"{\"sequence\": 7, " + both + ", " + expires + "}", 0,
       "\"expires\" muss genau einmal als Text stehen"},
      {"{\"sequence\": 7, \"expires\": 1801396800, " + channel + "}", 0,
       "\"expires\" muss genau einmal als Text stehen"},
      {"{\"sequence\": 7, \"expires\": \"2027-01-31\", " + channel + "}", 0,
       "ungültige Zeit \"2027-01-31\": erwartet wird JJJJ-MM-TTTHH:MM:SSZ in UTC"},
      {"{\"sequence\": 7, " + both + ", " + channel + "}", 0,
       "\"channel\" muss genau einmal als Text stehen"},
      {"{\"sequence\": 7, " + expires + ", \"channel\": null}", 0,
       "\"channel\" muss genau einmal als Text stehen"},
      {"{\"sequence\": 7, " + expires + ", \"channel\": \"../stable\"}", 0,
       "ungültiger Kanalname \"../stable\": erlaubt sind 1 bis 32 Zeichen a-z, 0-9 und -, am "
       "Anfang ein Buchstabe oder eine Ziffer"},
      {"[{\"sequence\": 7, " + both + "}]", 0, "manifest.json ist kein JSON-Objekt"},
      {"{\"sequence\": 7, " + both + "} {}", 0, "manifest.json ist ungültig: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Document.substr(0, 120));
    Result<Freshness> f = readFreshness(c.Document);
    // Zero can stand for "refused" because the smallest sequence accepted is 1.
    if (c.Sequence == 0) {
      ASSERT_FALSE(f);
      EXPECT_TRUE(f.error().text().starts_with(c.Error)) << f.error().text();
      // For broken JSON, more text may follow the colon, so only the beginning is compared there;
      // every other message must match in full.
      if (!c.Error.ends_with(": ")) {
        EXPECT_EQ(f.error().text(), c.Error);
      }
    } else {
      ASSERT_TRUE(f) << f.error().text();
      EXPECT_EQ(f->Sequence, c.Sequence);
      // The same for each accepted case, since all of them contain `both`.
      EXPECT_EQ(f->Expires, at("2027-01-31T12:00:00Z"));
      EXPECT_EQ(f->Channel, "beta-2");
    }
  }
}

// Names that would change what a path or a line does, and names Windows opens as devices.
TEST(FreshnessTest, ChannelNamesCannotActAsPaths) {
  // "com10", "con-1" and "lpt" only resemble device names and stay allowed. The last name has 32
  // characters, the longest permitted; the list below has one with 33.
  for (const char* good : {"stable", "beta", "0", "beta-2", "com10", "con-1", "lpt", "abcdefghijklmnopqrstuvwxyz012345"}) {
    EXPECT_TRUE(validateChannelName(good)) << good;
  }
  const std::string rule = "erlaubt sind 1 bis 32 Zeichen a-z, 0-9 und -, am Anfang ein "
                           "Buchstabe oder eine Ziffer";
  // The message quotes the refused name before the rule, so only its end is compared.
  for (const char* bad : {"", "-beta", "Beta", "be ta", "beta/x", "..", ".", "a.b", "a\\b", "a:b",
                          "stable\n", "abcdefghijklmnopqrstuvwxyz0123456", "b\xc3\xa9ta"}) {
    Result<void> refused = validateChannelName(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().text().ends_with(rule)) << refused.error().text();
  }
  // These satisfy the rule on characters and length, so they need a check and a message of their
  // own.
  for (const char* device : {"con", "nul", "aux", "prn", "com1", "lpt9", "com0"}) {
    Result<void> refused = validateChannelName(device);
    ASSERT_FALSE(refused) << device;
    EXPECT_EQ(refused.error().text(),
              "ungültiger Kanalname \"" + std::string(device) + "\": unter Windows ein Gerätename");
  }
}

TEST(FreshnessTest, RefusesRollbackAndExpiryAtTheirBoundaries) {
  const UtcTime expiry = at("2027-01-31T12:00:00Z");
  // Each case judges this same release, sequence 5; only the highest accepted sequence, the clock
  // and the followed channel vary.
  const Freshness release{5, expiry, "stable"};
  struct Case {
    uint64_t Highest;
    UtcTime Now;
    std::string Error;  // empty: accepted
    // Defaults to the release's own channel, so only the case about a foreign channel names one.
    std::string_view Channel = "stable";
  };
  // Only a sequence below the highest accepted is a rollback: 5 passes against 4 and 5 and fails
  // against 6. The clock may reach expiry plus the allowance, that instant included; one second
  // later is refused, and the message names the signed expiry without the allowance.
  const Case cases[] = {
      {0, expiry - hours(24 * 20), ""},
      {4, expiry, ""},
      {5, expiry, ""},  // the same release checked again
      {5, expiry + kClockSkewAllowance, ""},
      {5, expiry + kClockSkewAllowance + seconds(1),
       "Manifest ist abgelaufen (gültig bis 2027-01-31T12:00:00Z)"},
      {6, expiry - hours(1),
       "Manifest ist älter als das zuletzt angenommene (Sequenz 5, angenommen war schon 6)"},
      {0, expiry, "Manifest gehört zum Kanal \"stable\", dieser Launcher folgt \"beta\"", "beta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Highest);
    Result<void> verdict = checkFreshness(release, c.Channel, c.Highest, c.Now);
    if (c.Error.empty()) {
      // The streamed text is evaluated only if the expectation fails, so error() is not called on
      // an accepted verdict.
      EXPECT_TRUE(verdict) << verdict.error().text();
    } else {
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error().text(), c.Error);
    }
  }
}

}  // namespace
}  // namespace lum
