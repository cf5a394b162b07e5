// The sign-in entries in the real registry (wine's, in CI): what the setup
// writes is read back by Windows' own command-line parser as the program and
// its arguments.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/wide.h"
#include "launcher/windowssetup/quoting.h"
#include "launcher/windowssetup/startup.h"

namespace wl::windowssetup {
namespace {

// CommandLineToArgvW returns the pointer array and its strings as one block, so each argument is
// copied out before the single LocalFree releases them all.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(base::Wide(line).c_str(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(base::Narrow(argv[i]));
  LocalFree(argv);
  return out;
}

// The string value as the system holds it, read past our registry layer.
std::string Stored(std::string_view key, std::string_view name) {
  std::wstring buf(4096, L'\0');
  // RegGetValueW takes and returns the size in bytes, not characters: with two-byte wchar_t the
  // 4096-character buffer is announced as 8192.
  DWORD size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
  DWORD type = 0;
  LONG rc = RegGetValueW(HKEY_CURRENT_USER, base::Wide(key).c_str(), base::Wide(name).c_str(), RRF_RT_ANY, &type,
                         buf.data(), &size);
  // A failed read comes back as text, so a test can compare for absence and a mismatch shows the
  // Windows error code.
  if (rc != ERROR_SUCCESS) return "<missing: " + std::to_string(rc) + ">";
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // The returned size includes the terminator: "ab" arrives as 6 bytes, becomes 3 characters, and
  // the loop below trims it to 2.
  buf.resize(size / sizeof(wchar_t));
  while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
  return base::Narrow(buf);
}

class StartupWindowsTest : public ::testing::Test {
 protected:
  // Runs after each test, also when an ASSERT ended it early, so no entry stays behind to run at
  // the next sign-in. A test that wrote only one of the two values still passes, because removing
  // an absent value succeeds.
  void TearDown() override {
    EXPECT_FALSE(SetSetupStartupValue(registry::System(), kRunOnceKey, kResumeValue, "", false));
    EXPECT_FALSE(SetSetupStartupValue(registry::System(), kRunKey, kDockerValue, "", false));
  }
};

TEST_F(StartupWindowsTest, ResumeEntryReadsBackAsTheProgramAndItsFlag) {
  // A plain path, one with spaces, and one with a tab and a UTF-8 right quotation mark. The last
  // literal is split before "Brien" because the B would otherwise be read as another hex digit of
  // \x99.
  const std::string programs[] = {
      "C:\\Wintrope\\wintrope-launcher.exe",
      "C:\\Program Files\\Wintrope Launcher\\wintrope-launcher.exe",
      "C:\\Users\\O\xE2\x80\x99" "Brien\\AppData\\Local\\Programs\\Wintrope\tLauncher\\launcher.exe",
  };
  for (const std::string& program : programs) {
    auto data = ResumeCommand(program);
    ASSERT_TRUE(data) << program;
    ASSERT_FALSE(SetSetupStartupValue(registry::System(), kRunOnceKey, kResumeValue, *data, true)) << program;
    EXPECT_EQ(Stored(kRunOnceKey, kResumeValue), *data);
    EXPECT_EQ(SplitCommandLine(Stored(kRunOnceKey, kResumeValue)),
              (std::vector<std::string>{program, "--resume-setup"}));
  }
}

// Arguments after the program follow the parser's backslash rules.
TEST_F(StartupWindowsTest, EscapedArgumentsReadBackWhole) {
  // The parser treats a backslash as special only before a quote. "C:\dir with space\" therefore
  // needs its last backslash doubled inside quotes, or it would escape the closing quote, while
  // "\\server\share" can stand as it is. The empty argument survives only as a pair of quotes.
  const std::string args[] = {"", "plain", "two words", "say \"hi\"", "C:\\dir with space\\", "back\\\\slash\\\"q",
                              "tab\there", "\\\\server\\share"};
  std::string line = WindowsArgEscape("C:\\Program Files\\Docker\\Docker\\Docker Desktop.exe");
  for (const std::string& a : args) line += " " + WindowsArgEscape(a);
  ASSERT_FALSE(SetSetupStartupValue(registry::System(), kRunKey, kDockerValue, line, true));
  std::vector<std::string> want{"C:\\Program Files\\Docker\\Docker\\Docker Desktop.exe"};
  want.insert(want.end(), std::begin(args), std::end(args));
  EXPECT_EQ(SplitCommandLine(Stored(kRunKey, kDockerValue)), want);
}

TEST_F(StartupWindowsTest, ResumeEntryHoldsAtMost260Bytes) {
  const std::string folder = "C:\\Program Files\\";
  const std::string tail = "\\launcher.exe";
  // Quotes and " --resume-setup" around the path: 2 + 15 bytes.
  const size_t room = 260 - 2 - 15 - folder.size() - tail.size();
  // The folder has 17 bytes and the tail 13, so room is 213 and the path 243; quotes and flag add
  // 17 to reach exactly 260.
  std::string longest = folder + std::string(room, 'a') + tail;
  auto fits = ResumeCommand(longest);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 260u);
  ASSERT_FALSE(SetSetupStartupValue(registry::System(), kRunOnceKey, kResumeValue, *fits, true));
  EXPECT_EQ(SplitCommandLine(Stored(kRunOnceKey, kResumeValue)),
            (std::vector<std::string>{longest, "--resume-setup"}));

  // One more letter makes the command 261 bytes, which must be refused rather than cut short.
  auto too_long = ResumeCommand(folder + std::string(room + 1, 'a') + tail);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Text(),
            "the Launcher path is too long to resume setup after a restart; install Launcher in its default location");
  // Turning resumption off works whatever the path.
  EXPECT_FALSE(SetSetupStartupValue(registry::System(), kRunOnceKey, kResumeValue, "", false));
  // Code 2 is ERROR_FILE_NOT_FOUND: the entry written above is gone.
  EXPECT_EQ(Stored(kRunOnceKey, kResumeValue), "<missing: 2>");
}

TEST_F(StartupWindowsTest, TurningOffWhatWasNeverThereSucceeds) {
  EXPECT_FALSE(SetSetupStartupValue(registry::System(), kRunKey, kDockerValue, "", false));
  // Here the key itself is absent, which the registry layer may report with a different error than
  // an absent value.
  EXPECT_FALSE(SetSetupStartupValue(registry::System(), "Software\\WintropeLauncherTests\\NoSuchKey", kDockerValue,
                                    "", false));
}

}  // namespace
}  // namespace wl::windowssetup
