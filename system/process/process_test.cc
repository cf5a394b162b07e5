/*
 * Runs real programs, mostly /bin/sh scripts wrapped by Sh, through RunProcess and compares the
 * kept output, exit data and errors with what the script must yield; the last test checks LookPath
 * against a folder built for it. CountingWriter stands in as the progress sink, to count, to
 * cancel from inside a write, or to fail. Several tests end with ChildLeft, which looks at the
 * children of the whole test process, so a test must not overlap another that has a child alive.
 * Signal settings, the subreaper flag and the current folder are process-wide too, and the tests
 * that change them put them back.
 */
#include "system/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "testing/support/temp_dir.h"

namespace wl::system {
namespace {

using namespace std::chrono_literals;

constexpr size_t kTenMiB = 10 << 20;

// The script travels as one argument after -c, so arguments a test appends later become the
// script's $0, $1 and so on.
ProcessOptions Sh(std::string script) {
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

// True when the test process has a child left, running or a zombie. Only
// tests may ask the whole process; the runner reaps its own pid alone.
bool ChildLeft() {
  // With WNOHANG, waitpid gives 0 for a child still running, a pid for a zombie, and -1 with
  // ECHILD when there is none. Only the last counts as clear. A zombie found here is also reaped,
  // so a second call may answer differently.
  int status;
  pid_t p = ::waitpid(-1, &status, WNOHANG);
  return !(p < 0 && errno == ECHILD);
}

// The mutex guards the counters and the text. The failure flag and the callback are set without
// it, so both must be in place before the run starts.
class CountingWriter : public base::Writer {
 public:
  base::WriteResult Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> g(mu_);
    bytes_ += bytes.size();
    ++calls_;
    // Takes only what still fits in 4096 bytes: with 4000 held, at most 96 more. The min keeps the
    // unsigned subtraction from wrapping below zero.
    text_.append(bytes.substr(0, 4096 - std::min<size_t>(4096, text_.size())));
    // Passes the text gathered so far, not just this piece, so a marker split over two reads is
    // still found. It runs with mu_ held: a callback that asked for bytes() or calls() would
    // deadlock.
    if (on_write_) on_write_(text_);
    if (fail_) return {0, base::New("disk full")};
    return {bytes.size(), base::Error()};
  }
  size_t bytes() {
    std::lock_guard<std::mutex> g(mu_);
    return bytes_;
  }
  int calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  void FailEveryWrite() { fail_ = true; }
  void OnWrite(std::function<void(const std::string&)> f) { on_write_ = std::move(f); }

 private:
  std::mutex mu_;
  size_t bytes_ = 0;
  int calls_ = 0;
  std::string text_;  // the first 4 KiB
  bool fail_ = false;
  std::function<void(const std::string&)> on_write_;
};

TEST(Process, BothStreamsAtOnceWithinTheirCaps) {
  // A runner that drains one stream to its end before the other stalls on
  // the second: the child blocks on a full pipe that nobody reads.
  struct Case {
    const char* order;
    std::string script;
  } cases[] = {
      {"stderr first", "head -c 10485760 /dev/zero >&2; head -c 10485760 /dev/zero"},
      {"stdout first", "head -c 10485760 /dev/zero; head -c 10485760 /dev/zero >&2"},
      {"interleaved", "head -c 10485760 /dev/zero >&2 & head -c 10485760 /dev/zero; wait"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    // Turns a stall into a failed check: a stuck run is ended after 30 seconds and then reports an
    // error, instead of hanging the test.
    base::ScopedContext limited = base::WithTimeout(base::Context::Background(), 30s);
    CountingWriter progress;
    ProcessOptions o = Sh(c.script);
    o.stdout_cap = 1 << 20;
    o.stderr_cap = 4096;
    o.progress = &progress;
    auto r = RunProcess(limited.ctx(), o);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(r->error) << r->error.Text();
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->stdout_bytes, std::string(1 << 20, '\0'));
    EXPECT_EQ(r->stderr_bytes, std::string(4096, '\0'));
    EXPECT_TRUE(r->stdout_cut);
    EXPECT_TRUE(r->stderr_cut);
    // 10485760 bytes on each of the two streams make 20971520 at the sink, although the result
    // keeps only 1048576 and 4096 of them.
    EXPECT_EQ(progress.bytes(), 2 * kTenMiB);  // the sink is not capped
    EXPECT_FALSE(ChildLeft());
  }
}

TEST(Process, CapsAtTheirEdges) {
  struct Case {
    size_t cap;
    std::string kept;
    // Being full is not being cut: a cap of 3 holds all of "abc" and leaves the flag false, while
    // a cap of 2 drops the "c" and sets it. A cap of 0 keeps nothing but still reports the loss.
    bool cut;
  } cases[] = {{0, "", true}, {2, "ab", true}, {3, "abc", false}, {kNoOutputCap, "abc", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    ProcessOptions o = Sh("printf abc; printf abc >&2");
    o.stdout_cap = c.cap;
    o.stderr_cap = c.cap;
    auto r = RunProcess(base::Context::Background(), o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_bytes, c.kept);
    EXPECT_EQ(r->stdout_cut, c.cut);
    EXPECT_EQ(r->stderr_bytes, c.kept);
    EXPECT_EQ(r->stderr_cut, c.cut);
  }
}

TEST(Process, DeadlineKillsTheWholeGroupAndLeavesNoZombie) {
  // Orphans come to this process instead of init, so the test can tell how
  // the grandchild ended.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // Clears the flag from a destructor because a failing ASSERT returns from the test at once, and
  // later tests would otherwise inherit other programs' orphans.
  struct Unset {
    ~Unset() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } unset;
  base::ScopedContext limited = base::WithTimeout(base::Context::Background(), 1s);
  auto started = base::Clock::now();
  // The shell prints the pid of its background sleep and then waits, so at the deadline both shell
  // and sleep are alive, in the same group.
  auto r = RunProcess(limited.ctx(), Sh("sleep 300 & echo $!; wait"));
  auto took = base::Clock::now() - started;
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(r->ended_by_context);
  EXPECT_TRUE(base::Is(r->error, base::DeadlineExceeded()));
  EXPECT_EQ(r->signal, SIGKILL);
  EXPECT_EQ(r->exit_code, -1);

  // The pid was written before the kill, so this also shows that output read before the deadline
  // stays in the result.
  pid_t grandchild = std::atoi(r->stdout_bytes.c_str());
  ASSERT_GT(grandchild, 0) << r->stdout_bytes;
  int status = 0;
  pid_t got = 0;
  // Polls for up to 5 seconds, as the kill and the handover of the orphan need not be visible at
  // once. A result of 0 means it still runs; -1 ends the loop too and fails the comparison below.
  for (auto until = base::Clock::now() + 5s; got == 0 && base::Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    got = ::waitpid(grandchild, &status, WNOHANG);
  }
  // A sleep that survived is killed here, before the assertion can return, so that it does not
  // linger for its 300 seconds.
  if (got == 0) ::kill(grandchild, SIGKILL);
  ASSERT_EQ(got, grandchild) << "the background sleep outlived the deadline";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(ChildLeft());
}

TEST(Process, CancellationEndsTheRunAndAnEndedContextStartsNothing) {
  base::ScopedContext call = base::WithCancel(base::Context::Background());
  const base::Context& ctx = call.ctx();
  CountingWriter progress;
  // Cancels from inside the sink's Write, on the thread that is itself in RunProcess, so the run
  // has to notice a context ended by its own callback. Waiting for "ready" makes sure the program
  // had started.
  progress.OnWrite([cancel = call.Canceller()](const std::string& seen) {
    if (seen.find("ready\n") != std::string::npos) cancel();
  });
  ProcessOptions o = Sh("echo ready; exec sleep 300");
  o.progress = &progress;
  auto r = RunProcess(ctx, o);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->ended_by_context);
  EXPECT_TRUE(base::Is(r->error, base::Canceled()));
  EXPECT_EQ(r->stdout_bytes, "ready\n");
  EXPECT_FALSE(ChildLeft());

  test::TempDir dir;
  // The context is already cancelled here. The run still returns a result, not a start failure,
  // and the absent marker file proves that the script never ran.
  std::string marker = dir.Join("started");
  auto again = RunProcess(ctx, Sh("touch " + marker));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->ended_by_context);
  EXPECT_TRUE(base::Is(again->error, base::Canceled()));
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST(Process, ExitStatusesAndSignals) {
  // A shell that signals itself has no exit status, hence -1 beside the signal number. An empty
  // error text stands for no error at all.
  struct Case {
    std::string script;
    int exit_code;
    int signal;
    std::string error;
  } cases[] = {
      {"exit 0", 0, 0, ""},
      {"exit 3", 3, 0, "exit status 3"},
      {"exit 255", 255, 0, "exit status 255"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = RunProcess(base::Context::Background(), Sh(c.script));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->signal, c.signal);
    EXPECT_EQ(r->error.Text(), c.error);
    EXPECT_FALSE(r->ended_by_context);
    if (!c.error.empty()) {
      const ExitError* e = base::As<ExitError>(r->error);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->exit_code(), c.exit_code);
      EXPECT_EQ(e->signal(), c.signal);
    }
  }
}

// The last row names a program that exists, so its ENOENT can only come from the working folder.
// The directory row expects EACCES, as it exists but cannot be executed.
TEST(Process, ProgramsThatCannotStartKeepTheirErrno) {
  test::TempDir temp;
  const std::string& dir = temp.path();
  std::string data = temp.Write("data", "#!/bin/sh\n", 0600);  // not executable
  struct Case {
    std::string program;
    std::string dir;
    int err;
  } cases[] = {
      {dir + "/missing", "", ENOENT},
      {data, "", EACCES},
      {dir, "", EACCES},
      {"wl-no-such-program", "", ENOENT},
      {"/bin/true", dir + "/no-such-folder", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ProcessOptions o;
    o.program = c.program;
    o.dir = c.dir;
    auto r = RunProcess(base::Context::Background(), o);
    ASSERT_FALSE(r);
    EXPECT_EQ(base::Errno(r.error()), c.err) << r.error().Text();
    // The absence of an ExitError is how a caller tells a program that never started from one that
    // ran and failed.
    EXPECT_EQ(base::As<ExitError>(r.error()), nullptr);
  }
  EXPECT_FALSE(ChildLeft());
}

TEST(Process, ChildStartsWithDefaultSignalsAndOnlyItsThreeDescriptors) {
  // What the launcher sets for itself must not reach the child: SIGPIPE
  // ignored, a blocked signal, a descriptor opened without O_CLOEXEC.
  struct sigaction ignore = {}, old_pipe = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);
  base::Fd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky.IsOpen());

