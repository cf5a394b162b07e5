/*
 * Checks where a poll starts, what wakes or ends it, what the backlog keeps and when a listener
 * stops hearing. Waits that block run in std::async, which leaves the test thread free to emit or
 * cancel; their own limit of 20 s is far above what the test allows, so a poll that nobody wakes
 * fails.
 */
#include "shell/events.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace wl::shell {
namespace {

using namespace std::chrono_literals;

TEST(EventHubTest, APollStartsFromNowAndWakesOnTheNextEvent) {
  EventHub hub;
  hub.Emit("old", 1);
  EventBatch first = hub.Wait(base::Context::Background(), std::nullopt, 10s);
  EXPECT_TRUE(first.events.empty());
  EXPECT_EQ(first.next, 1u);

  auto waiting = std::async(std::launch::async, [&] { return hub.Wait(base::Context::Background(), first.next, 20s); });
  // Gives the poll time to block, so that the emit has to wake it; the result is the same if it
  // has not.
  std::this_thread::sleep_for(50ms);
  hub.Emit("launcherupdates:changed", base::Json{{"state", "ready"}});
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EventBatch b = waiting.get();
  ASSERT_EQ(b.events.size(), 1u);
  EXPECT_EQ(b.events[0].name, "launcherupdates:changed");
  EXPECT_EQ(b.events[0].data["state"], "ready");
  EXPECT_EQ(b.next, 2u);
}

TEST(EventHubTest, APollEndsEmptyWithItsContextOrItsTime) {
  EventHub hub;
  base::ScopedContext poll = base::WithCancel(base::Context::Background());
  auto waiting = std::async(std::launch::async, [&, c = poll.ctx()] { return hub.Wait(c, 0, 20s); });
  // The cancel may come before the wait begins or during it; both must end it empty.
  poll.Cancel();
  ASSERT_EQ(waiting.wait_for(1s), std::future_status::ready);
  EXPECT_TRUE(waiting.get().events.empty());
  EXPECT_TRUE(hub.Wait(base::Context::Background(), 0, 10ms).events.empty());
}

TEST(EventHubTest, KeepsTheNewestEventsAndRestartsANumberFromTheFuture) {
  EventHub hub(3);
  for (int i = 1; i <= 5; ++i) hub.Emit("n", i);
  EventBatch b = hub.Wait(base::Context::Background(), 0, 10ms);
  ASSERT_EQ(b.events.size(), 3u);
  // Events 1 and 2 have fallen out of the backlog of 3, yet next is 5, the newest number.
  EXPECT_EQ(b.events[0].data, 3);
  EXPECT_EQ(b.events[2].data, 5);
  EXPECT_EQ(b.next, 5u);
  // A page from before a restart holds a larger number than the hub has.
  EventBatch future = hub.Wait(base::Context::Background(), 99, 10s);
  EXPECT_TRUE(future.events.empty());
  EXPECT_EQ(future.next, 5u);
}

TEST(EventHubTest, ListenersGetTheirEventsUntilRemoved) {
  EventHub hub;
  std::vector<int> got;
  uint64_t id = hub.On("progress", [&](const base::Json& d) {
    got.push_back(d.get<int>());
    // With the lock held, this call would block on the mutex its own thread owns.
    hub.Emit("nested", 0);  // runs outside the hub's lock
  });
  hub.Emit("progress", 1);
  hub.Emit("other", 2);
  hub.Off(id);
  hub.Emit("progress", 3);
  EXPECT_EQ(got, std::vector<int>{1});
}

}  // namespace
}  // namespace wl::shell
