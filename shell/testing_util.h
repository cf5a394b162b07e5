// Helpers shared by the shell's tests.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "shell/app.h"

namespace shell::testing {

// Keeps every record it gets.
class RecordingHandler final : public base::Handler {
 public:
  bool Enabled(base::Level) const override { return true; }
  base::Error Handle(const base::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
    return {};
  }
  std::shared_ptr<base::Handler> WithAttrs(std::vector<base::Attr>) override { return nullptr; }
  std::shared_ptr<base::Handler> WithGroup(std::string) override { return nullptr; }
  std::vector<base::Record> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r.message);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<base::Record> records_;
};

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

}  // namespace shell::testing
