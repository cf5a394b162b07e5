// The shell in Wintrope's container against the real Docker engine of the
// test bed and the stand-in image: the real client on a real pty, held by the
// terminal registry as the launcher holds it.
//
// Holds the engine lock: it uses the managed container's fixed name.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "launcher/deployment/deployment.h"
#include "launcher/deployment/engine_testutil.h"
#include "launcher/deployment/terminal.h"
#include "launcher/deployment/testutil.h"
#include "launcher/terminalsession/sessions.h"

namespace wl::deployment {
namespace {

using namespace testutil;

const std::string kNotStarted = "start Wintrope before opening its terminal";

// The host's processes whose command line holds text.
std::vector<std::string> HostProcessesWith(const std::string& text) {
  std::vector<std::string> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return {"(cannot read /proc)"};
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    base::Result<std::string> cmdline = base::ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
    if (cmdline && cmdline->find(text) != std::string::npos) found.push_back(e->d_name);
  }
  ::closedir(proc);
  return found;
}

class TerminalEngine : public ::testing::Test, protected EngineBed {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartEngineBed());
    d_ = OpenOnEngine(dir_, [this](Options& o) {
      o.start_terminal = [this](const std::vector<std::string>& args, int columns, int rows) {
        started_.push_back(args);
        return StartDockerTerminal(args, columns, rows);
      };
    });
    ASSERT_TRUE(d_);
    ASSERT_NO_FATAL_FAILURE(ConnectEngineBed(*d_));
    // The launcher's own container, stopped, as after a stop.
    ASSERT_NO_FATAL_FAILURE(CreateFromStandin(*d_));
    base::Result<std::optional<docker::Container>> made = client_->Inspect(Bg(), kName);
    ASSERT_TRUE(made && *made) << (made ? "no container" : made.error().Text());
    id_ = (*made)->id;
  }
  void TearDown() override {
    sessions_.Close();
    StopEngineBed();
  }

  void StartContainer() {
    base::Result<std::string> started = client_->Run(Bg(), {"container", "start", kName});
    ASSERT_TRUE(started) << started.error().Text();
  }

  // Reads the session from where the last call left it until its output
  // holds text; fails after a generous bound instead of hanging.
  void ReadUntil(const std::string& session, const std::string& text) {
    Reading& r = reading_[session];
    const base::ScopedContext bound = base::WithTimeout(Bg(), std::chrono::seconds(30));
    while (r.seen.find(text) == std::string::npos) {
      base::Result<terminalsession::Output> out = sessions_.Read(bound.ctx(), session, r.offset);
      ASSERT_TRUE(out) << out.error().Text();
      r.seen += out->data;
      r.offset = out->next;
      ASSERT_FALSE(out->ended && r.seen.find(text) == std::string::npos) << "ended without " << text << ":\n"
                                                                         << r.seen;
      ASSERT_FALSE(bound.ctx().Err()) << "no " << text << " in:\n" << r.seen;
    }
    r.seen.erase(0, r.seen.find(text) + text.size());
  }

  // The container's processes that are not zombies, as "pid args" lines.
  std::vector<std::string> ContainerProcesses() {
    base::Result<std::string> top = client_->Run(Bg(), {"container", "top", kName, "-eo", "pid,stat,args"});
    EXPECT_TRUE(top) << top.error().Text();
    std::vector<std::string> out;
    std::istringstream lines(top.value_or(""));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string pid, stat;
      if (!(fields >> pid >> stat) || pid == "PID" || stat.starts_with("Z")) continue;
      out.push_back(line);
    }
    return out;
  }
  static bool AnyHolds(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  TempDir dir_;
  std::unique_ptr<Deployment> d_;
  std::string id_;
  std::vector<std::vector<std::string>> started_;
  terminalsession::Sessions sessions_{terminalsession::kLauncherKeep};
  struct Reading {
    std::string seen;
    int64_t offset = 0;
  };
  std::map<std::string, Reading> reading_;  // by session id
};

TEST_F(TerminalEngine, NeedsTheRunningContainerAndStartsNothingWithout) {
  LogCapture log;
  base::Result<std::unique_ptr<terminalsession::Process>> t = d_->Terminal(Bg(), 120, 30);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), kNotStarted);
  CleanManaged();
  t = d_->Terminal(Bg(), 120, 30);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), kNotStarted);
  EXPECT_TRUE(started_.empty()) << "no terminal may start without a running container";
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"launcher: open terminal started",
                                                   "launcher: open terminal failed: " + kNotStarted,
                                                   "launcher: open terminal started",
                                                   "launcher: open terminal failed: " + kNotStarted}));
}

