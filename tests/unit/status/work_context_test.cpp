/*
 * Checks the launcher work state shared by the whole process: beginning work replaces the current
 * context, cancelling acts only on the current one, and a retry wait listens to it.
 */
#include "launcher/status/work_context.h"

#include <gtest/gtest.h>

#include <thread>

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

  std::thread canceller([] {
    std::this_thread::sleep_for(300ms);
    cancelLauncherWork();
  });
  start = Clock::now();
  Result<void> r = waitLauncherRetry(3);
  auto took = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(isCancelled(r.error()));
  // The wait starts slightly after the canceller thread, so it may see the cancel sooner than 300
  // ms. Both bounds leave slack, and 1500 ms is still well under the full 3 s.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1500ms);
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

  // Without a value the install flag stays false from the call before, yet the context is new, so
  // the earlier cancel no longer shows.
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
