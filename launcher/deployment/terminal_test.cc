/*
 * Checks the command lines for a shell in the container, and how closing a terminal ends the
 * processes left behind there. The closing tests wrap a FakeProcess with EndingInContainer over a
 * scripted engine; the fake and the engine's exec answer append to one list under one mutex, so a
 * test can compare the exact sequence of steps. A marker enters the shared OpenTerminals before
 * its terminal is wrapped, and what is still open at the close decides between ending one marker
 * and ending all. The last test holds the operation lock and expects an opening to be refused
 * before anything starts.
 */
#include "launcher/deployment/terminal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/deployment/deployment.h"
#include "launcher/deployment/testutil.h"

namespace wl::deployment {
namespace {

using namespace testutil;

TEST(TerminalArguments, PinTheEngineAndGiveTheShellItsEnvironmentInOrder) {
  struct Case {
    int64_t uid, gid;
    std::string home;
  };
  // Both identities differ in user, group and home, so a value fixed in the code fails one of
  // them; 501 and 20 being unequal also catches a swap, which 1000:1000 would hide.
  for (const Case& c : {Case{1000, 1000, "/home/wintrope"}, Case{501, 20, "/home/other"}}) {
    ContainerConfig container;
    container.uid = c.uid;
    container.gid = c.gid;
    container.home = c.home;
    const std::string user = std::to_string(c.uid) + ":" + std::to_string(c.gid);
    // The whole list is compared because position matters: docker exec reads its options before
    // the container id and takes what follows the id as the command to run.
    EXPECT_EQ(TerminalArguments("unix:///run/engine.sock", container, "c0ffee", "MARK"),
              (std::vector<std::string>{
                  "--host", "unix:///run/engine.sock", "exec", "-it", "--user", user, "--workdir", c.home,
                  "--env", "HOME=" + c.home,
                  "--env", "USER=wintrope",
                  "--env", "LOGNAME=wintrope",
                  "--env", "SHELL=/bin/bash",
                  "--env", "TERM=xterm-256color",
                  "--env", R"(PROMPT_COMMAND=PS1='\[\e[1;32m\]wintrope\[\e[0m\] \[\e[1;34m\]\w\[\e[0m\] \$ ')",
                  "--env", "WINTROPE_HOME=" + c.home + "/.wintrope",
                  "--env", "WINTROPE_CONTAINER=1",
                  "--env", "NPM_CONFIG_PREFIX=" + c.home + "/.local",
                  "--env", "WINTROPE_TERMINAL_ID=MARK",
                  "c0ffee", "/bin/bash", "-il"}))
        << user;
  }
}

// The marker must reach the script as data. An ordinary marker, one full of shell syntax and none
// at all therefore have to give the same script text and differ only in the last argument.
TEST(TerminalArguments, TheEndingExecTakesTheMarkerAsAnArgumentOfAFixedScript) {
  ContainerConfig container;
  const std::vector<std::string> a = EndTerminalArguments(container, "c0ffee", "AAAA");
  const std::vector<std::string> b = EndTerminalArguments(container, "c0ffee", "$(reboot)'\"");
  const std::vector<std::string> all = EndTerminalArguments(container, "c0ffee", std::nullopt);
  // Six arguments come before the script, which sits at index 6, and two follow it. With bash -c
  // the first of those becomes $0 and the second $1, so "bash" only fills the name's place and the
  // entry is the script's first parameter.
  ASSERT_EQ(a.size(), 9u);
  EXPECT_EQ((std::vector<std::string>(a.begin(), a.begin() + 6)),
            (std::vector<std::string>{"exec", "--user", "1000:1000", "c0ffee", "/bin/bash", "-c"}));
  EXPECT_EQ(a[6], b[6]) << "the script's text does not depend on the marker";
  EXPECT_EQ(a[6], all[6]);
  EXPECT_EQ(a[6].find("AAAA"), std::string::npos);
  EXPECT_EQ((std::vector<std::string>(a.begin() + 7, a.end())),
            (std::vector<std::string>{"bash", "WINTROPE_TERMINAL_ID=AAAA"}));
  EXPECT_EQ(b.back(), "WINTROPE_TERMINAL_ID=$(reboot)'\"");
  EXPECT_EQ(all.back(), "WINTROPE_TERMINAL_ID=") << "the entry without a value stands for every marker";
}

// A terminal that records its calls in a shared order.
class FakeProcess final : public terminalsession::Process {
 public:
  // Both references point into the fixture, which outlives the terminals its tests hold.
  explicit FakeProcess(std::vector<std::string>& order, std::mutex& mu) : order_(order), mu_(mu) {}
  // Fails on each call and records each call, so a second pass through the wrapper would show
  // twice: as another "close" in the list and as an error where the tests expect none.
  base::Error Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    order_.push_back("close");
    return base::New("close pty: bad descriptor");
  }
  terminalsession::IoResult Read(std::span<char>) override { return {0, terminalsession::EndOfFile()}; }
  base::Error Resize(int, int) override { return base::Error(); }
  terminalsession::IoResult Write(std::string_view bytes) override { return {bytes.size(), base::Error()}; }