// One container for the whole life of a terminal: its size, its resize, its
// independence from the call that opened it, and its end, which leaves
// nothing running on this computer or in the container.
TEST_F(TerminalEngine, HasItsSizeOutlivesItsCallAndEndsAllItStarted) {
  ASSERT_NO_FATAL_FAILURE(StartContainer());
  // An absurd size is refused before any client starts.
  base::Result<std::unique_ptr<terminalsession::Process>> absurd_open = d_->Terminal(Bg(), 100000, 30);
  ASSERT_FALSE(absurd_open);
  EXPECT_EQ(absurd_open.error().Text(), "invalid terminal size: at most 32767 columns and 32767 rows, not 100000 by 30");
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_TRUE(HostProcessesWith(started_[0][started_[0].size() - 4]).empty());
  started_.clear();

  LogCapture log;
  base::Result<std::string> session;
  {
    // The call's context ends as soon as the terminal is open, as the
    // opening's time limit would: the terminal must not depend on either.
    const base::ScopedContext call = base::WithCancel(Bg());
    session = sessions_.Open("local", [&] { return d_->Terminal(call.ctx(), 120, 30); });
  }
  ASSERT_TRUE(session) << session.error().Text();
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"launcher: open terminal started", "launcher: open terminal completed"}));
  ASSERT_EQ(started_.size(), 1u);
  const std::vector<std::string>& args = started_[0];
  ASSERT_GE(args.size(), 5u);
  EXPECT_EQ(args[0], "--host");
  EXPECT_EQ(args[1], client_->Endpoint());
  EXPECT_EQ((std::vector<std::string>(args.end() - 3, args.end())),
            (std::vector<std::string>{id_, "/bin/bash", "-il"}));
  const std::string marker = args[args.size() - 4];
  ASSERT_TRUE(marker.starts_with(std::string(kTerminalMarker) + "=")) << marker;

  ASSERT_NO_FATAL_FAILURE(ReadUntil(*session, kRenderedPrompt));
  ASSERT_FALSE(sessions_.Write(*session, std::string(kTerminalSize) + " | sed s/^/size=/\n"));
  ASSERT_NO_FATAL_FAILURE(ReadUntil(*session, "size=30 120"));

  // A program in the foreground that prints the size when the resize
  // reaches it, and leaves a child behind.
  ASSERT_FALSE(sessions_.Write(
      *session, "bash -c 'trap \"stty size | sed s/^/winch=/; exit\" WINCH; echo wait\"\"ing; sleep 1000 & wait'\n"));
  ASSERT_NO_FATAL_FAILURE(ReadUntil(*session, "waiting"));
  ASSERT_FALSE(sessions_.Resize(*session, 100, 40));
  ASSERT_NO_FATAL_FAILURE(ReadUntil(*session, "winch=40 100"));

  // An absurd size is refused plainly, and the terminal goes on.
  base::Error absurd = sessions_.Resize(*session, 1000000, 1000000);
  EXPECT_EQ(absurd.Text(), "invalid terminal size: at most 32767 columns and 32767 rows, not 1000000 by 1000000");
  // Sizes that a 16-bit side would take but the terminal beneath does not
  // are refused the same way, by the registry.
  EXPECT_EQ(sessions_.Resize(*session, 40000, 30).Text(),
            "invalid terminal size: at most 32767 columns and 32767 rows, not 40000 by 30");
  EXPECT_EQ(sessions_.Resize(*session, 0, 30).Text(), "invalid terminal size");
  // The opening's limit is long over by now in structure: a read still works.
  ASSERT_FALSE(sessions_.Write(*session, "stty size | sed s/^/again=/\n"));
  ASSERT_NO_FATAL_FAILURE(ReadUntil(*session, "again=40 100"));

  // One more that left the marked environment behind but not the session,
  // and one that left the session but kept the environment.
  ASSERT_FALSE(sessions_.Write(*session, "env -i /bin/sleep 1001 & setsid /bin/sleep 1002 & echo back\"\"ground\n"));
  ASSERT_NO_FATAL_FAILURE(ReadUntil(*session, "background"));
  const std::vector<std::string> its_own = {"/bin/bash -il", "sleep 1000", "sleep 1001", "sleep 1002"};
  std::vector<std::string> inside = ContainerProcesses();
  for (const std::string& p : its_own) {
    EXPECT_TRUE(AnyHolds(inside, p)) << p << " is not running in the container";
  }
  EXPECT_EQ(HostProcessesWith(marker).size(), 1u) << "the terminal's docker exec client";

  // A second terminal, whose shell has become another program: ending the
  // first leaves it alone.
  base::Result<std::string> other = sessions_.Open("other", [&] { return d_->Terminal(Bg(), 80, 24); });
  ASSERT_TRUE(other) << other.error().Text();
  ASSERT_NO_FATAL_FAILURE(ReadUntil(*other, kRenderedPrompt));
  ASSERT_FALSE(sessions_.Write(*other, "echo st\"\"arted; exec /bin/sleep 2000\n"));
  ASSERT_NO_FATAL_FAILURE(ReadUntil(*other, "started"));

  log.Clear();
  EXPECT_FALSE(sessions_.End(*session));
  EXPECT_TRUE(HostProcessesWith(marker).empty()) << "a docker exec client is left behind";
  inside = ContainerProcesses();
  for (const std::string& p : its_own) {
    EXPECT_FALSE(AnyHolds(inside, p)) << p << " still runs in the container";
  }
  EXPECT_TRUE(AnyHolds(inside, "wintrope-standin")) << "the container's own processes stay";
  EXPECT_TRUE(AnyHolds(inside, "sleep 2000")) << "the other terminal's program stays";
  EXPECT_TRUE(log.Lines().empty()) << log.Lines()[0];
  EXPECT_EQ(sessions_.Write(*session, "x").Text(), "the terminal session has ended");

  EXPECT_FALSE(sessions_.End(*other));
  EXPECT_FALSE(AnyHolds(ContainerProcesses(), "sleep 2000"));
}