  // One cat reads both files, so the signal masks and the session fields describe the same child.
  ProcessOptions status_opts;
  status_opts.program = "/bin/cat";
  status_opts.args = {"/proc/self/status", "/proc/self/stat"};
  auto status = RunProcess(base::Context::Background(), status_opts);
  auto fds = RunProcess(base::Context::Background(), Sh("ls -l /proc/$$/fd"));

  // Restored before the first assertion on the results, since a failing ASSERT would return and
  // leave the altered signals to later tests.
  leaky.Reset();
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);

  ASSERT_TRUE(status) << status.error().Text();
  const std::string& s = status->stdout_bytes;
  // Parses the hexadecimal number after the key. A missing key yields all ones, so the check fails
  // instead of passing on absent data.
  auto mask = [&s](std::string_view key) {
    size_t at = s.find(key);
    return at == std::string::npos ? ~0ULL : std::strtoull(s.c_str() + at + key.size(), nullptr, 16);
  };
  EXPECT_EQ(mask("SigBlk:\t"), 0u) << s;
  // glibc's posix_spawn leaves its two internal signals (32 and 33) ignored;
  // every signal a program may rely on is at its default.
  EXPECT_EQ(mask("SigIgn:\t") & ~0x180000000ULL, 0u) << s;
  // /proc/self/stat: pid (comm) state ppid pgrp session tty_nr ...
  std::istringstream stat(s.substr(s.rfind(") ") + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0, tty = -1;
  stat >> state >> ppid >> pgrp >> session >> tty;
  // Finds the last " (", then the line break before it: from a final line "1234 (cat) R ..." it
  // reads 1234.
  long pid = std::atol(s.substr(s.rfind('\n', s.rfind(" (")) + 1).c_str());
  EXPECT_EQ(pgrp, pid) << s;
  EXPECT_EQ(session, pid);
  EXPECT_EQ(tty, 0);  // no controlling terminal

  ASSERT_TRUE(fds) << fds.error().Text();
  std::vector<std::string> seen;
  std::istringstream lines(fds->stdout_bytes);
  for (std::string line; std::getline(lines, line);) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // The search starts one before the arrow because the arrow text itself begins with a space. A
    // line ending in "64 Jan 1 00:00 0 -> /dev/null" gives "0 -> /dev/null"; the "total" line has
    // no arrow and is skipped.
    size_t name = line.rfind(' ', arrow - 1) + 1;
    seen.push_back(line.substr(name));
  }
  ASSERT_EQ(seen.size(), 3u) << fds->stdout_bytes;
  EXPECT_EQ(seen[0], "0 -> /dev/null");
  EXPECT_TRUE(base::HasPrefix(seen[1], "1 -> pipe:")) << seen[1];
  EXPECT_TRUE(base::HasPrefix(seen[2], "2 -> pipe:")) << seen[2];
}

