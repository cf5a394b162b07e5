#include "base/context.h"

#include <map>
#include <thread>
#include <vector>

namespace wl::base {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable callback_finished;
  Error err;                 // set once
  // The callback that runs now (0: none) and its thread. Callbacks leave the
  // map one at a time as they start, so a registration knows whether its own
  // callback is pending, running or done, and waits for nothing else.
  uint64_t running_id = 0;
  std::thread::id runner;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::optional<Clock::time_point> deadline;
  DoneRegistration parent_link;  // stops the parent's propagation when this state dies

  // Ends the state with e unless it has ended already.
  void End(const Error& e) {
    std::unique_lock<std::mutex> lock(mu);
    if (err) return;
    err = e;
    runner = std::this_thread::get_id();
    while (!callbacks.empty()) {
      auto first = callbacks.begin();
      running_id = first->first;
      std::function<void()> fn = std::move(first->second);
      callbacks.erase(first);
      lock.unlock();
      fn();
      fn = nullptr;  // what it holds goes before its registration is told it is done
      lock.lock();
      running_id = 0;
      callback_finished.notify_all();
    }
    runner = std::thread::id();
  }
};

namespace {

// One thread serves every deadline in the process.
class Timer {
 public:
  static Timer& Get() {
    static Timer* t = new Timer();  // never destroyed: contexts may outlive static destruction
    return *t;
  }

  void Add(Clock::time_point when, std::weak_ptr<ContextState> s) {
    std::lock_guard<std::mutex> g(mu_);
    queue_.emplace(when, std::move(s));
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<ContextState> w = std::move(first->second);
      queue_.erase(first);
      lock.unlock();
      if (auto s = w.lock()) s->End(DeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<ContextState>> queue_;
  bool started_ = false;
};

}  // namespace
}  // namespace detail

using detail::ContextState;

DoneRegistration::DoneRegistration(DoneRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

bool DoneRegistration::Stop() {
  if (!state_) return false;
  bool stopped = false;
  bool done = false;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    stopped = state_->callbacks.erase(id_) > 0;
    done = stopped || state_->running_id != id_;
  }
  // Stopped or already finished: nothing is left to wait for, so dropping the
  // registration later never blocks, whatever lock its owner holds then.
  if (done) {
    state_.reset();
    id_ = 0;
  }
  return stopped;
}

void DoneRegistration::Reset() {
  if (!state_) return;
  std::unique_lock<std::mutex> lock(state_->mu);
  // Only a run of this very callback is waited for, and not by the callback
  // itself (directly, or by dropping the last handle of a child).
  if (state_->callbacks.erase(id_) == 0 && state_->runner != std::this_thread::get_id()) {
    state_->callback_finished.wait(lock, [&] { return state_->running_id != id_; });
  }
  lock.unlock();
  state_.reset();
  id_ = 0;
}

struct ContextFactory {
  static Context Make(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }
  static const std::shared_ptr<ContextState>& State(const Context& c) { return c.state_; }
  static ScopedContext Scoped(Context c) { return ScopedContext(std::move(c)); }
};

Context Context::Background() { return Context(nullptr); }

Error Context::Err() const {
  if (!state_) return Error();
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;  // fixed at creation
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  if (!state_) return DoneRegistration();
  {
    std::lock_guard<std::mutex> g(state_->mu);
    if (!state_->err) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return DoneRegistration(state_, id);
    }
  }
  fn();
  return DoneRegistration();
}

DoneRegistration Context::WakeOnDone(std::mutex* m, std::condition_variable* cv) const {
  // Taking the waiter's lock before notifying closes the gap between its
  // predicate check and its sleep. The waiter holds that lock now, so an ended
  // context registers nothing instead of running the callback here: the
  // waiter's own Done() check sees the end.
  std::lock_guard<std::mutex> g(state_->mu);
  if (state_->err) return DoneRegistration();
  uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, [m, cv] {
    { std::lock_guard<std::mutex> g(*m); }
    cv->notify_all();
  });
  return DoneRegistration(state_, id);
}

Error Context::SleepFor(Clock::duration d) const {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  WaitUntil(lock, cv, Clock::now() + d, [] { return false; });
  return Err();
}

ScopedContext& ScopedContext::operator=(ScopedContext&& other) noexcept {
  if (this != &other) {
    Cancel();
    ctx_ = std::move(other.ctx_);
  }
  return *this;
}

void ScopedContext::Cancel() const {
  if (const auto& s = ContextFactory::State(ctx_)) s->End(Canceled());
}

CancelFunc ScopedContext::Canceller() const {
  std::weak_ptr<ContextState> weak = ContextFactory::State(ctx_);
  return [weak] {
    if (auto s = weak.lock()) s->End(Canceled());
  };
}

ScopedContext::operator WithCancelResult() && {
  WithCancelResult out{ctx_, Canceller()};
  ctx_ = Context::Background();  // nothing left to cancel at the end of the scope
  return out;
}

namespace {

ScopedContext MakeChild(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<ContextState>();
  const auto& ps = ContextFactory::State(parent);
  if (ps && ps->deadline && (!deadline || *ps->deadline < *deadline)) deadline = ps->deadline;
  s->deadline = deadline;
  std::weak_ptr<ContextState> weak = s;
  if (ps) {
    std::weak_ptr<ContextState> pweak = ps;
    DoneRegistration link = parent.OnDone([weak, pweak] {
      auto p = pweak.lock();
      auto child = weak.lock();
      if (!p || !child) return;
      Error e;
      {
        std::lock_guard<std::mutex> g(p->mu);
        e = p->err;
      }
      child->End(e);
    });
    std::lock_guard<std::mutex> g(s->mu);
    s->parent_link = std::move(link);
  }
  if (deadline) {
    if (*deadline <= Clock::now()) {
      s->End(DeadlineExceeded());
    } else {
      detail::Timer::Get().Add(*deadline, weak);
    }
  }
  return ContextFactory::Scoped(ContextFactory::Make(std::move(s)));
}

}  // namespace

ScopedContext WithCancel(const Context& parent) { return MakeChild(parent, std::nullopt); }

ScopedContext WithDeadline(const Context& parent, Clock::time_point deadline) { return MakeChild(parent, deadline); }

ScopedContext WithTimeout(const Context& parent, Clock::duration timeout) {
  return MakeChild(parent, Clock::now() + timeout);
}

}  // namespace wl::base