// A launcher killed while its terminal ran leaves the shell and what it
// started running in the container, under a marker that no one will end
// again: the next launcher's terminal ends them when it closes as the last
// one open.
TEST_F(TerminalEngine, TheLastTerminalToCloseEndsWhatAKilledLaunchersTerminalLeft) {
  ASSERT_NO_FATAL_FAILURE(StartContainer());
  // The killed launcher's terminal: the same exec, but nothing ends what it
  // started inside once it is gone.
  const std::string lost = std::string(kTerminalMarker) + "=LOSTLAUNCHERTERMINAL";
  base::Result<std::string> left = sessions_.Open("lost", [&] {
    return StartDockerTerminal(TerminalArguments(client_->Endpoint(), d_->container(), id_, "LOSTLAUNCHERTERMINAL"),
                               80, 24);
  });
  ASSERT_TRUE(left) << left.error().Text();
  ASSERT_NO_FATAL_FAILURE(ReadUntil(*left, kRenderedPrompt));
  ASSERT_FALSE(sessions_.Write(*left, "/bin/sleep 1003 & echo back\"\"ground\n"));
  ASSERT_NO_FATAL_FAILURE(ReadUntil(*left, "background"));
  // kill -9 of the launcher: its client goes at once.
  const std::vector<std::string> clients = HostProcessesWith(lost);
  ASSERT_EQ(clients.size(), 1u);
  ASSERT_EQ(::kill(std::stoi(clients[0]), SIGKILL), 0);
  EXPECT_FALSE(sessions_.End(*left));
  ASSERT_TRUE(AnyHolds(ContainerProcesses(), "sleep 1003")) << "the killed launcher's terminal left nothing behind";

  base::Result<std::string> session = sessions_.Open("local", [&] { return d_->Terminal(Bg(), 80, 24); });
  ASSERT_TRUE(session) << session.error().Text();
  ASSERT_NO_FATAL_FAILURE(ReadUntil(*session, kRenderedPrompt));
  EXPECT_FALSE(sessions_.End(*session));
  const std::vector<std::string> inside = ContainerProcesses();
  EXPECT_FALSE(AnyHolds(inside, "sleep 1003")) << "the leftover still runs";
  EXPECT_FALSE(AnyHolds(inside, "/bin/bash -il")) << "a terminal's shell still runs";
  EXPECT_TRUE(AnyHolds(inside, "wintrope-standin")) << "the container's own processes stay";
}

}  // namespace
}  // namespace wl::deployment
