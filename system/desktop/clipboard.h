// Setting the text of the system clipboard. The window's form is GTK's
// clipboard (window.h); the test host keeps the text in memory.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace wl::system {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Thread-safe.
  virtual base::Error SetText(std::string_view text) = 0;
};

// Keeps the last text; for hosts without a window system.
class MemoryClipboard final : public Clipboard {
 public:
  base::Error SetText(std::string_view text) override {
    std::lock_guard lock(mu_);
    text_ = text;
    return {};
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace wl::system
