#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace wl::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context c = Context::Background();
  EXPECT_FALSE(c.Err());
  EXPECT_FALSE(c.Deadline());
}

TEST(Context, CancelWakesConditionVariableWaiterAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex m;
  std::condition_variable cv;
  std::atomic<bool> woke{false};
  Clock::time_point woke_at;
  std::thread t([&, ctx = ctx] {
    std::unique_lock<std::mutex> lock(m);
    bool r = ctx.Wait(lock, cv, [] { return false; });
    EXPECT_FALSE(r);
    woke_at = Clock::now();
    woke = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(woke);
  auto cancelled_at = Clock::now();
  cancel();
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_LT(woke_at - cancelled_at, 100ms);
  EXPECT_TRUE(Is(ctx.Err(), Canceled()));
  EXPECT_EQ(ctx.Err().Text(), "context canceled");
}

TEST(Context, DeadlineReadsAsDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(ctx.Err());
  EXPECT_TRUE(ctx.Deadline().has_value());
  Error e = ctx.SleepFor(5s);
  EXPECT_EQ(e.Text(), "context deadline exceeded");
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
  cancel();  // after the end: no change
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
}

TEST(Context, ParentEndReachesChildrenWithItsReason) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  EXPECT_EQ(grandchild.Deadline(), parent.Deadline());  // the earlier deadline wins
  (void)grandchild.SleepFor(5s);
  EXPECT_TRUE(Is(child.Err(), DeadlineExceeded()));
  EXPECT_TRUE(Is(grandchild.Err(), DeadlineExceeded()));
}

TEST(Context, CancellingChildLeavesParentRunning) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Err());
  EXPECT_FALSE(parent.Err());
}

TEST(Context, OnDoneRunsOnceAndStopsWhenReset) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0, stopped_runs = 0;
  DoneRegistration reg = ctx.OnDone([&] { ++runs; });
  {
    DoneRegistration gone = ctx.OnDone([&] { ++stopped_runs; });
  }
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(stopped_runs, 0);
  // Registering after the end runs at once.
  DoneRegistration late = ctx.OnDone([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST(Context, ChildDroppedInsideParentCallbackDoesNotDeadlock) {
  auto [parent, cancel] = WithCancel(Context::Background());
  {
    auto child = WithCancel(parent);
    (void)child;
  }
  for (int i = 0; i < 100; ++i) {
    auto child = WithCancel(parent);
    std::thread([c = std::move(child)] {}).join();
  }
  cancel();
  EXPECT_TRUE(parent.Err());
}

TEST(Context, ManyWaitersAndCancelsRace) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&, ctx = ctx] {
        std::unique_lock<std::mutex> lock(m);
        ctx.Wait(lock, cv, [] { return false; });
      });
    }
    cancel();
    for (auto& t : ts) t.join();
  }
}

}  // namespace
}  // namespace wl::base
