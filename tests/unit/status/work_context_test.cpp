/*
 * Exercises the launcher's process-wide work state: a current context, the install flag and the
 * last manifest. beginLauncherWork puts a new context in place, cancelLauncherWork cancels the one
 * that is current, and waitLauncherRetry waits its seconds unless cancelled first. The state
 * outlives each call, so the order of calls within a test matters.
 */
#include "launcher/status/work_context.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/waiting.h"

namespace lum {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each test runs in a process of its own, so "before any operation" holds here.
TEST(WorkContextTest, BeforeAnyOperationNothingCancels) {
  cancelLauncherWork();
  Context c = launcherContext();
  EXPECT_FALSE(c.cancelled());
  EXPECT_FALSE(installRequested());
  EXPECT_FALSE(lastManifest().has_value());
}

TEST(WorkContextTest, RetryWaitRunsOutOrEndsOnCancel) {
  beginLauncherWork(true);
  auto start = Clock::now();
  EXPECT_TRUE(waitLauncherRetry(1).has_value());
  EXPECT_GE(Clock::now() - start, 1s);

  // Written by the canceller thread without a lock, so it may be read only after the join below.
  Clock::time_point cancelledAt;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancelledAt = Clock::now();
    cancelLauncherWork();
  });
  start = Clock::now();
  Result<void> r = waitLauncherRetry(60);
  auto returnedAt = Clock::now();
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(isCancelled(r.error()));
  // Less than the canceller's 300 ms, because its thread may begin to sleep before `start` is
  // taken.
  EXPECT_GE(returnedAt - start, 250ms);
  EXPECT_LT(returnedAt - cancelledAt, test::scaled(5s));  // far under the minute
}

TEST(WorkContextTest, AStepKeepsObservingTheContextItTook) {
  beginLauncherWork(true);
  Context old = launcherContext();
  EXPECT_TRUE(installRequested());

  Context fresh = beginLauncherWork(false);
  EXPECT_FALSE(installRequested());
  cancelLauncherWork();
  EXPECT_TRUE(fresh.cancelled());
  EXPECT_FALSE(old.cancelled());  // replaced, not cancelled

  // Also replaces the context cancelled above, so the new one starts out uncancelled.
  beginLauncherWork(std::nullopt);  // the self-update download keeps the flag
  EXPECT_FALSE(installRequested());
  EXPECT_FALSE(launcherContext().cancelled());
}

TEST(WorkContextTest, LastManifestIsACopy) {
  Manifest m;
  m.GameVersion = "2.4";
  setLastManifest(m);
  m.GameVersion = "changed";
  ASSERT_TRUE(lastManifest().has_value());
  EXPECT_EQ(lastManifest()->GameVersion, "2.4");
}

}  // namespace
}  // namespace lum
