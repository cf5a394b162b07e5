// The quit signals of a desktop program: SIGHUP (the session or terminal
// went away), SIGINT and SIGTERM ask the run to end the way closing the
// window does, at any moment of the process's life.
//
// A signal's default action would end the process outright, without the
// closing work, so the handlers are installed once, at the start of the
// program, and stay until the object is destroyed at its very end: a signal
// before the run has begun is kept for it, and one during the closing work
// changes nothing. The handler only writes to a pipe; a thread of the
// object's own calls the quit function.
// Handlers go back to the default at exec, so programs started meanwhile
// inherit none of this.
//
// One object per process. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace wl::shell {

class QuitSignals {
 public:
  // Installs the handlers and starts the thread.
  QuitSignals();
  // Ignores the signals from here on (the program is ending), then stops
  // the thread.
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  class Registration;
  // Calls quit once: on the object's thread at the next quit signal, or at
  // once when one came already. One registration waits at a time: a later
  // one takes its place. Destroying the registration stops it, waiting for
  // a call that is running.
  [[nodiscard]] Registration OnQuit(std::function<void()> quit);

  // Puts the default actions back, so that a quit signal ends the process
  // outright again: for a fatal error's dialog, which has nothing to close.
  void Release();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class QuitSignals::Registration {
 public:
  Registration() = default;
  Registration(std::shared_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  Registration(Registration&& other) noexcept : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
  Registration& operator=(Registration&&) noexcept;
  ~Registration();

 private:
  std::shared_ptr<State> state_;
  uint64_t id_ = 0;
};

}  // namespace wl::shell
