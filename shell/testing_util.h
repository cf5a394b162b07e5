// Helpers shared by the shell's tests.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.h"

namespace wl::shell::testing {

// A front end that runs `during` on its own thread, then serves until Stop.
class FakeFrontend final : public Frontend {
 public:
  std::function<void(App&)> during;
  bool served = false;

  base::Error Serve(App& app) override {
    served = true;
    std::thread t;
    if (during) t = std::thread([this, &app] { during(app); });
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopped_; });
    }
    if (t.joinable()) t.join();
    return {};
  }
  void Stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace wl::shell::testing