 private:
  std::vector<std::string>& order_;
  std::mutex& mu_;
};

// Joins the fake terminal, the scripted engine and the marker set. mu_ guards what the exec
// callback shares with the test's threads; a test may set exec_answer_ without it only before an
// exec can run.
class ContainerTerminalClose : public ::testing::Test {
 protected:
  // A client of a scripted engine whose "exec" is answered by exec_answer.
  docker::Client Client() {
    // The context and info answers have to be in place before Connect below asks for them.
    Engine(s_);
    docker::Command scripted = s_.command();
    auto d = MustOpen(TestOptions(dir_, docker::Command([this, scripted](const base::Context& ctx, base::Writer* w,
                                                                         const std::vector<std::string>& args)
                                                            -> base::Result<std::string> {
      // Engine calls arrive as "--host", address, verb, so the verb is at index 2 and the joined
      // text starts at 3: {"--host", address, "exec", "end", "A"} is recorded as "exec end A".
      // Shorter calls such as "context show" go to the script.
      if (args.size() < 3 || args[2] != "exec") return scripted(ctx, w, args);
      std::unique_lock<std::mutex> lock(mu_);
      std::string call = "exec";
      for (auto a = args.begin() + 3; a != args.end(); ++a) call += " " + *a;
      order_.push_back(call);
      deadline_ = ctx.Deadline();
      ++execs_;
      exec_cv_.notify_all();
      // Waiting gives up mu_, which lets the test append to order_ and clear the hold while this
      // exec is still running.
      exec_cv_.wait(lock, [&] { return !hold_exec_; });
      return exec_answer_;
    })));
    base::Result<docker::Client> c = d->Connect(Bg());
    EXPECT_TRUE(c) << c.error().Text();
    // The client is copied out because the deployment it came from ends with this function.
    return *c;
  }

  TempDir dir_;
  Scripted s_;
  std::mutex mu_;
  std::vector<std::string> order_;
  // Empty until an exec has arrived, so it also tells whether one ran.
  std::optional<base::Clock::time_point> deadline_;
  base::Result<std::string> exec_answer_ = std::string();
  // While set, an exec waits (as a slow end in the container would).
  bool hold_exec_ = false;
  int execs_ = 0;
  std::condition_variable exec_cv_;
  std::shared_ptr<OpenTerminals> open_ = std::make_shared<OpenTerminals>();

