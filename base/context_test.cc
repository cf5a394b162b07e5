#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace wl::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context c = Context::Background();
  EXPECT_FALSE(c.Err());
  EXPECT_FALSE(c.Deadline());
}

TEST(Context, CancelWakesConditionVariableWaiterAtOnce) {
  ScopedContext owner = WithCancel(Context::Background());
  const Context& ctx = owner.ctx();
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
  owner.Cancel();
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_LT(woke_at - cancelled_at, 100ms);
  EXPECT_TRUE(Is(ctx.Err(), Canceled()));
  EXPECT_EQ(ctx.Err().Text(), "context canceled");
}

TEST(Context, DeadlineReadsAsDeadlineExceeded) {
  ScopedContext limited = WithTimeout(Context::Background(), 30ms);
  const Context& ctx = limited.ctx();
  EXPECT_FALSE(ctx.Err());
  EXPECT_TRUE(ctx.Deadline().has_value());
  Error e = ctx.SleepFor(5s);
  EXPECT_EQ(e.Text(), "context deadline exceeded");
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
  limited.Cancel();  // after the end: no change
  EXPECT_TRUE(Is(ctx.Err(), DeadlineExceeded()));
}

TEST(Context, ParentEndReachesChildrenWithItsReason) {
  ScopedContext parent = WithTimeout(Context::Background(), 20ms);
  ScopedContext child = WithCancel(parent.ctx());
  ScopedContext grandchild = WithTimeout(child.ctx(), 1h);
  EXPECT_EQ(grandchild.ctx().Deadline(), parent.ctx().Deadline());  // the earlier deadline wins
  (void)grandchild.ctx().SleepFor(5s);
  EXPECT_TRUE(Is(child.ctx().Err(), DeadlineExceeded()));
  EXPECT_TRUE(Is(grandchild.ctx().Err(), DeadlineExceeded()));
}

TEST(Context, CancellingChildLeavesParentRunning) {
  ScopedContext parent = WithCancel(Context::Background());
  ScopedContext child = WithCancel(parent.ctx());
  child.Cancel();
  EXPECT_TRUE(child.ctx().Err());
  EXPECT_FALSE(parent.ctx().Err());
}

