// Freshness: the UTC time form, the two members read from a manifest's bytes, and the
// rollback and expiry decisions at their boundaries.
#include <gtest/gtest.h>

#include <string>

#include "launcher/trust/freshness.h"

namespace lum {
namespace {

using namespace std::chrono;

UtcTime at(std::string_view text) {
  Result<UtcTime> t = parseUtcTime(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : UtcTime{};
}

TEST(FreshnessTest, UtcTimeTakesOnlyOneForm) {
  EXPECT_EQ(at("1970-01-01T00:00:00Z").time_since_epoch().count(), 0);
  EXPECT_EQ(at("2027-01-31T12:00:59Z").time_since_epoch().count(), 1'801'396'859);
  for (const char* good : {"2024-02-29T23:59:59Z", "9999-12-31T00:00:00Z", "2000-01-01T00:00:00Z"}) {
    EXPECT_EQ(utcTimeText(at(good)), good);
  }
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

TEST(FreshnessTest, ReadsBothMembersExactlyOnce) {
  const std::string expires = "\"expires\": \"2027-01-31T12:00:00Z\"";
  struct Case {
    std::string Document;
    uint64_t Sequence;  // 0: refused
    std::string Error;
  };
  const Case cases[] = {
      {"{\"sequence\": 7, " + expires + ", \"format\": 1}", 7, ""},
      {"{\"format\": 1, " + expires + ", \"sequence\": 9223372036854775807}",
       9223372036854775807u, ""},
      {"{" + expires + "}", 0, "\"sequence\" fehlt"},
      {"{\"sequence\": 7}", 0, "\"expires\" fehlt"},
      // Spelt otherwise, a member is not the one the publisher signs: it counts as absent.
      {"{\"Sequence\": 7, " + expires + "}", 0, "\"sequence\" fehlt"},
      {"{\"sequence\": 0, " + expires + "}", 0, "\"sequence\" muss genau einmal als ganze Zahl ab 1 stehen"},
      {"{\"sequence\": -3, " + expires + "}", 0, "\"sequence\" muss genau einmal als ganze Zahl ab 1 stehen"},
      {"{\"sequence\": 1.5, " + expires + "}", 0, "\"sequence\" muss genau einmal als ganze Zahl ab 1 stehen"},
      {"{\"sequence\": \"7\", " + expires + "}", 0, "\"sequence\" muss genau einmal als ganze Zahl ab 1 stehen"},
      {"{\"sequence\": 18446744073709551615, " + expires + "}", 0,
       "\"sequence\" muss genau einmal als ganze Zahl ab 1 stehen"},
      {"{\"sequence\": 7, \"sequence\": 8, " + expires + "}", 0,
       "\"sequence\" muss genau einmal als ganze Zahl ab 1 stehen"},
      {"{\"sequence\": 7, " + expires + ", " + expires + "}", 0,
       "\"expires\" muss genau einmal als Text stehen"},
      {"{\"sequence\": 7, \"expires\": 1801396800}", 0, "\"expires\" muss genau einmal als Text stehen"},
      {"{\"sequence\": 7, \"expires\": \"2027-01-31\"}", 0,
       "ungültige Zeit \"2027-01-31\": erwartet wird JJJJ-MM-TTTHH:MM:SSZ in UTC"},
      {"[{\"sequence\": 7, " + expires + "}]", 0, "manifest.json ist kein JSON-Objekt"},
      {"{\"sequence\": 7, " + expires + "} {}", 0, "manifest.json ist kein JSON-Objekt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Document);
    Result<Freshness> f = readFreshness(c.Document);
    if (c.Sequence == 0) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().text(), c.Error);
    } else {
      ASSERT_TRUE(f) << f.error().text();
      EXPECT_EQ(f->Sequence, c.Sequence);
      EXPECT_EQ(f->Expires, at("2027-01-31T12:00:00Z"));
    }
  }
}

TEST(FreshnessTest, RefusesRollbackAndExpiryAtTheirBoundaries) {
  const UtcTime expiry = at("2027-01-31T12:00:00Z");
  const Freshness release{5, expiry};
  struct Case {
    uint64_t Highest;
    UtcTime Now;
    std::string Error;  // empty: accepted
  };
  const Case cases[] = {
      {0, expiry - hours(24 * 20), ""},
      {4, expiry, ""},
      {5, expiry, ""},  // the same release checked again
      {5, expiry + kClockSkewAllowance, ""},
      {5, expiry + kClockSkewAllowance + seconds(1),
       "Manifest ist abgelaufen (gültig bis 2027-01-31T12:00:00Z)"},
      {6, expiry - hours(1),
       "Manifest ist älter als das zuletzt angenommene (Sequenz 5, angenommen war schon 6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Highest);
    Result<void> verdict = checkFreshness(release, c.Highest, c.Now);
    if (c.Error.empty()) {
      EXPECT_TRUE(verdict) << verdict.error().text();
    } else {
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error().text(), c.Error);
    }
  }
}

}  // namespace
}  // namespace lum
