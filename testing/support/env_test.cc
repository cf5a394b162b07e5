/*
 * Checks that a variable returns to its earlier state both when the object dies and when Restore
 * is called.
 */
#include "testing/support/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace wl::test {
namespace {

// Keeps unset (nullopt) apart from set but empty.
std::optional<std::string> Get(const char* name) {
  const char* v = ::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(ScopedEnv, PutsBackTheValueOrItsAbsence) {
  const char* kName = "WL_TEST_SCOPED_ENV";
  // Both starts are needed: a restore that confused empty with absent would pass one round and
  // fail the other.
  for (const std::optional<std::string>& before : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(before ? "set, empty" : "unset");
    if (before) {
      ::setenv(kName, before->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
    {
      ScopedEnv env(kName, "one");
      EXPECT_EQ(Get(kName), "one");
      env.Set("two");
      EXPECT_EQ(Get(kName), "two");
    }
    EXPECT_EQ(Get(kName), before);

    ScopedEnv env(kName);
    env.Set("three");
    env.Restore();
    EXPECT_EQ(Get(kName), before);
  }
  ::unsetenv(kName);
}

}  // namespace
}  // namespace wl::test
