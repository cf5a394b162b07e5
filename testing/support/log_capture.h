// A log handler for tests that keeps what it is given.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace wl::test {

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

}  // namespace wl::test
