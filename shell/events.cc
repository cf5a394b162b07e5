/*
 * Numbers events from 1 and keeps the newest in a queue under one mutex; Emit fills it and calls
 * the listeners, Wait reads it.
 */
#include "shell/events.h"

namespace wl::shell {

void EventHub::Emit(std::string name, base::Json data) {
  // Shared pointers are copied under the lock and called after it, so a listener may use the hub
  // itself. One removed by Off in between can still run once more, and its function stays alive
  // for that.
  std::vector<std::shared_ptr<Listener>> call;
  {
    std::lock_guard lock(mu_);
    for (const Subscription& s : listeners_) {
      if (s.name == name) call.push_back(s.fn);
    }
    kept_.push_back(Event{++last_, name, data});
    while (kept_.size() > backlog_) kept_.pop_front();
  }
  changed_.notify_all();
  for (const auto& fn : call) (*fn)(data);
}

uint64_t EventHub::On(std::string name, Listener fn) {
  std::lock_guard lock(mu_);
  uint64_t id = next_listener_++;
  listeners_.push_back(Subscription{id, std::move(name), std::make_shared<Listener>(std::move(fn))});
  return id;
}

void EventHub::Off(uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(listeners_, [id](const Subscription& s) { return s.id == id; });
}

EventBatch EventHub::Wait(const base::Context& ctx, std::optional<uint64_t> after, base::Clock::duration max_wait) {
  std::unique_lock lock(mu_);
  EventBatch batch;
  if (!after) {
    batch.next = last_;
    return batch;
  }
  // A number from before a restart of the launcher: start again from now.
  if (*after > last_) {
    batch.next = last_;
    return batch;
  }
  uint64_t from = *after;
  ctx.WaitUntil(lock, changed_, base::Clock::now() + max_wait, [&] { return last_ > from; });
  // Also reached when the wait timed out or was cancelled; nothing is newer than from then, and
  // the batch stays empty.
  for (const Event& e : kept_) {
    if (e.seq > from) batch.events.push_back(e);
  }
  batch.next = last_;
  return batch;
}

}  // namespace wl::shell
