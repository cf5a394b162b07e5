/*
 * Runs real Linux programs on pseudo terminals, mostly through the session registry, and checks
 * their output, how they end and what they leave in the system. Program and Shell wrap Start in a
 * function that Sessions::Open calls; ReadUntil then collects output, passing the position that
 * one read returns to the next. The helpers over /proc count descriptors and threads and find
 * child processes. Tests for leftovers take their counts before the work and compare them after
 * the sessions are ended. Children looks at the whole test process, so a child that one test left
 * unreaped would fail a later one.
 */
#include "system/pty/terminal.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "base/files.h"
#include "launcher/terminalsession/sessions.h"
#include "testing/support/temp_dir.h"

namespace wl::pty {
namespace {

using namespace std::chrono_literals;
using terminalsession::Output;
using terminalsession::Sessions;

// Start passes on nothing but the given entries, so without this a script would depend on the
// shell's built-in default path to find sleep or stty.
const std::vector<std::string> kPath = {"PATH=/usr/bin:/bin"};

// The path must be complete, since Start does not search PATH. The lambda copies its arguments, so
// it can be called after the caller's temporaries are gone.
Sessions::StartFunc Program(std::string program, std::vector<std::string> args, std::vector<std::string> env = kPath,
                            int columns = 80, int rows = 24) {
  return [=]() -> base::Result<std::unique_ptr<terminalsession::Process>> {
    auto t = Start(program, args, env, columns, rows);
    if (!t) return base::Fail(t.error());
    return std::unique_ptr<terminalsession::Process>(std::move(*t));
  };
}

Sessions::StartFunc Shell(std::string script) { return Program("/bin/sh", {"-c", std::move(script)}); }

// Reads from next until the output holds want or the session ends.
Output ReadUntil(Sessions& sessions, const std::string& id, std::string_view want = {}, int64_t next = 0) {
  // An empty want reads to the end of the session. The search covers everything collected so far,
  // so text split over two reads is still found, and the returned next lets a later call go on
  // from there.
  Output all;
  all.next = next;
  // One limit of 30 seconds for the whole loop, not for a single read.
  base::ScopedContext limit = base::WithTimeout(base::Context::Background(), 30s);
  while (want.empty() || all.data.find(want) == std::string::npos) {
    base::Result<Output> out = sessions.Read(limit.ctx(), id, all.next);
    if (!out) {
      ADD_FAILURE() << out.error().Text();
      break;
    }
    all.data += out->data;
    all.next = out->next;
    if (out->ended) {
      all.ended = true;
      break;
    }
    // A read that comes back without an error after the limit has passed would otherwise keep the
    // loop going.
    if (limit.ctx().Done()) {
      ADD_FAILURE() << "no " << want << " in " << all.data;
      break;
    }
  }
  return all;
}

// Listing /proc/self/fd opens a descriptor that is itself listed, so such a count is one too high.
// Compare counts with each other, where this cancels out.
size_t CountEntries(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// The processes whose parent is this one, zombies included.
std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Processes of other tests come and go while we look.
    std::string stat = base::ReadFile(e.path() / "stat").value_or("");
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are taken after the last one: "12 (a) b) S 7" leaves " S 7", state S and parent 7.
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid()) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

// Gone, or a zombie that is no longer ours to reap.
bool Running(pid_t pid) {
  // A process that is gone gives an empty text and so counts as not running. The state letter is
  // two places after the parenthesis, as in "12 (sleep) S".
  std::string stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// A killed process that is not our child dies when the kernel gets to it.
bool EndsSoon(pid_t pid) {
  // A pidfd becomes readable when its process ends, and it needs no parenthood, unlike waitpid.
  // ESRCH means that the process is already gone.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  // Waits up to 10 seconds. A timeout gives 0 and so counts as still running.
  int r = ::poll(&p, 1, 10000);
  ::close(fd);
  return r == 1;
}

TEST(TerminalTest, TheProgramSeesTheSizeAndItsChanges) {
  Sessions sessions(terminalsession::kLauncherKeep);
  // stty prints rows before columns, so 120 columns by 30 rows reads "30 120", and the terminal
  // turns the line feed into CR LF.
  base::Result<std::string> id = sessions.Open("local", Program("/bin/stty", {"size"}, {}, 120, 30));
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  Output out = ReadUntil(sessions, *id);
  EXPECT_EQ(out.data, "30 120\r\n");
  EXPECT_TRUE(out.ended);
  EXPECT_FALSE(sessions.End(*id)) << "closing a program that ended by itself";

  // "ready" only once $! names the sleep: a resize before it would run the
  // trap with nothing to kill, and kill's complaint would reach the output.
  id = sessions.Open("remote:1", Shell("trap 'stty size; kill $!; exit 0' WINCH; sleep 1000 & echo ready; wait"));
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  out = ReadUntil(sessions, *id, "ready\r\n");
  EXPECT_EQ(sessions.Resize(*id, 100, 40), base::Error());
  // Goes on after "ready", so that the data holds nothing but what the trap printed.
  out = ReadUntil(sessions, *id, {}, out.next);
  EXPECT_EQ(out.data, "40 100\r\n");
  EXPECT_TRUE(out.ended);
  EXPECT_EQ(sessions.Resize(*id, 100, 40), terminalsession::SessionEnded());
}

TEST(TerminalTest, KeepsTheLastBytesOfALongOutput) {
  test::TempDir dir;
  std::string all;
  // The i / 997 term shifts the 36-character pattern every 997 bytes, so that output displaced by
  // a multiple of 36 does not match throughout.
  for (int i = 0; i < 300000; ++i) all.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[(i % 36 + i / 997) % 36]);
  std::string path = dir.Write("long-output", all);
  Sessions sessions(terminalsession::kLauncherKeep);
  base::Result<std::string> id = sessions.Open("local", Program("/bin/cat", {path}));
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  ASSERT_TRUE(ReadUntil(sessions, *id).ended);
  // A read from 0 after the end gets what is still kept: the last 262144 of 300000 bytes, which
  // start at byte 37856. The position still counts the whole output.
  base::Result<Output> out = sessions.Read(base::Context::Background(), *id, 0);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->next, 300000);
  EXPECT_TRUE(out->data == all.substr(300000 - 262144)) << out->data.size() << " bytes";
}

// cat writes far faster than the pty can be read in small pieces; the
// reader keeps asking and gets the whole file, many times the kept size.
TEST(TerminalTest, AReaderThatKeepsReadingGetsEveryByteOfAFastProgram) {
  test::TempDir dir;
  std::string all(8 << 20, '\0');
  // No line feeds: the pty would make them CR LF.
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<char>(11 + (i * 131 + i / 65521) % 245);
  std::string path = dir.Write("fast-output", all);
  Sessions sessions(terminalsession::kLauncherKeep, base::StartThread, std::chrono::hours(1));
  base::Result<std::string> id = sessions.Open("local", Program("/bin/cat", {path}));
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  Output out = ReadUntil(sessions, *id);
  EXPECT_TRUE(out.ended);
  EXPECT_EQ(out.next, static_cast<int64_t>(all.size()));
  EXPECT_TRUE(out.data == all) << out.data.size() << " bytes read";
}

TEST(TerminalTest, BytesAndEnvironmentPassUnchanged) {
  Sessions sessions(terminalsession::kLauncherKeep);
  base::Result<std::string> id = sessions.Open("a", Shell(R"(printf '\377\300\000\033[0m')"));
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  // The length is given because of the zero byte: built from the bare literal, the string would
  // stop after two bytes.
  EXPECT_EQ(ReadUntil(sessions, *id).data, std::string("\xff\xc0\x00\x1b[0m", 7));

  // Only the given entries, in their order; UTF-8 as it is.
  id = sessions.Open("b", Program("/usr/bin/env", {}, {"Z=1", "NAME=gr\xc3\xbc\xc3\x9f" "e", "A=2"}));
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(ReadUntil(sessions, *id).data, "Z=1\r\nNAME=gr\xc3\xbc\xc3\x9f" "e\r\nA=2\r\n");
}

TEST(TerminalTest, TheProgramGetsDefaultSignals) {
  struct sigaction ignore {}, old {};
  // An ignored signal and a blocked one both survive fork and exec. Setting one of each here makes
  // the zero masks below proof that the child reset them.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  Sessions sessions(terminalsession::kLauncherKeep);
  // grep opens /proc/self/status itself, so it reports its own masks. The launcher's settings can
  // be restored right after Open, because Start returns only once the program has been executed.
  base::Result<std::string> id = sessions.Open("local", Program("/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}));
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(ReadUntil(sessions, *id).data, "SigBlk:\t0000000000000000\r\nSigIgn:\t0000000000000000\r\n");
}

TEST(TerminalTest, AProgramThatCannotStartGivesTheSystemError) {
  test::TempDir dir;
  // Mode 0600 has no execute bit, which makes exec fail with EACCES even for root.
  std::string plain = dir.Write("not-executable", "#!/bin/sh\n", 0600);
  struct Case {
    std::string program;
    int err;
  } cases[] = {{"/nonexistent/prog", ENOENT}, {"/tmp", EACCES}, {plain, EACCES}};
  Sessions sessions(terminalsession::kLauncherKeep);
  size_t fds = CountEntries("/proc/self/fd");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    base::Result<std::string> id = sessions.Open("local", Program(c.program, {}));
    ASSERT_FALSE(id.has_value());
    // The error number comes from the child, which sends it through the report pipe when execve
    // fails.
    EXPECT_EQ(id.error().Text(), "fork/exec " + c.program + ": " + std::strerror(c.err));
    EXPECT_EQ(base::Errno(id.error()), c.err);
  }
  // A failed start has to close its pipes and both terminal sides and reap the forked child.
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  EXPECT_TRUE(Children().empty());
}

TEST(TerminalTest, CloseEndsEveryProgramAndLeavesNothingBehind) {
  // The shared deadline thread starts with the first time limit: start it
  // before counting.
  (void)base::WithTimeout(base::Context::Background(), 1h);
  size_t threads = CountEntries("/proc/self/task");
  size_t fds = CountEntries("/proc/self/fd");
  auto sessions = terminalsession::New(terminalsession::kLauncherKeep);

  // A shell without job control keeps the sleep in its own process group, which is what lets Close
  // reach it. The wait keeps the shell itself alive.
  base::Result<std::string> group = sessions->Open("remote:1", Shell("sleep 1000 & echo bg=$!; wait"));
  ASSERT_TRUE(group.has_value()) << group.error().Text();
  Output out = ReadUntil(*sessions, *group, "\r\n");
  // Skips "bg=" and stops at the carriage return, which leaves the process id.
  pid_t background = std::stoi(out.data.substr(out.data.find("bg=") + 3));
  EXPECT_TRUE(Running(background));

  base::Result<std::string> cat = sessions->Open("local", Program("/bin/cat", {}));
  ASSERT_TRUE(cat.has_value()) << cat.error().Text();
  EXPECT_FALSE(sessions->Write(*cat, "hello\n"));
  ReadUntil(*sessions, *cat, "hello\r\nhello\r\n");  // the echo, then cat's copy
  auto blocked = std::async(std::launch::async, [&] {
    // Position 14 is the end of the output so far, twice the 7 bytes of "hello\r\n", so this read
    // has nothing to return until the session ends.
    return sessions->Read(base::Context::Background(), *cat, 14);
  });

  sessions->Close();
  base::Result<Output> woken = blocked.get();
  ASSERT_FALSE(woken.has_value());
  EXPECT_EQ(woken.error(), terminalsession::SessionEnded());
  // The sleep is a grandchild, which Children cannot see and this process cannot reap, so its end
  // is watched through a pidfd.
  EXPECT_TRUE(EndsSoon(background)) << "the whole group ends";
  EXPECT_TRUE(Children().empty()) << "every child is reaped";
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
}

TEST(TerminalTest, OutputEndsWhileALeftoverHoldsTheTerminal) {
  Sessions sessions(terminalsession::kLauncherKeep);
  // The ignored hang-up is inherited by the sleep, so it survives the SIGHUP sent when the shell
  // ends and keeps the terminal open. The master then reports no EIO, and the output can end only
  // through the exit waiter and the drain time.
  base::Result<std::string> id = sessions.Open("local", Shell("trap '' HUP; sleep 1000 & echo bg=$!; echo done"));
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  Output out = ReadUntil(sessions, *id);
  EXPECT_TRUE(out.ended);
  ASSERT_NE(out.data.find("done\r\n"), std::string::npos) << out.data;
  pid_t background = std::stoi(out.data.substr(out.data.find("bg=") + 3));
  // Ending the session sends SIGKILL to the group, which cannot be ignored.
  EXPECT_FALSE(sessions.End(*id));
  EXPECT_TRUE(EndsSoon(background));
}

TEST(TerminalTest, AWriteToAProgramThatDoesNotReadEndsWithTheSession) {
  Sessions sessions(terminalsession::kLauncherKeep);
  base::Result<std::string> id = sessions.Open("local", Program("/bin/sleep", {"1000"}));
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  // 4 MiB are far more than the terminal's input queue takes, and sleep reads none of it, so the
  // write has to wait for room.
  auto writer = std::async(std::launch::async, [&] { return sessions.Write(*id, std::string(4 << 20, 'x')); });
  // The echo comes from the terminal itself, not from sleep.
  ReadUntil(sessions, *id, "xxxx");  // the echo shows the write under way
  EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout) << "the input queue is full";
  EXPECT_FALSE(sessions.End(*id));
  base::Error err = writer.get();
  EXPECT_TRUE(err);
  EXPECT_TRUE(Children().empty());
}

// A thread that cannot start, either the terminal's exit waiter or the
// registry's reader: the open fails whole, with no program left running or
// unreaped and no descriptor left open.
TEST(TerminalTest, AnOpenThatCannotStartAThreadLeavesNothingBehind) {
  // Stands in for a system that has no thread to give, which is reported as EAGAIN.
  auto refuse = [](std::function<void()>) -> base::Result<std::thread> {
    return base::Fail(base::SystemError("start a thread", EAGAIN));
  };
  struct Case {
    std::string name;
    base::ThreadStarter waiter, reader;
    std::string error;
  } cases[] = {
      {"exit waiter", refuse, base::StartThread,
       "start the terminal's exit waiter: start a thread: Resource temporarily unavailable"},
      {"registry reader", base::StartThread, refuse,
       "start the terminal's reader: start a thread: Resource temporarily unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t fds = CountEntries("/proc/self/fd");
    Sessions sessions(terminalsession::kLauncherKeep, c.reader);
    base::Result<std::string> id = sessions.Open("local", [&]() -> base::Result<std::unique_ptr<terminalsession::Process>> {
      // With the waiter refused, Start fails and cleans up by itself. With the reader refused,
      // Start succeeds and the registry has to close the terminal that it was handed.
      auto t = Start("/bin/sleep", {"1000"}, {}, 80, 24, c.waiter);
      if (!t) return base::Fail(t.error());
      return std::unique_ptr<terminalsession::Process>(std::move(*t));
    });
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().Text(), c.error);
    EXPECT_TRUE(Children().empty()) << "the program is ended and reaped";
    EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  }
}

TEST(TerminalTest, ATerminalClosesOnce) {
  base::Result<std::unique_ptr<Terminal>> t = Start("/bin/sleep", {"1000"}, {}, 80, 24);
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_FALSE((*t)->Close());
  // The second call finds closing_ set, waits for closed_ and returns no error; it must not signal
  // or reap the pid again.
  EXPECT_FALSE((*t)->Close());
  char buffer[16];
  // After Close, Enter refuses the call: a read sees a plain end of output, while a write or a
  // resize gets an error.
  EXPECT_EQ((*t)->Read(buffer).err, terminalsession::EndOfFile());
  EXPECT_EQ((*t)->Write("x").err.Text(), "write pty-input: file already closed");
  EXPECT_TRUE((*t)->Resize(80, 24));
  EXPECT_TRUE(Children().empty());

  // The registry's one check and its one message.
  struct Case {
    int columns, rows;
    std::string text;
  } cases[] = {{0, 24, "invalid terminal size"},
               {80, 32768, "invalid terminal size: at most 32767 columns and 32767 rows, not 80 by 32768"},
               {40000, 30, "invalid terminal size: at most 32767 columns and 32767 rows, not 40000 by 30"}};
  for (const Case& c : cases) {
    // The size is checked before anything is opened or forked, so a refused size leaves nothing to
    // clean up.
    base::Result<std::unique_ptr<Terminal>> bad = Start("/bin/sleep", {"1"}, {}, c.columns, c.rows);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Text(), c.text);
    // The texts differ from case to case, so callers recognize the error by its identity.
    EXPECT_TRUE(base::Is(bad.error(), terminalsession::InvalidSize()));
  }
}

}  // namespace
}  // namespace wl::pty
