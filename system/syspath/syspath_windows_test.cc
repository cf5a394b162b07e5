// The PATH refresh over the real registry (wine's, in CI), whose machine
// Path is an expandable string of %SystemRoot% folders.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/wide.h"
#include "system/syspath/syspath.h"

namespace wl::syspath {
namespace {

constexpr char kMachineKey[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr char kUserKey[] = "Environment";

// 32768 characters hold the longest value Windows allows with its NUL. A name that is not set
// gives 0 and so an empty string.
std::string Variable(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  return base::Narrow(std::wstring_view(buf, n));
}

// Splits and drops empty pieces as the merge does, but keeps duplicates.
std::vector<std::string> Pieces(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    // find returns npos, the largest size_t, when no separator is left; min turns that into the
    // end of the list.
    size_t end = std::min(list.find(';', start), list.size());
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Windows' own expansion, to hold ours against.
std::string Expanded(const std::string& text) {
  wchar_t buf[32768];
  DWORD n = ExpandEnvironmentStringsW(base::Wide(text).c_str(), buf, 32768);
  // The returned count includes the closing NUL, hence n - 1. On failure it is 0 and the text is
  // empty.
  return base::Narrow(std::wstring_view(buf, n ? n - 1 : 0));
}

// Puts back the current user's Path value and the process's PATH.
class SyspathWindowsTest : public ::testing::Test {
 protected:
  // These tests change the signed-in user's real Path, so it is saved first, type included. The
  // machine's value is only read.
  void SetUp() override {
    saved_path_ = Variable(L"PATH");
    auto user = registry::System().Query(registry::Root::kCurrentUser, kUserKey, "Path");
    if (user) saved_user_ = *user;
  }
  void TearDown() override {
    // No saved value means that the user had none, so the one a test wrote is deleted rather than
    // set to empty.
    if (saved_user_) {
      EXPECT_FALSE(registry::System().Set(registry::Root::kCurrentUser, kUserKey, "Path", *saved_user_));
    } else {
      EXPECT_FALSE(registry::System().Delete(registry::Root::kCurrentUser, kUserKey, "Path"));
    }
    // Going through the C runtime restores both its own copy and the system's block.
    _wputenv_s(L"PATH", base::Wide(saved_path_).c_str());
    SetEnvironmentVariableW(L"WL_SYSPATH_TEST", nullptr);
  }

  std::string saved_path_;
  std::optional<registry::Value> saved_user_;
};

TEST_F(SyspathWindowsTest, EnrichMergesTheMachineAndUserValuesIntoPath) {
  auto machine = registry::System().Query(registry::Root::kLocalMachine, kMachineKey, "Path");
  ASSERT_TRUE(machine) << machine.error().Text();
  // The test proves expansion only if the machine value is expandable and really holds a
  // reference, so both are checked before anything is changed.
  ASSERT_EQ(machine->type, registry::ValueType::kExpandString);
  ASSERT_NE(machine->data.find("%SystemRoot%"), std::string::npos) << machine->data;

  SetEnvironmentVariableW(L"WL_SYSPATH_TEST", L"C:\\Wl Test");
  // Gives the pieces "C:\Wl Test\bin", "C:\WlUser", "c:\wluser\" and the unknown name as written;
  // the two empty ones go. From the current PATH set below, only "C:\WlCurrent" is new:
  // "C:\WLUSER" and "c:\wl test\BIN" differ from earlier pieces in case alone.
  ASSERT_FALSE(registry::System().Set(registry::Root::kCurrentUser, kUserKey, "Path",
                                      {registry::ValueType::kExpandString,
                                       "%WL_SYSPATH_TEST%\\bin;;C:\\WlUser;c:\\wluser\\;%WL_NO_SUCH_NAME%\\x;"}));
  ASSERT_EQ(_wputenv_s(L"PATH", L"C:\\WlCurrent;C:\\WLUSER;c:\\wl test\\BIN"), 0);

  Enrich();

  // The machine's pieces come first. Pieces does not remove duplicates, so the comparison below
  // holds only if the machine's value has none.
  std::vector<std::string> want = Pieces(Expanded(machine->data));
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(want.front().find('%'), std::string::npos) << want.front();
  // Pieces compare case-insensitively and as written: "c:\wluser\" is new.
  for (const char* p : {"C:\\Wl Test\\bin", "C:\\WlUser", "c:\\wluser\\", "%WL_NO_SUCH_NAME%\\x", "C:\\WlCurrent"}) {
    want.push_back(p);
  }
  std::string joined;
  for (const std::string& p : want) joined += (joined.empty() ? "" : ";") + p;
  EXPECT_EQ(Variable(L"PATH"), joined);
  // The C runtime's copy, which getenv reads, is the same.
  const wchar_t* crt = _wgetenv(L"PATH");
  ASSERT_NE(crt, nullptr);
  EXPECT_EQ(base::Narrow(crt), joined);
}

TEST_F(SyspathWindowsTest, RegistryPathOfAMissingKeyOrValueIsEmpty) {
  auto no_key = RegistryPath(registry::System(), registry::Root::kCurrentUser, "Software\\WintropeLauncherTests\\None");
  ASSERT_TRUE(no_key);
  EXPECT_EQ(*no_key, "");
  // Removes the user's real value for this test; TearDown puts it back.
  ASSERT_FALSE(registry::System().Delete(registry::Root::kCurrentUser, kUserKey, "Path"));
  auto no_value = RegistryPath(registry::System(), registry::Root::kCurrentUser, kUserKey);
  ASSERT_TRUE(no_value);
  EXPECT_EQ(*no_value, "");
}

TEST_F(SyspathWindowsTest, ANumberIsNoPath) {
  // Four bytes are a well-formed number, so the refusal comes from the type and not from the data.
  ASSERT_FALSE(registry::System().Set(registry::Root::kCurrentUser, kUserKey, "Path",
                                      {registry::ValueType::kDword, std::string(4, '\0')}));
  auto got = RegistryPath(registry::System(), registry::Root::kCurrentUser, kUserKey);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "registry value Path is not a string");
}

}  // namespace
}  // namespace wl::syspath
