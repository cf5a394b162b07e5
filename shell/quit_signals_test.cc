#include "shell/quit_signals.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace wl::shell {
namespace {

using namespace std::chrono_literals;

struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  void Add() {
    std::lock_guard lock(mu);
    ++calls;
    cv.notify_all();
  }
  // A bound for a broken handler only: the call comes.
  bool WaitFor(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return calls >= n; });
  }
  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// Every quit signal, however many and whenever they come, ends the run
// once; the process itself lives on through its closing work.
TEST(QuitSignals, TheFirstQuitSignalAsksOnceAndNoneEndsTheProcess) {
  for (int first : {SIGHUP, SIGINT, SIGTERM}) {
    SCOPED_TRACE(first);
    Counter quits;
    {
      QuitSignals signals;
      QuitSignals::Registration r = signals.OnQuit([&] { quits.Add(); });
      ASSERT_EQ(::raise(first), 0);
      ASSERT_TRUE(quits.WaitFor(1));
      // During the closing work.
      for (int again : {SIGHUP, SIGINT, SIGTERM}) ASSERT_EQ(::raise(again), 0);
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(quits.Calls(), 1);
    // Past the object's life (the end of the program) they do nothing.
    ASSERT_EQ(::raise(SIGTERM), 0);
  }
}

// A signal that comes before anything can quit (the run is still being
// built) is kept for what registers later; each registration is called once.
TEST(QuitSignals, ASignalBeforeTheRunIsKeptForIt) {
  Counter deciding, run;
  QuitSignals signals;
  {
    QuitSignals::Registration r = signals.OnQuit([&] { deciding.Add(); });
    ASSERT_EQ(::raise(SIGHUP), 0);
    ASSERT_TRUE(deciding.WaitFor(1));
  }
  QuitSignals::Registration r = signals.OnQuit([&] { run.Add(); });
  EXPECT_EQ(run.Calls(), 1) << "called at once";
  ASSERT_EQ(::raise(SIGTERM), 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(deciding.Calls(), 1);
  EXPECT_EQ(run.Calls(), 1);
}

}  // namespace
}  // namespace wl::shell