TEST(Process, EnvironmentFolderAndInput) {
  test::TempDir temp;
  const std::string& dir = temp.path();
  // The shell's pwd prints the resolved folder, which would differ from the temporary path if that
  // went through a symbolic link.
  std::string real_dir = std::filesystem::canonical(dir);

  ProcessOptions env;
  env.program = "/usr/bin/env";
  env.env = std::vector<std::string>{"WL_PROBE=one two", "PATH=/usr/bin:/bin"};
  auto r = RunProcess(base::Context::Background(), env);
  ASSERT_TRUE(r) << r.error().Text();
  // The exact match shows that the given list replaces the launcher's environment and is not added
  // to it.
  EXPECT_EQ(r->stdout_bytes, "WL_PROBE=one two\nPATH=/usr/bin:/bin\n");

  // The whole input reaches the child while its output is read: a runner
  // that wrote all of it first would stall on the full pipes.
  std::string input(3 << 20, 'x');
  // The input is 3145731 bytes, far more than a pipe holds; the distinct tail shows that its very
  // end arrives.
  input += "end";
  ProcessOptions cat = Sh("pwd; cat");
  cat.dir = dir;
  cat.stdin_bytes = input;
  r = RunProcess(base::Context::Background(), cat);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->stdout_bytes, real_dir + "\n" + input);

  // A child that never reads its input ends the write without a SIGPIPE in
  // this process (whose disposition is the default here).
  ProcessOptions deaf = Sh("exit 0");
  deaf.stdin_bytes = input;
  r = RunProcess(base::Context::Background(), deaf);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->error);

  ProcessOptions plain = Sh("cat; echo $?");  // /dev/null: at once at its end
  r = RunProcess(base::Context::Background(), plain);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdout_bytes, "0\n");
}