TEST(Context, OnDoneRunsOnceAndStopsWhenReset) {
  ScopedContext owner = WithCancel(Context::Background());
  const Context& ctx = owner.ctx();
  int runs = 0, stopped_runs = 0;
  DoneRegistration reg = ctx.OnDone([&] { ++runs; });
  {
    DoneRegistration gone = ctx.OnDone([&] { ++stopped_runs; });
  }
  owner.Cancel();
  owner.Cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(stopped_runs, 0);
  // Registering after the end runs at once.
  DoneRegistration late = ctx.OnDone([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

// An end callback that releases what waits for the end callbacks to finish
// (its own registration, or the last owner of a child, whose link to the
// parent is such a registration) must not wait for itself. Without that
// guard each case hangs on the cancelling thread.
TEST(Context, ChildDroppedInsideParentCallbackDoesNotDeadlock) {
  struct Case {
    const char* name;
    std::function<void(const Context& parent, bool* ran, std::vector<DoneRegistration>* keep)> arrange;
  };
  const Case cases[] = {
      {"a callback drops the only owner of a child",
       [](const Context& parent, bool* ran, std::vector<DoneRegistration>* keep) {
         // Nothing else may hold the child: its state must die in the callback.
         auto child = std::make_shared<std::optional<ScopedContext>>(WithCancel(parent));
         keep->push_back(parent.OnDone([child, ran] {
           child->reset();
           *ran = true;
         }));
       }},
      {"a callback stops its own registration",
       [](const Context& parent, bool* ran, std::vector<DoneRegistration>* keep) {
         keep->reserve(1);  // the callback reaches its registration by address
         keep->push_back(DoneRegistration());
         DoneRegistration* self = &keep->back();
         *self = parent.OnDone([self, ran] {
           self->Reset();
           *ran = true;
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedContext parent = WithCancel(Context::Background());
    bool ran = false;
    std::vector<DoneRegistration> keep;
    c.arrange(parent.ctx(), &ran, &keep);
    parent.Cancel();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(Is(parent.ctx().Err(), Canceled()));
  }
}

// Waiters that start, wake and end in every order against one cancel (and,
// in every other round, a real wake-up): each returns, holding its lock, with
// the predicate's own value, and only when the predicate holds or the context
// has ended. A lost wake-up hangs the test.
TEST(Context, ManyWaitersAndCancelsRace) {
  constexpr int kWaiters = 4;
  struct Seen {
    bool returned = false;
    bool ready = false;
    bool ended = false;
    bool locked = false;
  };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    ScopedContext owner = WithCancel(Context::Background());
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    Seen seen[kWaiters];
    std::vector<std::thread> ts;
    for (int i = 0; i < kWaiters; ++i) {
      ts.emplace_back([&, i, ctx = owner.ctx()] {
        std::unique_lock<std::mutex> lock(m);
        bool r = ctx.Wait(lock, cv, [&] { return ready; });
        seen[i] = {r, ready, ctx.Done(), lock.owns_lock()};
      });
    }
    std::thread waker([&] {
      if (round % 2 == 1) return;
      {
        std::lock_guard<std::mutex> g(m);
        ready = true;
      }
      cv.notify_all();
    });
    owner.Cancel();
    waker.join();
    for (auto& t : ts) t.join();
    for (const Seen& s : seen) {
      EXPECT_TRUE(s.locked);
      EXPECT_EQ(s.returned, s.ready);
      EXPECT_TRUE(s.returned || s.ended);
    }
  }
}

// A registration that was stopped, or whose callback has already run, waits
// for no other callback of the context when it is dropped, even while its
// owner holds a lock that a later callback needs (a waiter's lock, which the
// wake-up of another waiter on the same context takes).
TEST(Context, StoppedOrFinishedRegistrationWaitsForNoOtherCallback) {
  struct Case {
    const char* name;
    bool registered_first;  // before the callback that says the end has begun
    bool stop_before_end;
  };
  const Case cases[] = {
      {"stopped before the end", false, true},
      {"run to its end before", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedContext owner = WithCancel(Context::Background());
    const Context& ctx = owner.ctx();
    std::mutex m;
    std::promise<void> begun;
    std::future<void> begun_seen = begun.get_future();
    bool mine_ran = false;
    bool locker_ran = false;
    std::vector<DoneRegistration> regs;
    DoneRegistration mine;
    if (c.registered_first) mine = ctx.OnDone([&] { mine_ran = true; });
    regs.push_back(ctx.OnDone([&] { begun.set_value(); }));
    if (!c.registered_first) mine = ctx.OnDone([&] { mine_ran = true; });
    regs.push_back(ctx.OnDone([&] {
      std::lock_guard<std::mutex> g(m);
      locker_ran = true;
    }));

    std::unique_lock<std::mutex> lock(m);
    if (c.stop_before_end) {
      EXPECT_TRUE(mine.Stop());
    }
    std::thread canceller([&] { owner.Cancel(); });
    begun_seen.wait();
    mine.Reset();  // hangs if it waits for the callback that needs m
    EXPECT_EQ(mine_ran, !c.stop_before_end);
    lock.unlock();
    canceller.join();
    EXPECT_TRUE(locker_ran);
  }
}

// Two waits share one context and one mutex, as two long polls on the
// application's context do. The first returns on its own condition just as
// shutdown cancels the context, and the end's wake-up of the second needs the
// mutex the first still holds: both return.
TEST(Context, ShutdownDuringTwoWaitsOnOneMutex) {
  ScopedContext app = WithCancel(Context::Background());
  const Context ctx = app.ctx();
  std::mutex m;
  std::condition_variable cv;
  std::condition_variable asleep;
  std::promise<void> ending;
  std::future<void> ending_seen = ending.get_future();
  // Registered before both waits, so it runs first of the end callbacks.
  DoneRegistration announce = ctx.OnDone([&] { ending.set_value(); });
  bool second_asleep = false, first_asleep = false, event = false;
  bool second_result = true, second_ended = false, first_result = false;
  std::thread canceller;

  std::thread second([&] {
    std::unique_lock<std::mutex> lock(m);
    int calls = 0;
    second_result = ctx.Wait(lock, cv, [&] {
      // Called again inside the wait, once its wake-up is registered.
      if (++calls == 2) {
        second_asleep = true;
        asleep.notify_all();
      }
      return false;
    });
    second_ended = ctx.Done();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    asleep.wait(lock, [&] { return second_asleep; });
  }
  std::thread first([&] {
    std::unique_lock<std::mutex> lock(m);
    int calls = 0, true_calls = 0;
    first_result = ctx.Wait(lock, cv, [&] {
      if (++calls == 2) {
        first_asleep = true;
        asleep.notify_all();
      }
      if (!event) return false;
      // The last look, after the wait has let go of its wake-up: shutdown
      // begins now, and the second's wake-up is next and needs m.
      if (++true_calls == 2) {
        canceller = std::thread([&] { app.Cancel(); });
        ending_seen.wait();
      }
      return true;
    });
  });
  {
    std::unique_lock<std::mutex> lock(m);
    asleep.wait(lock, [&] { return first_asleep; });
    event = true;
  }
  cv.notify_all();
  first.join();
  if (canceller.joinable()) {
    canceller.join();
  } else {
    app.Cancel();
  }
  second.join();
  EXPECT_TRUE(first_result);
  EXPECT_FALSE(second_result);
  EXPECT_TRUE(second_ended);
}

TEST(ScopedContext, EndsWithItsScope) {
  struct Case {
    const char* name;
    std::function<ScopedContext()> make;
  };
  const Case cases[] = {
      {"without a limit", [] { return WithCancel(Context::Background()); }},
      {"before its deadline", [] { return WithTimeout(Context::Background(), 1h); }},
      {"below a live parent", [] { return WithDeadline(Context::Background(), Clock::now() + 1h); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context handle = Context::Background();
    {
      ScopedContext owner = c.make();
      handle = owner.ctx();
      EXPECT_FALSE(handle.Err());
    }
    // Cancelled by the scope, not expired.
    EXPECT_TRUE(Is(handle.Err(), Canceled())) << handle.Err().Text();
  }
}

TEST(ScopedContext, CancelAndCancellerEndItEarly) {
  ScopedContext parent = WithCancel(Context::Background());
  ScopedContext first = WithCancel(parent.ctx());
  first.Cancel();
  EXPECT_TRUE(Is(first.ctx().Err(), Canceled()));

  CancelFunc cancel;
  Context handle = Context::Background();
  {
    ScopedContext second = WithCancel(parent.ctx());
    cancel = second.Canceller();
    handle = second.ctx();
    std::thread([cancel] { cancel(); }).join();
    EXPECT_TRUE(Is(second.ctx().Err(), Canceled()));
  }
  // The canceller keeps nothing alive; the handle does, and stays ended.
  cancel();
  EXPECT_TRUE(Is(handle.Err(), Canceled()));
  EXPECT_FALSE(parent.ctx().Err());
}

TEST(ScopedContext, MovesHandOwnership) {
  ScopedContext kept = WithCancel(Context::Background());
  {
    ScopedContext moved = WithCancel(Context::Background());
    Context first = moved.ctx();
    kept = std::move(moved);  // cancels what kept held before
    EXPECT_FALSE(first.Err());
  }
  // moved is gone, but it owned nothing any more.
  EXPECT_FALSE(kept.ctx().Err());

  Context replaced = kept.ctx();
  kept = WithTimeout(Context::Background(), 1h);
  EXPECT_TRUE(Is(replaced.Err(), Canceled()));
  EXPECT_FALSE(kept.ctx().Err());
}

// The forms being replaced: the old struct is cancelled by hand only; the
// destructuring form ends with the scope.
TEST(ScopedContext, OldFormsKeepTheirMeaning) {
  WithCancelResult old = WithCancel(Context::Background());
  EXPECT_FALSE(old.ctx.Err()) << "the ScopedContext it came from gave it up";
  old.cancel();
  EXPECT_TRUE(Is(old.ctx.Err(), Canceled()));

  Context handle = Context::Background();
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1h);
    handle = ctx;
    EXPECT_FALSE(handle.Err());
  }
  EXPECT_TRUE(Is(handle.Err(), Canceled()));
}

}  // namespace
}  // namespace wl::base
