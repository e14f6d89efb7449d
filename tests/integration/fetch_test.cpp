// fetchBytes against the fault server: the size limit, failures and their retries, notes
// and waits, and cancellation.
#include <gtest/gtest.h>

#include "launcher/net/fetch.h"
#include "tests/integration/net_fixture.h"
#include "tests/support/fault_server.h"
#include "tests/support/test_ca.h"

namespace lum::test {
namespace {

// 32 MiB (32 * 1024 * 1024). The accepted cases use a body of exactly this size and the refused
// ones a body one byte larger, so the pair pins the limit as inclusive.
constexpr int64_t kManifestLimit = 33'554'432;

// Builds the expected notes from attempt `from` up to the fifth: retryNotes(2) gives the four
// lines from "Versuch 2/5" to "Versuch 5/5".
std::vector<std::string> retryNotes(int from) {
  std::vector<std::string> notes;
  for (int n = from; n <= 5; ++n) {
    notes.push_back("Serverkontakt fehlgeschlagen \u2013 Versuch " + std::to_string(n) + "/5");
  }
  return notes;
}

class FetchTest : public NetTest {
 protected:
  TestCA ca;
  FaultServer fault{ca};
  WaitLog waits;
  UpdateServerClient client = recordingClient(fault.url(""), ca.caFile(), waits);
};

TEST_F(FetchTest, BodyUpToTheLimitIsAccepted) {
  struct Case {
    std::string target;
    int64_t limit;
    size_t size;
    unsigned seed;
  } cases[] = {
      {"bytes?n=33554432&seed=3", kManifestLimit, 33'554'432, 3},
      {"bytes?n=0", 0, 0, 0},
      {"bytes?n=100&seed=4", 1000, 100, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto body = fetchBytes(client, fault.url(c.target), c.limit);
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_TRUE(*body == patternBytes(c.size, c.seed));
  }
  // Nothing resets the status or the wait log between the cases, so one check here covers all
  // three.
  EXPECT_TRUE(snapshot().Notes.empty());
  EXPECT_TRUE(waits.Sleeps.empty());
}

TEST_F(FetchTest, EveryFailedAttemptIsNotedWaitedForAndRetried) {
  struct Case {
    std::string target;
    int64_t limit;
    std::string error;     // the exact text, or
    std::string contains;  // a part of the library's own text
  } cases[] = {
      {"bytes?n=33554433", kManifestLimit, "Serverantwort ist zu groß", ""},
      {"bytes?n=1001", 1000, "Serverantwort ist zu groß", ""},
      {"status?code=404", 1000, "HTTP 404 404 Not Found", ""},
      {"status?code=500", 1000, "HTTP 500 500 Internal Server Error", ""},
      {"chain/10", 1000, "zu viele HTTPS-Weiterleitungen", ""},
      {"to-http?n=5", 1000, "HTTPS-Weiterleitung auf unverschluesseltes Protokoll abgelehnt", ""},
      {"short?n=1000&send=300", 1000, "", cutShortText("transfer closed with 700 bytes remaining")},
      {"reset?n=100000&send=20000", 200000, "", resetText()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    resetStatus(initialStatus("test", StatusClock::now()));
    waits = {};
    auto body = fetchBytes(client, fault.url(c.target), c.limit);
    ASSERT_FALSE(body);
    if (!c.error.empty()) {
      EXPECT_EQ(body.error().text(), c.error);
    } else {
      EXPECT_NE(body.error().text().find(c.contains), std::string::npos) << body.error().text();
    }
    EXPECT_EQ(fault.requestCount("/" + c.target), 5);
    EXPECT_EQ(snapshot().Notes, retryNotes(2));  // the last four of five
    EXPECT_EQ(waits.Sleeps, fetchWaits());
  }
}

TEST_F(FetchTest, FailingServerThatRecoversIsRetriedUntilItAnswers) {
  // fail=2 makes two attempts fail and the third succeed, hence two notes and the first two waits
  // of the full list.
  auto body = fetchBytes(client, fault.url("flaky?key=f&fail=2&mode=500&n=64"), 1000);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_TRUE(*body == patternBytes(64));
  EXPECT_EQ(snapshot().Notes, (std::vector<std::string>{
                                  "Serverkontakt fehlgeschlagen \u2013 Versuch 1/5",
                                  "Serverkontakt fehlgeschlagen \u2013 Versuch 2/5"}));
  const auto all = fetchWaits();
  EXPECT_EQ(waits.Sleeps, std::vector(all.begin(), all.begin() + 2));
}

// A cancelled run ends at its failed attempt: no wait for attempts that could only fail.
TEST_F(FetchTest, AfterCancellationTheFirstFailedAttemptEndsTheFetchWithoutWaits) {
  cancelLauncherWork();
  auto body = fetchBytes(client, fault.url("bytes?n=10"), 1000);
  ASSERT_FALSE(body);
  EXPECT_TRUE(isCancelled(body.error()));
  EXPECT_EQ(fault.requestCount("/bytes?n=10"), 0);
  EXPECT_EQ(snapshot().Notes,
            (std::vector<std::string>{"Serverkontakt fehlgeschlagen \u2013 Versuch 1/5"}));
  EXPECT_TRUE(waits.Sleeps.empty());
}

// A cancellation during a wait between attempts ends the wait and the fetch at once, and
// the fetch reports the cancellation, not the failure of the attempt before the wait.
TEST_F(FetchTest, ACancellationDuringTheWaitEndsItAndTheFetch) {
  client.Waits = realRetryWaits();
  client.Waits.Sleep = [real = client.Waits.Sleep, this](std::chrono::milliseconds d) {
    waits.Sleeps.push_back(d);
    cancelLauncherWork();  // as the window's close does while the launcher waits
    real(d);               // returns at once: the wait is bound to the work
  };
  auto body = fetchBytes(client, fault.url("status?code=500"), 1000);
  ASSERT_FALSE(body);
  EXPECT_TRUE(isCancelled(body.error()));
  EXPECT_EQ(body.error().text(), "Vorgang abgebrochen");
  EXPECT_EQ(fault.requestCount("/status?code=500"), 1);
  const auto all = fetchWaits();
  EXPECT_EQ(waits.Sleeps, std::vector(all.begin(), all.begin() + 1));
}

}  // namespace
}  // namespace lum::test
