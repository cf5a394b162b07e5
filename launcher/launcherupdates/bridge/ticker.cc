/*
 * Turns a fixed period into waits on the steady clock, keeping the next due time between calls so
 * that the schedule does not drift with the caller's work.
 */
#include "launcher/launcherupdates/bridge/ticker.h"

#include <condition_variable>
#include <mutex>

namespace wl::launcherupdates::bridge {
namespace {

class SteadyTicker final : public Ticker {
 public:
  explicit SteadyTicker(std::chrono::nanoseconds period)
      : period_(std::chrono::duration_cast<base::Clock::duration>(period)), next_(base::Clock::now() + period_) {}

  base::Error Wait(const base::Context& ctx) override {
    std::unique_lock lock(mu_);
    // Nothing signals the condition: only the time or the context's end wakes it.
    (void)ctx.WaitUntil(lock, cv_, next_, [] { return false; });
    // Tested before the due time moves, so an ended context wins over a tick that is also due.
    if (base::Error err = ctx.Err()) return err;
    // Moves to the first due time after now: with a period of 6 hours and a wake at hour 13, next_
    // goes from 6 to 18. The period must be positive for next_ to pass now.
    const base::Clock::time_point now = base::Clock::now();
    while (next_ <= now) next_ += period_;
    return {};
  }

 private:
  const base::Clock::duration period_;
  base::Clock::time_point next_;
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace

std::unique_ptr<Ticker> NewSteadyTicker(std::chrono::nanoseconds period) {
  return std::make_unique<SteadyTicker>(period);
}

}  // namespace wl::launcherupdates::bridge
