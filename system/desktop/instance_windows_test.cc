// The Windows instance lock with real processes (wine's, in CI).
#include <windows.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/handle.h"
#include "base/wide.h"
#include "system/desktop/instance.h"
#include "system/desktop/instance_internal.h"
#include "system/process/process.h"

namespace wl::system {
namespace {

using base::Handle;

// Keeps everything up to and including the last backslash of this program's own path and appends
// the probe's name, so the probe must lie beside the test binary.
std::string Probe() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::string path = base::Narrow(std::wstring_view(self, n));
  return path.substr(0, path.find_last_of('\\') + 1) + INSTANCE_PROBE;
}

// A folder name of this test alone (the lock is named after it; nothing is made).
std::string Folder(const std::string& tag = "") {
  // Each call within one test gives the same name for the same tag, which is how separate
  // decisions meet at one lock; the process id keeps parallel runs apart.
  return "C:\\users\\wintrope-tests\\" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
         tag + "-" + std::to_string(GetCurrentProcessId());
}

// The command lines the first process received.
struct Received {
  // Guards lines: Add runs on the holder's listener thread, WaitFirst on the test's.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> lines;
  void Add(const std::vector<std::string>& args) {
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(args);
    cv.notify_all();
  }
  // A bound against a hang, not a measured time.
  std::vector<std::string> WaitFirst() {
    std::unique_lock<std::mutex> g(mu);
    // The condition is checked before sleeping, so a command line that came earlier is not missed.
    EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(60), [&] { return !lines.empty(); }));
    // The marker tells a timeout from a command line that arrived with no arguments.
    return lines.empty() ? std::vector<std::string>{"<nothing>"} : lines.front();
  }
};

// A failed decision is recorded here and then reads as a second process, since the default
// InstanceDecision holds no lock.
InstanceDecision MustDecide(InstanceOptions o) {
  auto d = DecideInstance(std::move(o));
  EXPECT_TRUE(d) << d.error().Text();
  return d ? std::move(*d) : InstanceDecision{};
}

std::string RunProbe(const base::Context& ctx, std::vector<std::string> args) {
  auto r = RunProcess(ctx, {.program = Probe(), .args = std::move(args)});
  EXPECT_TRUE(r) << r.error().Text();
  if (!r) return "";
  // A probe ended by its context is accepted whatever its exit code.
  EXPECT_TRUE(r->ended_by_context || r->exit_code == 0) << r->stderr_bytes;
  return r->stdout_bytes;
}

TEST(InstanceWindowsTest, TheHolderKeepsTheLockAndGetsTheSecondsCommandLine) {
  Received received;
  // received is declared first so that it outlives the lock: the listener thread calls into it
  // until the lock's destructor joins that thread.
  InstanceDecision first = MustDecide({.dir = Folder(), .on_second = [&](const auto& a) { received.Add(a); }});
  ASSERT_FALSE(first.second());

  // The literal is split before the e, which would otherwise be read as another digit of the hex
  // escape.
  EXPECT_EQ(RunProbe(base::Context::Background(), {Folder(), "--open", "two words", "gr\xC3\xBC\xC3\x9F" "e"}),
            "second");
  EXPECT_EQ(received.WaitFirst(), (std::vector<std::string>{"--open", "two words", "gr\xC3\xBC\xC3\x9F" "e"}));
  // Refused on another thread of the same process too: the lock is the
  // holder's, not the process's.
  InstanceDecision again = MustDecide({.dir = Folder(), .handoff_wait = std::chrono::milliseconds(0)});
  EXPECT_TRUE(again.second());

  // The destructor waits for the listener to close the pipe and release the mutex, so the next
  // probe finds the lock free.
  first.lock.reset();
  EXPECT_EQ(RunProbe(base::Context::Background(), {Folder()}), "first");
}

TEST(InstanceWindowsTest, AHolderThatIsEndedLeavesNoLock) {
  std::string started = "wintrope-test-started-" + std::to_string(GetCurrentProcessId());
  Handle event(CreateEventW(nullptr, TRUE, FALSE, base::Wide(started).c_str()));
  base::ScopedContext scope = base::WithCancel(base::Context::Background());
  std::string out;
  std::thread holder([&] { out = RunProbe(scope.ctx(), {"--hold", started, Folder()}); });
  // Without this wait the decision below could take the lock before the probe does.
  ASSERT_EQ(WaitForSingleObject(event.Get(), INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(MustDecide({.dir = Folder()}).second());

  scope.Cancel();  // the job ends the holder without a word
  // out is written on that thread, so it may be read only after the join.
  holder.join();
  EXPECT_EQ(out, "first");
  // If another handle kept the mutex alive it is abandoned, otherwise it is made anew; Listen
  // takes ownership in both cases.
  InstanceDecision taken = MustDecide({.dir = Folder()});
  EXPECT_FALSE(taken.second());
}

TEST(InstanceWindowsTest, FoldersAreOneLockWhateverTheirLetterCase) {
  InstanceDecision a = MustDecide({.dir = Folder("-a")});
  InstanceDecision b = MustDecide({.dir = Folder("-b")});
  EXPECT_FALSE(a.second());
  EXPECT_FALSE(b.second());
  std::string upper = Folder("-a");
  // NamesFor lowers ASCII letters before hashing, so both spellings give one mutex name.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(MustDecide({.dir = upper, .handoff_wait = std::chrono::milliseconds(0)}).second());
}

TEST(InstanceWindowsTest, ACommandLineOver64KiBArrivesEmpty) {
  Received received;
  InstanceDecision first = MustDecide({.dir = Folder(), .on_second = [&](const auto& a) { received.Add(a); }});
  ASSERT_FALSE(first.second());
  // The pipe's name, as the second process finds it: through a second decision.
  InstanceDecision probe = MustDecide({.dir = Folder(), .args = {std::string(70 << 10, 'x')}});
  EXPECT_TRUE(probe.second());
  // 70 << 10 is 71680 bytes, over the limit of 65536, so ReadBounded sets too_long and the
  // callback still runs, with no arguments.
  EXPECT_EQ(received.WaitFirst(), std::vector<std::string>{});
}

TEST(InstanceWindowsTest, NoListenerMeansNoHandOff) {
  // A missing pipe is normally retried, but with a wait of zero the deadline has passed after the
  // first attempt.
  EXPECT_FALSE(internal::HandOff("\\\\.\\pipe\\wintrope-test-nobody-" + std::to_string(GetCurrentProcessId()), {"x"},
                                 std::chrono::milliseconds(0), base::Logger(nullptr)));
}

}  // namespace
}  // namespace wl::system