  // A terminal added to open_ under marker, ending with "end marker" or
  // "end-all".
  std::unique_ptr<terminalsession::Process> Opened(const std::string& marker, base::Clock::duration limit) {
    // The marker must be counted before the terminal can close, since the close asks whether
    // others are still open.
    open_->Add(marker);
    return EndingInContainer(std::make_unique<FakeProcess>(order_, mu_), Client(),
                             TerminalEnd{{"exec", "end", marker}, {"exec", "end-all"}, open_, marker}, limit);
  }
};

TEST_F(ContainerTerminalClose, EndsInsideOnceAfterTheTerminalWithinItsLimit) {
  std::unique_ptr<terminalsession::Process> t = Opened("M", std::chrono::seconds(7));
  LogCapture log;
  const auto before = base::Clock::now();
  // The terminal's own error comes back; the exec's success adds nothing.
  EXPECT_EQ(t->Close().Text(), "close pty: bad descriptor");
  // The limit has to count from the close, not from the opening. With a close begun at second
  // 100.0 and checked at 100.2, the deadline must lie between 107.0 and 107.2.
  ASSERT_TRUE(deadline_);
  EXPECT_LE(*deadline_, base::Clock::now() + std::chrono::seconds(7));
  EXPECT_GE(*deadline_, before + std::chrono::seconds(7));
  // Again, also from two threads at once (the registry's End and its reader).
  std::thread other([&] { EXPECT_FALSE(t->Close()); });
  // A later close gives an empty error, not the first one again.
  EXPECT_FALSE(t->Close());
  other.join();
  // Destroying a closed terminal must not end it a second time; the list below would show it.
  t.reset();
  EXPECT_EQ(order_, (std::vector<std::string>{"close", "exec end-all"}));
  EXPECT_TRUE(log.Lines().empty());
}

// A killed launcher's terminals leave their shells running under markers
// that nobody ends: the last terminal open ends every marker's processes,
// while one with others open ends only its own.
TEST_F(ContainerTerminalClose, TheLastOpenTerminalEndsEveryMarker) {
  // A closes while B is open and ends only its own marker; B is then the last and ends all. C
  // opens after that and shows that the set works again once an end of all is over.
  std::unique_ptr<terminalsession::Process> a = Opened("A", std::chrono::seconds(10));
  std::unique_ptr<terminalsession::Process> b = Opened("B", std::chrono::seconds(10));
  EXPECT_TRUE(a->Close());
  EXPECT_TRUE(b->Close());
  std::unique_ptr<terminalsession::Process> c = Opened("C", std::chrono::seconds(10));
  // One that never started leaves no trace.
  open_->Add("D");
  // Were D still counted, C would not be the last one open and its close would run "exec end C".
  open_->Discard("D");
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(order_, (std::vector<std::string>{"close", "exec end A", "close", "exec end-all", "close", "exec end-all"}));
}

// A terminal that opens while the end of every marker runs waits for it:
// that end would reach the new terminal's processes too.
TEST_F(ContainerTerminalClose, ATerminalOpensOnlyAfterTheEndOfEveryMarker) {
  std::unique_ptr<terminalsession::Process> a = Opened("A", std::chrono::seconds(10));
  {
    // The hold is set before the closing thread exists, so its exec is sure to see it.
    std::lock_guard<std::mutex> lock(mu_);
    hold_exec_ = true;
  }
  std::thread closing([&] { EXPECT_TRUE(a->Close()); });
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Adding B before the exec runs could make A no longer the last one open, and its close would
    // then end only A.
    exec_cv_.wait(lock, [&] { return execs_ == 1; });
  }
  std::thread opening([&] {
    open_->Add("B");
    // Reached only once Add has returned, so the entry's place in the list shows when the opening
    // got through.
    std::lock_guard<std::mutex> lock(mu_);
    order_.push_back("added B");
  });
  // Time for an opening that does not wait to show it; a slow machine only
  // makes the check weaker, never wrong.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded in the same locked step that lifts the hold: an "added B" ahead of it can only come
    // from an opening that did not wait.
    order_.push_back("release");
    hold_exec_ = false;
  }
  exec_cv_.notify_all();
  closing.join();
  opening.join();
  EXPECT_EQ(order_, (std::vector<std::string>{"close", "exec end-all", "release", "added B"}));
  // True means that the caller is to end every marker. No terminal wraps B, so the test reports
  // that end itself with EndedAll.
  EXPECT_TRUE(open_->Remove("B")) << "B is the only one open";
  open_->EndedAll();
}

TEST_F(ContainerTerminalClose, AFailedEndInsideIsLoggedNotReturned) {
  exec_answer_ =
      base::Fail("Docker command failed: exit status 1: Error response from daemon: container\nis not running");
  std::unique_ptr<terminalsession::Process> t = Opened("M", std::chrono::seconds(10));
  LogCapture log;
  EXPECT_EQ(t->Close().Text(), "close pty: bad descriptor");
  // The line break in Docker's message is logged as a backslash and an n, which keeps one failure
  // on one log line.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"launcher: end terminal processes failed: Docker command failed: "
                                                   "exit status 1: Error response from daemon: container\\nis not "
                                                   "running"}));
}

TEST(DeploymentTerminal, RefusedAtOnceWhileAnotherOperationRuns) {
  TempDir dir;
  Scripted none;  // any Docker command fails the test
  Options o = TestOptions(dir, none.command());
  int starts = 0;
  // Fails with a text of its own, so a start that slips through differs from the refusal in both
  // the count and the message.
  o.start_terminal = [&](const std::vector<std::string>&, int, int)
      -> base::Result<std::unique_ptr<terminalsession::Process>> {
    ++starts;
    return base::Fail("started");
  };
  std::unique_ptr<Deployment> d = MustOpen(o);
  ASSERT_TRUE(d);
  LogCapture log;
  {
    // Held through the whole attempt, as a running action would hold it.
    std::unique_lock<std::mutex> operation = d->TryOperation();
    ASSERT_TRUE(operation.owns_lock());
    base::Result<std::unique_ptr<terminalsession::Process>> t = d->Terminal(Bg(), 120, 30);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), "another launcher action is still running");
    // The refusal is a plain error and not a field-error list, which the reader's "not a list"
    // prefix shows.
    EXPECT_EQ(test::FieldMessages(t.error()), "not a list: another launcher action is still running");
  }
  EXPECT_EQ(starts, 0);
  EXPECT_TRUE(none.calls().empty());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "launcher: open terminal started",
                             "launcher: open terminal failed: another launcher action is still running"}));
}

}  // namespace
}  // namespace wl::deployment
