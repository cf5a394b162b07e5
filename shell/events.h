// Named events with JSON data, for the page and for listeners in the process.
//
// The page reads events by long poll: it asks for the events after the last
// sequence number it has seen and the answer comes as soon as there is one,
// or empty when the wait ends. The hub keeps only the newest `backlog`
// events, so a page that falls far behind misses the oldest ones; events are
// notices, never the only copy of a state.
//
// Thread-safe. Listeners run on the emitting thread, outside the hub's lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace wl::shell {

struct Event {
  uint64_t seq = 0;
  std::string name;
  base::Json data;
};

struct EventBatch {
  // The sequence number to ask after next time.
  uint64_t next = 0;
  std::vector<Event> events;
};

class EventHub {
 public:
  explicit EventHub(size_t backlog = 256) : backlog_(backlog) {}

  void Emit(std::string name, base::Json data);

  using Listener = std::function<void(const base::Json& data)>;
  // Calls fn for each later event of that name until Off(id).
  uint64_t On(std::string name, Listener fn);
  void Off(uint64_t id);

  // The kept events after `after`, waiting up to max_wait (or until ctx ends)
  // for one to come. Without `after` the answer is at once and empty, with
  // the current sequence number: a page that starts listening sees only later
  // events.
  EventBatch Wait(const base::Context& ctx, std::optional<uint64_t> after, base::Clock::duration max_wait);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  size_t backlog_;
  uint64_t last_ = 0;
  std::deque<Event> kept_;
  uint64_t next_listener_ = 1;
  struct Subscription {
    uint64_t id;
    std::string name;
    std::shared_ptr<Listener> fn;
  };
  std::vector<Subscription> listeners_;
};

}  // namespace wl::shell
