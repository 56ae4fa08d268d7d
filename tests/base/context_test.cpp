#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kolvo {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context ctx = Context::Background();
  EXPECT_FALSE(ctx.Err().has_value());
  EXPECT_FALSE(ctx.Deadline().has_value());
  EXPECT_FALSE(ctx.WaitFor(1ms));
}

TEST(ContextTest, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithTimeout(parent, 1h);
  std::atomic<int> calls = 0;
  auto reg = child.OnCancel([&] { ++calls; });
  cancel();
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_EQ(child.Err()->message(), "context canceled");
  EXPECT_TRUE(child.Err()->Is(ErrorKind::kCanceled));
  EXPECT_EQ(calls.load(), 1);
  cancel();  // a second cancel changes nothing
  EXPECT_EQ(calls.load(), 1);
  // Deriving from a cancelled context gives a cancelled context; callbacks run at once.
  auto [late, cancel_late] = Context::WithCancel(child);
  EXPECT_TRUE(late.Done());
  auto reg2 = late.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.WaitFor(10s));
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Err()->Is(ErrorKind::kDeadlineExceeded));
  // A child never outlives its parent's deadline.
  auto [child, cancel_child] = Context::WithTimeout(ctx, 1h);
  EXPECT_LE(*child.Deadline(), *ctx.Deadline());
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, HugeTimeoutMeansFarFutureNotThePast) {
  // A wait length from the panel or the configuration may reach the end of the clock's range.
  for (auto timeout :
       {std::chrono::nanoseconds::max(), std::chrono::nanoseconds(9'223'300'000'000'000'000)}) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), timeout);
    EXPECT_FALSE(ctx.Done());
    EXPECT_GT(*ctx.Deadline(), Context::Clock::now() + 24h * 365 * 100);
    cancel();
    EXPECT_TRUE(ctx.WaitFor(std::chrono::nanoseconds::max()));
  }
}

TEST(ContextTest, CancelWakesAWaiterAtOnce) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Context::Clock::now();
  EXPECT_TRUE(ctx.WaitFor(1h));
  EXPECT_LT(Context::Clock::now() - start, 30s);  // woke on cancel, not on the hour
  canceller.join();
}

TEST(ContextTest, UnregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool called = false;
  {
    auto reg = ctx.OnCancel([&] { called = true; });
  }
  cancel();
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace kolvo
