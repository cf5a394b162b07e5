#include "base/task_pool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace wl::base {
namespace {

constexpr auto kLongWhile = std::chrono::seconds(20);

TEST(TaskPool, TasksOneAfterAnotherShareOneThread) {
  TaskPool pool;
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(pool.Run([&] {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
    }));
    pool.Wait();
  }
  pool.Join();
  EXPECT_EQ(threads.size(), 1u);
}

// A task never waits for a thread that another task holds: a browser's
// connections each wait on their own server's answer.
TEST(TaskPool, TasksThatWaitForEachOtherRunAtOnce) {
  TaskPool pool;
  constexpr int kTasks = 64;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, met = 0;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_FALSE(pool.Run([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      if (cv.wait_for(lock, kLongWhile, [&] { return started == kTasks; })) ++met;
    }));
  }
  pool.Join();
  EXPECT_EQ(met, kTasks);
}

// After a quiet spell the pool's threads are idle: a burst larger than
// their number still gets a thread per task, the idle ones and new ones
// beside them, so that no task waits behind a long one.
TEST(TaskPool, ABurstAfterAQuietSpellRunsEveryTaskAtOnce) {
  TaskPool pool;
  std::mutex mu;
  std::condition_variable cv;
  // Runs n tasks that each wait until all n run; how many met.
  auto burst = [&](int n) {
    int started = 0, met = 0;
    for (int i = 0; i < n; ++i) {
      EXPECT_FALSE(pool.Run([&, n] {
        std::unique_lock lock(mu);
        ++started;
        cv.notify_all();
        if (cv.wait_for(lock, kLongWhile, [&] { return started == n; })) ++met;
      }));
    }
    pool.Wait();
    return met;
  };
  constexpr int kIdle = 4;
  ASSERT_EQ(burst(kIdle), kIdle);
  // Each round starts with the threads of the one before it idle, and asks
  // for more of them at once than there are.
  for (int round = 0; round < 10; ++round) {
    ASSERT_EQ(burst(kIdle + 1 + round), kIdle + 1 + round) << "round " << round;
  }
  pool.Join();
}

TEST(TaskPool, JoinWaitsForTasksAndWhatTheyStartThenRefusesMore) {
  TaskPool pool;
  std::mutex mu;
  std::vector<int> order;
  ASSERT_FALSE(pool.Run([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(pool.Run([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard lock(mu);
      order.push_back(2);
    }));
    std::lock_guard lock(mu);
    order.push_back(1);
  }));
  pool.Join();
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(pool.Run([] {}));
}

// The tunnel's last owner may be one of its own tasks.
TEST(TaskPool, ATaskMayDestroyThePool) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool destroyed = false;
  };
  auto shared = std::make_shared<Shared>();
  struct LastOwner {
    std::shared_ptr<TaskPool> pool;
    std::shared_ptr<Shared> shared;
    LastOwner(std::shared_ptr<TaskPool> p, std::shared_ptr<Shared> s) : pool(std::move(p)), shared(std::move(s)) {}
    LastOwner(LastOwner&&) = default;
    ~LastOwner() {
      if (!shared) return;
      pool.reset();
      std::lock_guard lock(shared->mu);
      shared->destroyed = true;
      shared->cv.notify_all();
    }
  };
  auto pool = std::make_shared<TaskPool>();
  auto owner = std::make_shared<LastOwner>(pool, shared);
  TaskPool* raw = pool.get();
  pool.reset();
  ASSERT_FALSE(raw->Run([owner = std::move(owner)] {}));
  std::unique_lock lock(shared->mu);
  EXPECT_TRUE(shared->cv.wait_for(lock, kLongWhile, [&] { return shared->destroyed; }));
}

}  // namespace
}  // namespace wl::base
