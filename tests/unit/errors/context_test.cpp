/*
 * Tests of cancellation contexts: copies share one cancelled state, children follow their parent,
 * and waits end early on a cancel. A context is polled with cancelled(), asked for its error with
 * err(), or slept on with wait(); a value from the last two means it was not cancelled. Where a
 * second thread cancels, it is joined before any ASSERT, since a failed ASSERT returns from the
 * test and destroying a joinable thread would end the process.
 */
#include "errors/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/waiting.h"

namespace lum {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ContextTest, BackgroundContextIsNeverCancelled) {
  Context background;
  background.cancel();
  EXPECT_FALSE(background.cancelled());
  EXPECT_TRUE(background.err().has_value());
  EXPECT_TRUE(background.wait(1ms).has_value());
}

TEST(ContextTest, CancelStaysAndIsSharedByCopies) {
  Context c = Context::cancellable();
  Context copy = c;
  EXPECT_FALSE(copy.cancelled());
  c.cancel();
  c.cancel();  // twice is harmless
  EXPECT_TRUE(copy.cancelled());
  ASSERT_FALSE(copy.err().has_value());
  EXPECT_TRUE(isCancelled(copy.err().error()));
  EXPECT_EQ(copy.err().error().text(), "Vorgang abgebrochen");
}

TEST(ContextTest, ChildrenFollowTheirParentButNotTheOtherWay) {
  Context parent = Context::cancellable();
  Context child = parent.child();
  Context grandchild = child.child();
  Context sibling = parent.child();
  sibling.cancel();
  EXPECT_FALSE(parent.cancelled());
  EXPECT_FALSE(child.cancelled());

  // A child's waits end when the parent is cancelled, also through a generation.
  std::thread canceller([&] { parent.cancel(); });
  // The cancel may land before this wait begins or during it; both must give the cancellation
  // error.
  Result<void> r = grandchild.wait(60s);
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(isCancelled(r.error()));
  EXPECT_TRUE(child.cancelled());

  EXPECT_TRUE(parent.child().cancelled());  // made after the cancellation
  Context background;
  // The background context ignores cancel(), yet its child can be cancelled by itself.
  Context free = background.child();
  EXPECT_FALSE(free.cancelled());
  free.cancel();
  EXPECT_TRUE(free.cancelled());
}

TEST(ContextTest, WaitRunsItsTimeOrEndsAtOnceOnCancel) {
  Context c = Context::cancellable();
  auto start = Clock::now();
  EXPECT_TRUE(c.wait(200ms).has_value());
  EXPECT_GE(Clock::now() - start, 200ms);

  // The bounds below are far under the minute waited for, and generous for a loaded machine.
  Clock::time_point cancelledAt;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancelledAt = Clock::now();
    c.cancel();
  });
  Result<void> r = c.wait(60s);
  // Taken before the join, so that the thread's own ending does not count towards the measured
  // delay.
  auto returnedAt = Clock::now();
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(isCancelled(r.error()));
  // cancelledAt is written by the other thread without a lock; the join above makes reading it
  // here free of a race.
  EXPECT_LT(returnedAt - cancelledAt, test::scaled(5s));

  start = Clock::now();
  EXPECT_FALSE(c.wait(60s).has_value());  // already cancelled: returns at once
  EXPECT_LT(Clock::now() - start, test::scaled(5s));
}

}  // namespace
}  // namespace lum
