// The Windows runner against real processes (wine's, in CI).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/handle.h"
#include "base/wide.h"
#include "system/process/process.h"

namespace wl::system {
namespace {

using base::Handle;
using base::Wide;

// How long a process that the job has ended may take to be gone: a bound
// against a hang, not a measured time.
constexpr DWORD kGoneBound = 60'000;

// The probe program is expected beside the running test executable: the module's own path is cut
// after its last backslash and PROCESS_PROBE is appended. Without a backslash npos + 1 wraps to 0,
// which leaves the bare name.
std::string Probe() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::string path = base::Narrow(std::wstring_view(self, n));
  return path.substr(0, path.find_last_of('\\') + 1) + PROCESS_PROBE;
}

// Takes each write whole and reports no error, so the runner gets no reason from here to stop. It
// has no lock: read bytes() once the run has returned.
class Collected final : public base::Writer {
 public:
  base::WriteResult Write(std::string_view bytes) override {
    bytes_ += bytes;
    return {bytes.size(), {}};
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// A call that gives no result is recorded as a test failure, and an empty result lets the caller's
// checks go on. A program that ran and ended badly does not fail here: that arrives in the
// result's own error.
ProcessResult MustRun(const base::Context& ctx, ProcessOptions opts) {
  auto r = RunProcess(ctx, opts);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : ProcessResult{};
}

TEST(ProcessWindowsTest, ArgumentsReachTheProgramWhole) {
  // Windows hands a process one command line, so these are the cases that joining and splitting
  // can spoil: an empty argument disappears unless quoted, and a backslash at the end would escape
  // a closing quote.
  const std::vector<std::string> args = {"plain",   "two words", "",          "say \"hi\"", "C:\\dir with space\\",
                                         "a\\\\b",  "tab\there", "gr\xC3\xBC\xC3\x9F" "e \xE2\x80\x99"};
  ProcessOptions opts{.program = Probe(), .args = {"args"}};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  ProcessResult r = MustRun(base::Context::Background(), opts);
  std::string want;
  for (const std::string& a : args) want += a + "\n";
  EXPECT_EQ(r.stdout_bytes, want);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(ProcessWindowsTest, StreamsAreKeptApartUpToTheirCapsWithTheExitStatus) {
  Collected progress;
  // The probe is asked for 300000 bytes of output, 5 of error output and exit status 3. The cap
  // cuts the first to 1000 bytes, while the 5 stay below it and are not marked as cut.
  ProcessResult r = MustRun(base::Context::Background(),
                            {.program = Probe(), .args = {"out", "300000", "5", "3"}, .stdout_cap = 1000,
                             .progress = &progress});
  EXPECT_EQ(r.stdout_bytes, std::string(1000, 'o'));
  EXPECT_TRUE(r.stdout_cut);
  EXPECT_EQ(r.stderr_bytes, "eeeee");
  EXPECT_FALSE(r.stderr_cut);
  EXPECT_EQ(r.exit_code, 3);
  // A non-zero exit is an error inside the result, not a failed RunProcess, so MustRun lets it
  // through.
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.Text(), "exit status 3");
  // The progress writer gets everything, uncapped.
  EXPECT_EQ(progress.bytes().size(), 300005u);
}

TEST(ProcessWindowsTest, StandardInputLargerThanThePipeReachesTheProgram) {
  std::string input;
  // Counting numbers make a lost, repeated or swapped piece visible. The loop stops at 300002
  // bytes, after "51851,". If the probe echoes while it reads, a runner that wrote all input
  // before reading output would hang with both pipes full.
  for (int i = 0; input.size() < 300000; ++i) input += std::to_string(i) + ",";
  ProcessResult r = MustRun(base::Context::Background(), {.program = Probe(), .args = {"cat"}, .stdin_bytes = input});
  EXPECT_EQ(r.stdout_bytes, input);
  // Without bytes to give, standard input is empty.
  EXPECT_EQ(MustRun(base::Context::Background(), {.program = Probe(), .args = {"cat"}}).stdout_bytes, "");
}

TEST(ProcessWindowsTest, TheEnvironmentGivenIsTheWholeEnvironment) {
  ProcessOptions opts{.program = Probe(), .args = {"env", "WL_PROBE"}, .env = std::vector<std::string>{
                                                                           "WL_PROBE=gr\xC3\xBC\xC3\x9F" "e"}};
  EXPECT_EQ(MustRun(base::Context::Background(), opts).stdout_bytes, "gr\xC3\xBC\xC3\x9F" "e");
  // The list now lacks PATH, which the test process normally has, so a value here would mean that
  // something was inherited.
  opts.args = {"env", "PATH"};
  EXPECT_EQ(MustRun(base::Context::Background(), opts).stdout_bytes, "<none>");
}

TEST(ProcessWindowsTest, ARelativeProgramIsTakenFromTheWorkingFolder) {
  std::string probe = Probe();
  std::string folder = probe.substr(0, probe.find_last_of('\\'));
  std::string parent = folder.substr(0, folder.find_last_of('\\'));
  std::string relative = probe.substr(parent.size() + 1);  // "process\\process_probe.exe"
  // The path holds for dir, not for the test's current folder. This tells the two apart as long as
  // the test is not itself run from parent.
  ProcessResult r = MustRun(base::Context::Background(),
                            {.program = relative, .args = {"args", "here"}, .dir = parent});
  EXPECT_EQ(r.stdout_bytes, "here\n");
}

TEST(ProcessWindowsTest, MissingProgramsAreErrors) {
  auto bare = RunProcess(base::Context::Background(), {.program = "wintrope-no-such-program"});
  ASSERT_FALSE(bare);
  EXPECT_EQ(base::Errno(bare.error()), ENOENT);
  EXPECT_EQ(bare.error().Text(), "\"wintrope-no-such-program\": executable file not found in PATH");
  auto path = RunProcess(base::Context::Background(), {.program = "C:\\wintrope\\no-such.exe"});
  ASSERT_FALSE(path);
  // The message quotes the path with its backslashes doubled, so the text looked for has two at
  // each separator.
  EXPECT_NE(path.error().Text().find("C:\\\\wintrope\\\\no-such.exe"), std::string::npos) << path.error().Text();
}

TEST(ProcessWindowsTest, LookPathFindsProgramsWithoutTheirExtension) {
  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  std::string folder = base::Narrow(std::wstring_view(system, n));
  // The first entry is relative and gives no match, so the search has to go on to the system
  // folder.
  auto found = LookPath("cmd", "relative\\folder;" + folder);
  ASSERT_TRUE(found) << found.error().Text();
  // Compared in lower case because Windows file names ignore case: CMD.EXE and cmd.exe are the
  // same file.
  EXPECT_EQ(base::AsciiLower(*found), base::AsciiLower(folder + "\\cmd.exe"));
  EXPECT_FALSE(LookPath("cmd", "relative\\folder"));
}

// The names of a holder process's event and mutex, and the test's handles to them.
struct Holder {
  std::string event_name;
  std::string mutex_name;
  Handle event;
  explicit Holder(const std::string& tag) {
    // The process id keeps test processes that run at the same time apart, the tag keeps the tests
    // of one process apart.
    std::string unique = tag + "-" + std::to_string(GetCurrentProcessId());
    event_name = "wintrope-test-started-" + unique;
    mutex_name = "wintrope-test-alive-" + unique;
    // Manual reset, and created before the probe runs: a signal that comes before WaitStarted is
    // called stays set.
    event = Handle(CreateEventW(nullptr, TRUE, FALSE, Wide(event_name).c_str()));
  }
  // Once the holder has started: a handle to the mutex it owns while it lives.
  Handle WaitStarted() {
    EXPECT_EQ(WaitForSingleObject(event.Get(), INFINITE), WAIT_OBJECT_0);
    // The open handle keeps the mutex object in existence after its owner ends. Without it there
    // would be nothing left to wait on.
    return Handle(OpenMutexW(SYNCHRONIZE, FALSE, Wide(mutex_name).c_str()));
  }
};

TEST(ProcessWindowsTest, TheContextsEndEndsTheWholeTreeThroughTheJob) {
  Holder holder("tree");
  base::ScopedContext scope = base::WithCancel(base::Context::Background());
  Handle alive;
  // MustRun blocks this thread, so another one waits for the holder and cancels. It opens the
  // mutex before it cancels, and alive may be read here after the join.
  std::thread canceller([&] {
    alive = holder.WaitStarted();
    scope.Cancel();
  });
  ProcessResult r = MustRun(scope.ctx(), {.program = Probe(), .args = {"tree", holder.event_name, holder.mutex_name}});
  canceller.join();
  EXPECT_TRUE(r.ended_by_context);
  EXPECT_TRUE(base::Is(r.error, base::Canceled())) << r.error.Text();
  // The grandchild is gone too: the mutex it owned is abandoned.
  ASSERT_TRUE(alive.IsOpen());
  EXPECT_EQ(WaitForSingleObject(alive.Get(), kGoneBound), WAIT_ABANDONED);
}

TEST(ProcessWindowsTest, WhatAProgramLeavesBehindNeitherHoldsTheCallNorDies) {
  Holder holder("leave");
  ProcessResult r =
      MustRun(base::Context::Background(), {.program = Probe(), .args = {"leave", holder.event_name, holder.mutex_name}});
  EXPECT_FALSE(r.error) << r.error.Text();
  Handle alive = holder.WaitStarted();
  ASSERT_TRUE(alive.IsOpen());
  // A wait of 0 only asks: a timeout means that the mutex is still owned, so the process left
  // behind is alive.
  EXPECT_EQ(WaitForSingleObject(alive.Get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // The probe printed the id of the process it left. The test ends that process itself and waits,
  // so that it does not outlive the test.
  Handle left(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, std::stoul(r.stdout_bytes)));
  ASSERT_TRUE(left.IsOpen());
  TerminateProcess(left.Get(), 1);
  WaitForSingleObject(left.Get(), INFINITE);
}

TEST(ProcessWindowsTest, AnEndedContextStartsNothing) {
  base::ScopedContext scope = base::WithCancel(base::Context::Background());
  scope.Cancel();
  ProcessResult r = MustRun(scope.ctx(), {.program = Probe(), .args = {"args"}});
  // A context that ended before the call still gives a result, marked as ended by the context,
  // rather than a failed call.
  EXPECT_TRUE(r.ended_by_context);
  EXPECT_TRUE(base::Is(r.error, base::Canceled()));
}

}  // namespace
}  // namespace wl::system
