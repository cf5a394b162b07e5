// Follows one engine's event stream in one long-lived client process
// ("events" with a JSON line per event), so that a caller can tell whether
// anything may have changed since it last asked the engine.
//
// The caller reads a generation: it changes at every event that may change a
// container, an image, a volume, a network or the engine, and whenever the
// follower starts or stops. While the client process is not running (before
// the first Follow, after it ended and until its restart, after the engine
// went away) the follower is not live, and a caller must not trust anything
// it remembers. The client is restarted with a growing delay when it ends.
//
// Thread-safe. Locks: mu_ guards the state below it and is held only for
// copies and swaps, never across the client process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/thread.h"
#include "launcher/docker/command.h"

namespace wl::docker {

// Whether one line of the event stream may change what the engine answers
// about containers, images or itself. A container's exec events (a health
// check runs one every interval) change nothing the launcher reads; health
// changes come as their own "health_status" events. An unreadable line counts
// as a change.
bool EventMayChangeState(std::string_view line);

struct EventFollowerOptions {
  // The delay before the first restart of a client that ended; it doubles at
  // each further end up to max_delay. Defaults: 500 ms and 10 s.
  std::chrono::milliseconds first_delay{500};
  std::chrono::milliseconds max_delay{10'000};
  // A client that ran this long restarts after first_delay again. Default: 30 s.
  std::chrono::milliseconds steady_run{30'000};
  // How the follower's thread is started. Default: base::StartThread.
  base::ThreadStarter start_thread;
};

// What a cache of the engine's answers asks of its event stream.
// EventFollower is the real form; tests of the cache give their own.
class EngineEvents {
 public:
  struct State {
    uint64_t generation = 0;
    bool live = false;  // the client process runs
    // For tests: lines read and client processes started, in all.
    uint64_t lines = 0;
    uint64_t starts = 0;
  };

  virtual ~EngineEvents() = default;
  // Follows the engine at endpoint through engine, a command whose arguments
  // go to that engine (the engine's --host already in front). A call with the
  // endpoint already followed changes nothing; another endpoint ends the
  // client at once and starts one for the new engine.
  virtual void Follow(const std::string& endpoint, Command engine) = 0;
  virtual State state() const = 0;
};

class EventFollower final : public EngineEvents {
 public:
  explicit EventFollower(EventFollowerOptions options = {});
  // Ends the client process and waits for the follower's thread.
  ~EventFollower() override;
  EventFollower(const EventFollower&) = delete;
  EventFollower& operator=(const EventFollower&) = delete;

  void Follow(const std::string& endpoint, Command engine) override;
  State state() const override;
  // Waits until done(state()) holds or ctx ends; true when it holds.
  template <class Pred>
  bool WaitFor(const base::Context& ctx, Pred done) const {
    std::unique_lock<std::mutex> lock(mu_);
    return ctx.Wait(lock, cv_, [&] { return done(state_); });
  }

 private:
  class LineReader;
  void Loop();
  void ReadLine(std::string_view line);
  void Changed();

  const EventFollowerOptions options_;
  // Ends the thread's wait and the running client at destruction.
  const base::ScopedContext stop_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Guarded by mu_:
  State state_;
  std::string endpoint_;     // followed, or "" before the first Follow
  Command engine_;
  uint64_t target_ = 0;      // changes with the endpoint: the running client is for another one
  base::CancelFunc end_run_;  // ends the running client
  bool thread_tried_ = false;

  std::thread thread_;
};

}  // namespace wl::docker
