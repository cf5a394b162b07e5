// Cancellation and time limits for a call and everything it starts.
//
// A Context is a cheap, copyable handle. It ends once, when it is cancelled,
// when its deadline passes or when its parent ends; Err() then tells
// Canceled() from DeadlineExceeded(). A child context is owned by the
// ScopedContext it comes in, which cancels it when it goes out of scope.
// Blocking code does not poll: it registers an end callback (OnDone) or waits
// through Wait/SleepFor, which wake at once when the context ends.
//
// Thread-safe. End callbacks run on the thread that ends the context (the
// canceller, or the shared timer thread for deadlines) and must not block long.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "base/errors.h"

namespace wl::base {

using Clock = std::chrono::steady_clock;

namespace detail {
struct ContextState;
}

class Context;

// Ends a registration made with Context::OnDone. Destroying it stops the
// callback; when this callback is running on another thread just then, the
// destructor waits for it to return, so the callback must not take a lock that
// the owner holds while destroying a registration it has not stopped. Other
// callbacks of the same context are never waited for.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&& other) noexcept;
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  ~DoneRegistration() { Reset(); }

  // Stops the callback: true when it had not started and now never will.
  // When it is stopped, or has already run to its end, the registration is
  // released, so destroying it later waits for nothing.
  bool Stop();
  // Stops the callback and waits until a run that already started returns.
  void Reset();

 private:
  friend class Context;
  DoneRegistration(std::shared_ptr<detail::ContextState> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  std::shared_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that never ends.
  static Context Background();

  // No error while the context lives; Canceled() or DeadlineExceeded() after.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<Clock::time_point> Deadline() const;

  // Runs fn once when the context ends (at once, on this thread, if it already
  // has). The registration stops the callback when destroyed.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  // Waits on cv, with lock held by the caller, until pred() holds or the
  // context ends. Returns pred()'s last value; the lock is held on return.
  template <class Pred>
  bool Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred) const;
  // The same with an extra time limit of its own.
  template <class Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Clock::time_point until,
                 Pred pred) const;

  // Sleeps for d or until the context ends; returns Err() at the end (no error
  // when the whole time passed).
  Error SleepFor(Clock::duration d) const;

 private:
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  DoneRegistration WakeOnDone(std::mutex* m, std::condition_variable* cv) const;
  std::shared_ptr<detail::ContextState> state_;  // null for Background
};

// Ends the context it came with by Canceled(). Idempotent; copyable.
using CancelFunc = std::function<void()>;

// Being replaced: a child context with its cancel function, which does not
// cancel when it goes out of scope. A ScopedContext still converts to it, for
// the callers that have not moved on.
struct WithCancelResult {
  Context ctx;
  CancelFunc cancel;
};

// A child context that ends with Canceled() when this object goes out of
// scope, unless it ended before. Move-only: it has one owner, while copies of
// ctx() are plain handles that see the end.
class [[nodiscard]] ScopedContext {
 public:
  ScopedContext(ScopedContext&& other) noexcept = default;
  // Cancels the context held before.
  ScopedContext& operator=(ScopedContext&& other) noexcept;
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
  ~ScopedContext() { Cancel(); }

  const Context& ctx() const { return ctx_; }
  // Ends the context now, before the scope does. Idempotent.
  void Cancel() const;
  // A function that cancels the context, for a callback or another thread. It
  // keeps nothing alive: once the context is gone it does nothing.
  CancelFunc Canceller() const;

  // Being replaced: `auto [ctx, cancel] = WithCancel(parent);` still reads,
  // and the context now ends with the scope.
  template <size_t I>
  auto get() const {
    if constexpr (I == 0) {
      return ctx_;
    } else {
      return Canceller();
    }
  }
  // Being replaced: gives the context up to the old form, which the caller
  // cancels by hand.
  operator WithCancelResult() &&;

 private:
  friend struct ContextFactory;
  explicit ScopedContext(Context ctx) : ctx_(std::move(ctx)) {}
  Context ctx_;
};

ScopedContext WithCancel(const Context& parent);
// The child ends with DeadlineExceeded() at the deadline, or earlier with its
// parent; a parent's earlier deadline is kept.
ScopedContext WithDeadline(const Context& parent, Clock::time_point deadline);
ScopedContext WithTimeout(const Context& parent, Clock::duration timeout);

template <class Pred>
bool Context::Wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred) const {
  if (pred()) return true;
  if (!state_) {
    cv.wait(lock, pred);
    return true;
  }
  DoneRegistration reg = WakeOnDone(lock.mutex(), &cv);
  cv.wait(lock, [&] { return pred() || Done(); });
  if (!reg.Stop()) {
    // The wake callback may be running and waiting for our lock: let it finish.
    lock.unlock();
    reg.Reset();
    lock.lock();
  }
  return pred();
}

template <class Pred>
bool Context::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Clock::time_point until,
                        Pred pred) const {
  if (pred()) return true;
  DoneRegistration reg;
  if (state_) reg = WakeOnDone(lock.mutex(), &cv);
  cv.wait_until(lock, until, [&] { return pred() || Done(); });
  if (state_ && !reg.Stop()) {
    lock.unlock();
    reg.Reset();
    lock.lock();
  }
  return pred();
}

}  // namespace wl::base

// Being replaced, with ScopedContext::get.
template <>
struct std::tuple_size<wl::base::ScopedContext> : std::integral_constant<size_t, 2> {};
template <>
struct std::tuple_element<0, wl::base::ScopedContext> {
  using type = wl::base::Context;
};
template <>
struct std::tuple_element<1, wl::base::ScopedContext> {
  using type = wl::base::CancelFunc;
};
