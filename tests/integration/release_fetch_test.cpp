// fetchReleaseFile against the fault server: a missing file is final, other failures are
// retried as fetchBytes retries them, and the whole retrieval ends at its deadline however
// slowly a server sends, or at once when the work is cancelled.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "launcher/base/settings.h"
#include "launcher/trust/release_fetch.h"
#include "tests/integration/net_fixture.h"
#include "tests/support/fault_server.h"
#include "tests/support/loopback.h"
#include "tests/support/test_ca.h"
#include "tests/support/waiting.h"

namespace lum::test {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kLimit = 4096;

class ReleaseFetchTest : public NetTest {
 protected:
  TestCA ca;
  FaultServer fault{ca};
  WaitLog waits;
  UpdateServerClient client = recordingClient(fault.url(""), ca.caFile(), waits);
};

TEST_F(ReleaseFetchTest, AMissingFileIsFinalOtherFailuresAreRetried) {
  struct Case {
    std::string Target;
    std::string Error;  // empty: the body arrives
    int Requests;
    size_t Notes;
  } cases[] = {
      {"bytes?n=4096&seed=2", "", 1, 0},
      {"status?code=404", "HTTP 404 404 Not Found", 1, 0},
      {"status?code=410", "HTTP 410 410 Gone", 1, 0},
      {"status?code=503", "HTTP 503 503 Service Unavailable", 5, 4},
      {"bytes?n=4097", "Serverantwort ist zu groß", 5, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Target);
    resetStatus(initialStatus("test", StatusClock::now()));
    waits = {};
    Result<std::string> body = fetchReleaseFile(client, fault.url(c.Target), kLimit);
    EXPECT_EQ(fault.requestCount("/" + c.Target), c.Requests);
    EXPECT_EQ(snapshot().Notes.size(), c.Notes);  // the last four notes are kept
    if (c.Error.empty()) {
      ASSERT_TRUE(body) << body.error().text();
      EXPECT_TRUE(*body == patternBytes(4096, 2));
      continue;
    }
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().text(), c.Error);
    EXPECT_EQ(waits.Sleeps.size(), static_cast<size_t>(c.Requests - 1));
  }
}

// Several hosts: a host that fails is followed at once by the next, without a note or a
// wait; only an attempt on which every host failed counts, and the error then names the
// host asked last. A missing file stays final.
TEST_F(ReleaseFetchTest, AFileFailingOnOneHostIsAskedOfTheNext) {
  const std::string down = "https://" + loopbackHost() + ":" + std::to_string(freeLoopbackPort()) + "/";
  const std::string last = " (zuletzt versucht: " + serverDisplayName(fault.url("")) + ")";
  struct Case {
    std::string Name;
    std::string Error;  // empty: the body arrives
    int Requests;
    size_t Sleeps;
  } cases[] = {
      {"bytes?n=4096&seed=2", "", 1, 0},
      {"status?code=503", "HTTP 503 503 Service Unavailable" + last, 5, 4},
      {"status?code=404", "HTTP 404 404 Not Found" + last, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    resetStatus(initialStatus("test", StatusClock::now()));
    waits = {};
    Result<std::string> body =
        fetchReleaseFile(client, std::vector<std::string>{down, fault.url("")}, c.Name, kLimit);
    EXPECT_EQ(fault.requestCount("/" + c.Name), c.Requests);
    EXPECT_EQ(waits.Sleeps.size(), c.Sleeps);
    if (c.Error.empty()) {
      ASSERT_TRUE(body) << body.error().text();
      EXPECT_TRUE(*body == patternBytes(4096, 2));
      EXPECT_TRUE(snapshot().Notes.empty());
      continue;
    }
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().text(), c.Error);
  }
}

// One byte every 100 ms: each read sees bytes well within the stall limit, and the body
// would take seven minutes. The deadline ends it, the attempt in flight included, and no
// further attempt follows.
TEST_F(ReleaseFetchTest, ASlowFileEndsAtTheDeadline) {
  const std::string target = "slow?n=4096&chunk=1&delay=100";
  const auto started = std::chrono::steady_clock::now();
  Result<std::string> body = fetchReleaseFile(client, fault.url(target), kLimit, 1s);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text(), "nicht innerhalb von 1 s vollständig geladen");
  EXPECT_LT(took, scaled(std::chrono::seconds(60)));
  EXPECT_EQ(fault.requestCount("/" + target), 1);
  EXPECT_TRUE(waits.Sleeps.empty());
}

TEST_F(ReleaseFetchTest, ACancellationEndsTheRetrievalAtOnce) {
  const std::string target = "slow?n=4096&chunk=1&delay=100";
  std::thread canceller([&] {
    ASSERT_TRUE(eventually([&] { return fault.requestCount("/" + target) == 1; }));
    cancelLauncherWork();
  });
  Result<std::string> body = fetchReleaseFile(client, fault.url(target), kLimit, 1h);
  canceller.join();
  ASSERT_FALSE(body);
  EXPECT_TRUE(isCancelled(body.error())) << body.error().text();
  EXPECT_TRUE(waits.Sleeps.empty());
}

}  // namespace
}  // namespace lum::test
