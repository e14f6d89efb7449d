/*
 * Checks the cancellation token in its two forms: a default-constructed Context, on which cancel()
 * has no effect, and one from cancellable(), whose state is shared with its copies. A Result that
 * holds a value means "not cancelled" here.
 */
#include "launcher/base/context.h"

#include <gtest/gtest.h>

#include <thread>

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

TEST(ContextTest, WaitRunsItsTimeOrEndsAtOnceOnCancel) {
  Context c = Context::cancellable();
  auto start = Clock::now();
  EXPECT_TRUE(c.wait(200ms).has_value());
  EXPECT_GE(Clock::now() - start, 200ms);

  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    c.cancel();
  });
  start = Clock::now();
  Result<void> r = c.wait(10s);
  auto took = Clock::now() - start;
  // The join comes before the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(isCancelled(r.error()));
  // The cancel comes about 100 ms into a 10 s wait, so 2 s leaves room for a slow machine and
  // still proves the early end.
  EXPECT_LT(took, 2s);

  start = Clock::now();
  EXPECT_FALSE(c.wait(10s).has_value());  // already cancelled: returns at once
  EXPECT_LT(Clock::now() - start, 100ms);
}

}  // namespace
}  // namespace lum
