// A call that a test holds open: the call waits on the gate, the test waits
// until the call has entered, acts while it runs, then opens the gate.
#pragma once

#include <condition_variable>
#include <mutex>

namespace wl::test {

// Opened once; every call waiting on it then returns. Thread-safe.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

}  // namespace wl::test
