// The pseudo console with real programs (wine's, in CI). Where the system
// has no pseudo console, the cases say so and are skipped.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/wide.h"
#include "system/pty/terminal.h"

namespace wl::pty {
namespace {

std::string SystemProgram(const std::string& name) {
  wchar_t folder[MAX_PATH];
  UINT n = GetSystemDirectoryW(folder, MAX_PATH);
  return base::Narrow(std::wstring_view(folder, n)) + "\\" + name;
}

// The environment a command interpreter needs to run, and extra entries.
std::vector<std::string> Environment(std::vector<std::string> extra = {}) {
  wchar_t root[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"SystemRoot", root, MAX_PATH);
  extra.push_back("SystemRoot=" + base::Narrow(std::wstring_view(root, n)));
  return extra;
}

// Wine's pseudo console (wine 8) starts the program but passes its output
// to wine's own standard output instead of the console's pipe, and cannot
// be resized.
bool WineConsole() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}
constexpr char kWineConsole[] =
    "wine's pseudo console passes the program's output to wine's own standard output and has no resize";

// Everything the terminal shows until its output ends.
std::string ReadAll(Terminal& t) {
  std::string out;
  std::array<char, 4096> buf;
  while (true) {
    terminalsession::IoResult r = t.Read(buf);
    out.append(buf.data(), r.count);
    if (r.err) {
      EXPECT_TRUE(base::Is(r.err, terminalsession::EndOfFile())) << r.err.Text();
      return out;
    }
  }
}

std::unique_ptr<Terminal> StartOrSkip(const std::string& program, const std::vector<std::string>& args,
                                      const std::vector<std::string>& env) {
  auto t = Start(program, args, env, 80, 24);
  if (!t && t.error().Text().find("create pseudo console") != std::string::npos) {
    // GTEST_SKIP only returns from this function; the caller checks.
    return nullptr;
  }
  EXPECT_TRUE(t) << t.error().Text();
  return t ? std::move(*t) : nullptr;
}

#define START_OR_SKIP(var, program, args, env)                                                   \
  auto var = StartOrSkip(program, args, env);                                                     \
  if (!var && !::testing::Test::HasFailure()) GTEST_SKIP() << "this system has no pseudo console"; \
  ASSERT_TRUE(var)

TEST(PtyWindowsTest, AProgramThatEndsByItselfShowsItsOutputThenTheEnd) {
  if (WineConsole()) GTEST_SKIP() << kWineConsole;
  START_OR_SKIP(t, SystemProgram("cmd.exe"), (std::vector<std::string>{"/c", "echo", "%WL_TEXT%"}),
                Environment({"WL_TEXT=gr\xC3\xBC\xC3\x9F" "e"}));
  std::string out = ReadAll(*t);
  EXPECT_NE(out.find("gr\xC3\xBC\xC3\x9F" "e"), std::string::npos) << out;
  EXPECT_FALSE(t->Close());
  EXPECT_FALSE(t->Close());
}

TEST(PtyWindowsTest, CloseEndsARunningProgramAndLaterReadsEnd) {
  START_OR_SKIP(t, SystemProgram("cmd.exe"), {}, Environment());
  EXPECT_TRUE(t->Resize(0, 43));
  if (!WineConsole()) {
    base::Error resized = t->Resize(132, 43);
    EXPECT_FALSE(resized) << resized.Text();
  }
  terminalsession::IoResult w = t->Write("echo typed\r");
  EXPECT_FALSE(w.err) << w.err.Text();
  EXPECT_FALSE(t->Close());
  std::array<char, 16> buf;
  EXPECT_TRUE(base::Is(t->Read(buf).err, terminalsession::EndOfFile()));
  EXPECT_TRUE(t->Write("more").err);
  EXPECT_FALSE(t->Close());
}

// Before Windows 11 24H2 closing a console waits until it has written its
// last output: with the pipe full and nobody reading, Close would never
// return.
TEST(PtyWindowsTest, CloseReturnsWhileABusyConsoleHasOutputNobodyRead) {
  if (WineConsole()) GTEST_SKIP() << kWineConsole;
  START_OR_SKIP(t, SystemProgram("cmd.exe"),
                (std::vector<std::string>{"/c", "for /L %i in (1,1,1000000) do @echo a line that fills the pipe %i"}),
                Environment());
  std::array<char, 256> buf;
  terminalsession::IoResult first = t->Read(buf);
  ASSERT_FALSE(first.err) << first.err.Text();
  // No more reads: the console fills the pipe and waits.
  EXPECT_FALSE(t->Close());
}

TEST(PtyWindowsTest, AMissingProgramFailsAndLeavesNoHandleOpen) {
  DWORD before = 0;
  GetProcessHandleCount(GetCurrentProcess(), &before);
  auto t = Start("C:\\wintrope\\no-such-program.exe", {}, Environment(), 80, 24);
  ASSERT_FALSE(t);
  if (t.error().Text().find("create pseudo console") != std::string::npos) {
    GTEST_SKIP() << "this system has no pseudo console: " << t.error().Text();
  }
  EXPECT_NE(t.error().Text().find("start C:\\wintrope\\no-such-program.exe"), std::string::npos) << t.error().Text();
  DWORD after = 0;
  GetProcessHandleCount(GetCurrentProcess(), &after);
  EXPECT_EQ(after, before);
}

// The console keeps a side in a signed 16-bit count: the registry's one
// limit and its message, before anything is made.
TEST(PtyWindowsTest, ASizeBeyondTheLimitIsRefusedFirst) {
  for (auto [columns, rows] : {std::pair{40000, 30}, {80, 32768}}) {
    auto t = Start("C:\\wintrope\\no-such-program.exe", {}, Environment(), columns, rows);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), "invalid terminal size: at most 32767 columns and 32767 rows, not " +
                                    std::to_string(columns) + " by " + std::to_string(rows));
  }
}

}  // namespace
}  // namespace wl::pty