TEST(Process, ProcessesLeftBehindDoNotHoldTheCall) {
  auto started = base::Clock::now();
  // The sleep inherits the output pipes, so a runner that waited for end of stream would return
  // only after 300 seconds.
  auto r = RunProcess(base::Context::Background(), Sh("echo before; sleep 300 & echo $!"));
  auto took = base::Clock::now() - started;
  ASSERT_TRUE(r) << r.error().Text();
  std::istringstream out(r->stdout_bytes);
  std::string before;
  pid_t orphan = 0;
  out >> before >> orphan;
  // The guard matters: kill with pid 0 would signal the test's own process group.
  if (orphan > 0) ::kill(orphan, SIGKILL);
  EXPECT_EQ(before, "before");
  EXPECT_GT(orphan, 0);
  EXPECT_LT(took, 10s);
  EXPECT_FALSE(r->error);
}

TEST(Process, FailingProgressSinkIsDroppedAndTheRunGoesOn) {
  CountingWriter progress;
  progress.FailEveryWrite();
  // The pauses spread the output over several reads, giving a sink that was not dropped further
  // chances to be called.
  ProcessOptions o = Sh("echo one; sleep 0.1; echo two >&2; sleep 0.1; echo three");
  o.progress = &progress;
  auto r = RunProcess(base::Context::Background(), o);
  ASSERT_TRUE(r);
  EXPECT_EQ(progress.calls(), 1);
  EXPECT_EQ(r->stdout_bytes, "one\nthree\n");
  EXPECT_EQ(r->stderr_bytes, "two\n");
}

