// Environment variables for one test.
#pragma once

#include <optional>
#include <string>

namespace wl::test {

// Remembers a variable's value (or its absence) and puts it back on Restore
// or at the end of its life, whatever the test set meanwhile. Not
// thread-safe, as the environment itself is not.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::string name);
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& value);
  void Restore();

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace wl::test
