/*
 * Runs the merge and the expansion over a registry in memory and a fake PATH, so the process's own
 * PATH is not written. Most tests put Path values into a MemoryRegistry, call RefreshWindowsPath
 * through RegistryReader, then look at what FakeEnv received. One goes through the system registry
 * instead, and the last calls ExpandEnvironment directly.
 */
#include "system/syspath/syspath.h"

#include <gtest/gtest.h>

#include "testing/support/env.h"

namespace wl::syspath {
namespace {

using registry::MemoryRegistry;
using registry::Root;
using registry::Value;
using registry::ValueType;

// Must be the same text as the key in syspath.cc, which is private to that file; otherwise the
// reader would find no machine value.
constexpr char kMachineKey[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

// Both functions capture this, so the FakeEnv must stay alive and in place while the Environment
// is used.
struct FakeEnv {
  std::string path;
  int sets = 0;
  Environment env() {
    return {[this] { return path; },
            [this](const std::string& v) {
              path = v;
              // Counting the writes tells "not written" from "written back with the same text".
              ++sets;
              return base::Error();
            }};
  }
};

struct MergeCase {
  const char* name;
  char sep;
  const char* machine;  // nullptr: no value
  const char* user;
  const char* current;
  const char* want;  // nullptr: PATH untouched
};

TEST(RefreshPath, MergeTable) {
  // In the doubled separators row the joined text is "C:\A;;C:\B;;;;C:\D;", of which three pieces
  // are not empty. In the backslash row "C:\A\", "C:\A" and " C:\A" are three different pieces.
  // The last row shows that case is folded with the Linux separator too: "/OPT/A" is dropped after
  // "/opt/a".
  const MergeCase cases[] = {
      {"dedupe case-insensitively, first wins", ';', "C:\\A;C:\\B", "c:\\a;C:\\C", "C:\\B;C:\\D",
       "C:\\A;C:\\B;C:\\C;C:\\D"},
      {"no user value", ';', "C:\\A", nullptr, "C:\\D", "C:\\A;C:\\D"},
      {"both missing leaves PATH alone", ';', nullptr, nullptr, "C:\\D;;", nullptr},
      {"doubled and trailing separators", ';', "C:\\A;;C:\\B;", "", ";C:\\D;", "C:\\A;C:\\B;C:\\D"},
      {"no trimming or backslash folding", ';', "C:\\A\\", "C:\\A; C:\\A", "", "C:\\A\\;C:\\A; C:\\A"},
      {"unicode lower case", ';', "C:\\ÄRGER", "c:\\ärger", "", "C:\\ÄRGER"},
      {"linux separator", ':', "/opt/a:/usr/bin", "/OPT/A", "/usr/bin:/bin", "/opt/a:/usr/bin:/bin"},
  };
  for (const auto& c : cases) {
    MemoryRegistry reg;
    // nullptr leaves the value out of the registry, while "" stores an empty string; both paths of
    // RegistryPath are covered.
    if (c.machine) {
      ASSERT_FALSE(reg.Set(Root::kLocalMachine, kMachineKey, "Path", {ValueType::kString, c.machine}));
    }
    if (c.user) {
      ASSERT_FALSE(reg.Set(Root::kCurrentUser, "Environment", "Path", {ValueType::kString, c.user}));
    }
    FakeEnv env{c.current};
    EXPECT_FALSE(RefreshWindowsPath(RegistryReader(reg), c.sep, env.env())) << c.name;
    if (c.want) {
      EXPECT_EQ(env.path, c.want) << c.name;
    } else {
      EXPECT_EQ(env.sets, 0) << c.name;
      EXPECT_EQ(env.path, c.current) << c.name;
    }
  }
}

TEST(RefreshPath, ExpandStringIsExpanded) {
  test::ScopedEnv root("WL_TEST_SYSTEMROOT", "C:\\Windows");
  MemoryRegistry reg;
  ASSERT_FALSE(reg.Set(Root::kLocalMachine, kMachineKey, "Path",
                       {ValueType::kExpandString, "%WL_TEST_SYSTEMROOT%\\system32;%NOPE_UNSET%\\x"}));
  FakeEnv env{""};
  ASSERT_FALSE(RefreshWindowsPath(RegistryReader(reg), ';', env.env()));
  // The unset name keeps its percent signs. The empty user value and empty PATH add no trailing
  // separators.
  EXPECT_EQ(env.path, "C:\\Windows\\system32;%NOPE_UNSET%\\x");
}

TEST(RefreshPath, NonStringValueFailsAndLeavesPath) {
  MemoryRegistry reg;
  ASSERT_FALSE(reg.Set(Root::kLocalMachine, kMachineKey, "Path", {ValueType::kDword, "\x01\0\0\0"}));
  // The user value is good, which shows that it is not merged alone when the machine value fails.
  ASSERT_FALSE(reg.Set(Root::kCurrentUser, "Environment", "Path", {ValueType::kString, "C:\\U"}));
  FakeEnv env{"C:\\D"};
  base::Error e = RefreshWindowsPath(RegistryReader(reg), ';', env.env());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "registry value Path is not a string");
  EXPECT_EQ(env.sets, 0);
}

TEST(RefreshPath, LinuxSystemRegistryFindsNothing) {
  FakeEnv env{"/usr/bin"};
  // Both values are expected to be missing, so the refresh succeeds without calling set.
  EXPECT_FALSE(RefreshWindowsPath(RegistryReader(registry::System()), ':', env.env()));
  EXPECT_EQ(env.sets, 0);
}

TEST(ExpandEnvironment, Cases) {
  auto lookup = [](const std::string& n) -> const char* { return n == "A" ? "x" : nullptr; };
  EXPECT_EQ(ExpandEnvironment("%A%\\b", lookup), "x\\b");
  EXPECT_EQ(ExpandEnvironment("100%", lookup), "100%");
  // Q is unknown, so "%Q%" is copied with both its signs. That leaves "A%" with a single sign, so
  // A is not looked up. In the next case A has a pair of its own and is replaced.
  EXPECT_EQ(ExpandEnvironment("%Q%A%", lookup), "%Q%A%");
  EXPECT_EQ(ExpandEnvironment("%Q%%A%", lookup), "%Q%x");
}

}  // namespace
}  // namespace wl::syspath