TEST(Process, ManyRunsAtOnceFromManyThreads) {
  constexpr int kThreads = 8, kRuns = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kRuns; ++i) {
        std::string word = std::to_string(t) + "-" + std::to_string(i);
        ProcessOptions o = Sh("echo \"$1\"; echo \"$1\" >&2; exit 7");
        // After -c and the script, "sh" fills $0 and the word becomes $1. A word unique to its
        // thread and run exposes output that ended up in another run's result.
        o.args.push_back("sh");
        o.args.push_back(word);
        auto r = RunProcess(base::Context::Background(), o);
        if (!r || r->stdout_bytes != word + "\n" || r->stderr_bytes != word + "\n" || r->exit_code != 7) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Checked only after the joins: waitpid(-1) during the runs could reap a child that a runner is
  // still waiting for.
  EXPECT_FALSE(ChildLeft());
}

TEST(LookPath, FindsOnlyExecutableFilesInAbsoluteFolders) {
  test::TempDir temp;
  const std::string& dir = temp.path();
  ASSERT_FALSE(base::MakeDirs(dir + "/bin/folder"));
  temp.Write("bin/prog", "#!/bin/sh\n", 0755);
  temp.Write("bin/data", "text", 0600);
  temp.Write("bin/other", "#!/bin/sh\n", 0755);

  std::string cwd = std::filesystem::current_path();
  // Moves to where prog and other lie, so an empty or relative path entry that was wrongly
  // searched would find them.
  ASSERT_EQ(::chdir((dir + "/bin").c_str()), 0);
  struct Case {
    // A bare "data" or "folder" is passed over in the search and ends as ENOENT, while the same
    // file named by its path gives EACCES, its own reason.
    std::string name;
    std::string path_list;
    std::string found;  // "" for a miss
    int err;
  } cases[] = {
      {"prog", "/nonexistent:" + dir + "/bin", dir + "/bin/prog", 0},
      {"prog", dir + "/bin/:/usr/bin", dir + "/bin/prog", 0},
      {"prog", "", "", ENOENT},
      {"prog", ".:bin:", "", ENOENT},  // the current folder never counts
      {"data", dir + "/bin", "", ENOENT},
      {"folder", dir + "/bin", "", ENOENT},
      {"", dir + "/bin", "", ENOENT},
      {dir + "/bin/other", "", dir + "/bin/other", 0},
      {"./other", "", "./other", 0},
      {dir + "/bin/data", "", "", EACCES},
      {dir + "/bin/folder", "", "", EACCES},
      {dir + "/bin/missing", "/usr/bin", "", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.path_list);
    auto r = LookPath(c.name, c.path_list);
    if (c.found.empty()) {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(base::Errno(r.error()), c.err) << r.error().Text();
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.found);
    }
  }
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  // Compares the whole text, so the system's wording for ENOENT must not be appended to it.
  EXPECT_EQ(LookPath("wl-none", "/usr/bin").error().Text(), "\"wl-none\": executable file not found in PATH");
}

}  // namespace
}  // namespace wl::system
