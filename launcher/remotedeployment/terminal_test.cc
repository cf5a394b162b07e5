// Terminals on a server without one: the container command's quoting (read
// back by a real shell), the sudo hand-off over a scripted shell, and the
// manager's guards, dial and connection handling over a fake dial.
#include "launcher/remotedeployment/terminal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/remotedeployment/manager_test_access_for_test.h"
#include "launcher/remotedeployment/scripted_connection_for_test.h"
#include "system/process/process.h"
#include "testing/support/field_errors.h"
#include "testing/support/temp_dir.h"

namespace wl::remotedeployment {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using terminalsession::IoResult;
using terminalsession::Process;

// The environment entry as Docker has to receive it, once a shell has taken the quoting away. The
// single quotes around the prompt belong to the value, so they must survive that reading.
constexpr std::string_view kPrompt = R"(PROMPT_COMMAND=PS1='\[\e[1;32m\]wintrope\[\e[0m\] \[\e[1;34m\]\w\[\e[0m\] \$ ')";

// A shell that prints the chunks it is given and notes what is written to it.
class FakeShell final : public Process {
 public:
  // Each chunk stays its own queue element and Read never joins two, so a test decides exactly
  // where the output is split.
  void Print(std::string chunk) {
    std::lock_guard lock(mu_);
    out_.push_back(std::move(chunk));
    cv_.notify_all();
  }
  // Ends the output but drops nothing: chunks already queued are still read before Read reports
  // the end of file.
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  std::string written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  int closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Counts every call, so a test can tell one close from two, and wakes a Read that waits in
  // another thread.
  base::Error Close() override {
    std::lock_guard lock(mu_);
    ++closed_;
    cv_.notify_all();
    return {};
  }
  // Blocks until there is a chunk, an end or a close. It knows nothing of a context, so a caller
  // whose context ends has to close the shell to get out of a Read.
  IoResult Read(std::span<char> buffer) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !out_.empty() || ended_ || closed_ > 0; });
    // A close wins over output still queued, while End counts only once the queue is empty.
    if (closed_ > 0 || out_.empty()) return {0, terminalsession::EndOfFile()};
    std::string& front = out_.front();
    // At most the front chunk is handed out, and what does not fit stays at the front: a chunk of
    // 5 bytes read into a buffer of 3 gives 3, then 2.
    const size_t n = std::min(buffer.size(), front.size());
    std::copy_n(front.begin(), n, buffer.begin());
    front.erase(0, n);
    if (front.empty()) out_.pop_front();
    return {n, {}};
  }
  base::Error Resize(int, int) override { return {}; }
  IoResult Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    // A write after the close takes nothing, so written() holds just what arrived while the shell
    // was open.
    if (closed_ > 0) return {0, base::New("closed")};
    written_ += bytes;
    return {bytes.size(), {}};
  }

 private:
  // Guards all the fields below, since the test and the code under test may use the shell from
  // different threads; mutable, so that the const getters can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> out_;
  std::string written_;
  bool ended_ = false;
  int closed_ = 0;
};

// The caller's handle on a FakeShell that the test keeps watching.
class SharedShell final : public Process {
 public:
  explicit SharedShell(std::shared_ptr<FakeShell> shell) : shell_(std::move(shell)) {}
  base::Error Close() override { return shell_->Close(); }
  IoResult Read(std::span<char> buffer) override { return shell_->Read(buffer); }
  base::Error Resize(int columns, int rows) override { return shell_->Resize(columns, rows); }
  IoResult Write(std::string_view bytes) override { return shell_->Write(bytes); }

 private:
  // Shared with the test: the code under test may destroy its handle, as it does when an opening
  // fails, and the test can still ask what was written and how often the shell was closed.
  std::shared_ptr<FakeShell> shell_;
};

// Hands out one FakeShell and notes how it was asked for.
class FakeShells : public ShellConnection {
 public:
  struct Asked {
    std::string command;
    int columns = 0, rows = 0;
    bool echo = false;
  };

  std::shared_ptr<FakeShell> shell;  // the last one handed out
  std::vector<Asked> asked;
  // When set, Shell fails with it. The request is noted all the same, and no new shell is made.
  base::Error refuse;
  // Runs inside Shell, before the caller has the handle, so whatever it prints is queued ahead of
  // the caller's first read.
  std::function<void(FakeShell&)> on_open;

  base::Result<std::unique_ptr<Process>> Shell(const base::Context&, std::string_view command, int columns,
                                               int rows, bool echo) override {
    asked.push_back(Asked{std::string(command), columns, rows, echo});
    if (refuse) return base::Fail(refuse);
    shell = std::make_shared<FakeShell>();
    if (on_open) on_open(*shell);
    return std::unique_ptr<Process>(std::make_unique<SharedShell>(shell));
  }
};

// Returns only when a read reports an error, so the shell must be ended or closed first, or this
// waits without end. The bytes are appended before the error is looked at, as a read may bring
// both.
std::string ReadAll(Process& p) {
  std::string out;
  std::array<char, 7> buffer;  // small, so that the hand-over's rest spans reads
  for (;;) {
    IoResult got = p.Read(buffer);
    out.append(buffer.data(), got.count);
    if (got.err) return out;
  }
}

TEST(ContainerShellTest, QuotesEveryArgumentSoThatAShellReadsThemBack) {
  const std::string text = ContainerShell();
  EXPECT_THAT(text, ::testing::StartsWith("'docker' 'exec' '-it' '--user' '1000:1000' '--workdir' '/home/wintrope' "
                                          "'--env' 'HOME=/home/wintrope' "));
  // A single quote cannot stand inside single quotes, so each one in the value becomes '"'"':
  // close the quoted part, add a quote in double quotes, open again. The value ends in such a
  // quote, hence the extra closing quote after the last one.
  EXPECT_THAT(text, HasSubstr(R"('--env' 'PROMPT_COMMAND=PS1='"'"'\[\e[1;32m\]wintrope\[\e[0m\] )"
                              R"(\[\e[1;34m\]\w\[\e[0m\] \$ '"'"'' )"));
  EXPECT_THAT(text, ::testing::EndsWith(" 'wintrope-launcher-remote' '/bin/bash' '-il'"));

  // What the server's shell makes of it: the arguments, one per line.
  const std::vector<std::string> want = {
      "docker", "exec", "-it", "--user", "1000:1000", "--workdir", "/home/wintrope",
      "--env", "HOME=/home/wintrope", "--env", "USER=wintrope", "--env", "LOGNAME=wintrope",
      "--env", "SHELL=/bin/bash", "--env", "TERM=xterm-256color", "--env", std::string(kPrompt),
      "--env", "WINTROPE_HOME=/home/wintrope/.wintrope", "--env", "WINTROPE_CONTAINER=1",
      "--env", "NPM_CONFIG_PREFIX=/home/wintrope/.local", "wintrope-launcher-remote", "/bin/bash", "-il"};
  for (const char* shell : {"/bin/sh", "/bin/bash"}) {
    // Everything up to the first space, the quoted docker, is cut off and printf takes its place.
    // It repeats its format for each argument, so an argument split in two or joined with its
    // neighbour changes the lines.
    base::Result<system::ProcessResult> ran = system::RunProcess(
        base::Context::Background(),
        system::ProcessOptions{.program = shell, .args = {"-c", "printf '%s\\n' " + text.substr(text.find(' ') + 1)}});
    ASSERT_TRUE(ran) << ran.error().Text();
    std::string expected;
    // Starts at 1 because docker itself was cut from the command.
    for (size_t i = 1; i < want.size(); ++i) expected += want[i] + "\n";
    EXPECT_EQ(ran->stdout_bytes, expected) << shell;
  }
}

TEST(ContainerShellTest, ATerminalsMarkerIsTheLastEntryOfTheEnvironment) {
  EXPECT_THAT(ContainerShell("AAAA"),
              HasSubstr(" '--env' 'NPM_CONFIG_PREFIX=/home/wintrope/.local' '--env' 'WINTROPE_TERMINAL_ID=AAAA' "
                        "'wintrope-launcher-remote' '/bin/bash' '-il'"));
  // With a marker the last argument is the whole environment entry; without one it is the bare
  // name and equals sign, which stands for the terminals of every marker.
  EXPECT_THAT(EndContainerTerminalCommand("AAAA"), ::testing::EndsWith(" bash 'WINTROPE_TERMINAL_ID=AAAA'"));
  EXPECT_THAT(EndContainerTerminalCommand(std::nullopt), ::testing::EndsWith(" bash 'WINTROPE_TERMINAL_ID='"));
}

TEST(ContainerShellTest, TheCommandForRootAndForAUserThroughSudo) {
  EXPECT_EQ(ContainerShellCommand(true), "PATH=/usr/sbin:/usr/bin:/sbin:/bin exec " + ContainerShell());
  // The order matters. Echo is off before the marker is printed, so a password sent after the
  // marker is not shown. The status of sudo is kept in signed at once, because unset would replace
  // it with its own. Echo comes back before either the refusal or the container shell.
  EXPECT_EQ(ContainerShellCommand(false),
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin stty -echo; echo wintrope-sudo-hand-off-ready; "
            "IFS= read -r password; printf '%s\\n' \"$password\" | sudo -S -p '' -v 2>/dev/null; signed=$?; "
            "unset password; stty echo; if test $signed != 0; then echo 'sudo refused the saved password. "
            "Change sign-in in Advanced.'; exit 1; fi; exec sudo " +
                ContainerShell());
}

TEST(OpenContainerShellTest, RootGetsTheShellWithEchoAndNothingWritten) {
  test::ScriptedConnection conn;
  // The answer to id -u picks the path: 0 means root, which needs no sudo.
  conn.On("id -u", std::string("0\n"));
  FakeShells shells;
  // A password is present on purpose: for root it must stay unused, which the empty written() at
  // the end shows.
  Request r{.sudo_password = "never-sent"};
  base::Result<std::unique_ptr<Process>> got = OpenContainerShell(base::Context::Background(), conn, shells, 120, 40, r);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(shells.asked.size(), 1u);
  EXPECT_EQ(shells.asked[0].command, ContainerShellCommand(true));
  EXPECT_EQ(shells.asked[0].columns, 120);
  EXPECT_EQ(shells.asked[0].rows, 40);
  EXPECT_TRUE(shells.asked[0].echo);
  EXPECT_EQ(shells.shell->written(), "");
}

TEST(OpenContainerShellTest, ASudoUserHandsThePasswordOverAfterTheMarkerAndNeverSeesEither) {
  struct Case {
    std::string name, password, printed, rest;
  };
  // The marker's line may end in a carriage return and line feed or in a line feed alone. What
  // comes before it is dropped, what comes after it belongs to the caller.
  const std::vector<Case> cases = {
      {"marker alone", "pw-1", "wintrope-sudo-hand-off-ready\r\n", ""},
      {"noise before, output after", "pw 'x\"", "stty: noise\r\nwintrope-sudo-hand-off-ready\r\nwintrope $ ",
       "wintrope $ "},
      {"empty password", "", "wintrope-sudo-hand-off-ready\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedConnection conn;
    // Any uid other than 0 takes the path through sudo, here with blanks around the number.
    conn.On("id -u", std::string(" 1001 \n"));
    FakeShells shells;
    // The marker's line in pieces, as a pseudo terminal may deliver it.
    shells.on_open = [&](FakeShell& s) {
      // The marker and its line end are 30 bytes, six pieces of five when nothing precedes them.
      // After the 13 bytes of noise, one piece holds the marker's last letter, the line end and
      // "wi" of the prompt, so the opening has to keep bytes it read past the marker.
      for (size_t i = 0; i < c.printed.size(); i += 5) s.Print(c.printed.substr(i, 5));
    };
    base::Result<std::unique_ptr<Process>> got =
        OpenContainerShell(base::Context::Background(), conn, shells, 80, 24, Request{.sudo_password = c.password});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_FALSE(shells.asked.at(0).echo);
    EXPECT_EQ(shells.asked.at(0).command, ContainerShellCommand(false));
    // The line feed is what ends the shell's read, so an empty password is still sent, as a lone
    // line feed.
    EXPECT_EQ(shells.shell->written(), c.password + "\n");
    // Printed only after the opening returned: the caller must get the kept rest first and then
    // the live output, with no gap and nothing twice.
    shells.shell->Print("later");
    shells.shell->End();
    EXPECT_EQ(ReadAll(**got), c.rest + "later");
  }
}

TEST(OpenContainerShellTest, FailuresCloseTheShellAndWriteNoPassword) {
  // id -u fails: no shell at all.
  {
    test::ScriptedConnection conn;
    conn.On("id -u", base::Fail("channel refused"));
    FakeShells shells;
    base::Result<std::unique_ptr<Process>> got =
        OpenContainerShell(base::Context::Background(), conn, shells, 80, 24, Request{});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "channel refused");
    EXPECT_TRUE(shells.asked.empty());
  }
  // A password with a line break is never written in part.
  for (std::string password : {"first\nsecond", "first\rsecond"}) {
    test::ScriptedConnection conn;
    conn.On("id -u", std::string("1001\n"));
    FakeShells shells;
    base::Result<std::unique_ptr<Process>> got =
        OpenContainerShell(base::Context::Background(), conn, shells, 80, 24, Request{.sudo_password = password});
    ASSERT_FALSE(got);
    // The shell's read takes a single line, so of "first\nsecond" it would get "first" and leave
    // "second" as input for whatever reads next. A terminal in its usual mode turns a carriage
    // return into a line feed, so that is refused too, before a shell is asked for.
    EXPECT_THAT(got.error().Text(), HasSubstr("line break"));
    EXPECT_TRUE(shells.asked.empty());
  }
  // The shell ends, or prints without end, before the marker.
  struct Case {
    std::string name;
    std::function<void(FakeShell&)> open;
    std::string error;
  };
  // Only a complete line counts as the marker. The flood is 40 chunks of 4096 bytes, 163840 in
  // all, without a line break and without an end: an opening that set no bound would read them all
  // and then wait forever.
  const std::vector<Case> cases = {
      {"ends", [](FakeShell& s) { s.Print("sudo: not found\r\n"); s.End(); }, "ended before"},
      {"marker without its line end", [](FakeShell& s) { s.Print("wintrope-sudo-hand-off-ready"); s.End(); },
       "ended before"},
      {"floods", [](FakeShell& s) { for (int i = 0; i < 40; ++i) s.Print(std::string(4096, 'y')); },
       "too much"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScriptedConnection conn;
    conn.On("id -u", std::string("1001\n"));
    FakeShells shells;
    shells.on_open = c.open;
    base::Result<std::unique_ptr<Process>> got =
        OpenContainerShell(base::Context::Background(), conn, shells, 80, 24, Request{.sudo_password = "pw"});
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), HasSubstr(c.error));
    // Without the marker it is not known that echo is off, so the password must not have been
    // written.
    EXPECT_EQ(shells.shell->written(), "");
    // At least one close, not exactly one: the opening may close the shell on more than one path.
    EXPECT_GE(shells.shell->closed(), 1);
  }
  // The opening's context ends while the shell says nothing.
  {
    test::ScriptedConnection conn;
    conn.On("id -u", std::string("1001\n"));
    FakeShells shells;
    base::ScopedContext scope = base::WithCancel(base::Context::Background());
    base::CancelFunc cancel = scope.Canceller();
    // Cancelled while the shell is being opened. The shell neither prints nor ends, so only the
    // context can stop the wait.
    shells.on_open = [&](FakeShell&) { cancel(); };
    base::Result<std::unique_ptr<Process>> got =
        OpenContainerShell(scope.ctx(), conn, shells, 80, 24, Request{.sudo_password = "pw"});
    ASSERT_FALSE(got);
    // The caller has to see the cancellation, not the end of file that closing the shell would
    // produce.
    EXPECT_TRUE(base::Is(got.error(), base::Canceled())) << got.error().Text();
    EXPECT_EQ(shells.shell->written(), "");
  }
}

// A connection that offers shells, noting its closes.
class ShellsConnection final : public Connection, public FakeShells {
 public:
  // Borrows the scripted connection, which must outlive this one. Several connections made over
  // the same script add to one count of closes.
  explicit ShellsConnection(test::ScriptedConnection& c) : c_(c) {}
  base::Error Close() override { return c_.Close(); }
  base::Result<std::string> Run(const base::Context& ctx, std::string_view command, std::string_view in) override {
    return c_.Run(ctx, command, in);
  }
  base::Result<std::string> RunLasting(const base::Context& ctx, std::string_view command,
                                       std::string_view in) override {
    return c_.RunLasting(ctx, command, in);
  }

 private:
  test::ScriptedConnection& c_;
};

// A manager whose dial hands out what the test makes.
class TerminalBed {
 public:
  // Goes through Restart because the ASSERT macros return from their function, which a constructor
  // does not allow.
  TerminalBed() { Restart(); }
  void Restart() {
    // The old manager goes before the new one opens the same files. What was saved on disk stays,
    // what was held only in memory is lost.
    m_.reset();
    base::Result<std::unique_ptr<Manager>> m = Manager::New(Options{
        .trust_path = dir_.Join("remote-host-trust.json"),
        .auth_path = dir_.Join("state/server_auth.json"),
        .dial = [this](const base::Context&, const Request&, const HostKeyCallback&,
                       const std::optional<PublicKey>&) -> base::Result<std::unique_ptr<Connection>> {
          // Counted before the outcome is known, so a refused dial counts as well.
          ++dials;
          // With make unset every dial is refused.
          if (!make) return base::Fail("dial: connection refused");
          return make();
        },
        .logger = [](std::string_view) {},
        .key_directory = dir_.Join("ssh"),
    });
    ASSERT_TRUE(m) << m.error().Text();
    m_ = std::move(*m);
  }
  Manager& m() { return *m_; }
  std::string Save(const Request& r) {
    base::Result<std::string> id = m_->Register("", r);
    EXPECT_TRUE(id) << id.error().Text();
    return id.value_or("");
  }
  void Install(std::string_view id) {
    ASSERT_FALSE(ManagerTestAccess::UpdateSetup(*m_, id, [](SetupStatus& s) { s.installed = true; }));
  }

  int dials = 0;
  std::function<base::Result<std::unique_ptr<Connection>>()> make;

 private:
  // Declared before the manager and so destroyed after it: the directory is there as long as the
  // manager is.
  wl::test::TempDir dir_;
  std::unique_ptr<Manager> m_;
};

// The two secrets differ, so a message that leaks one shows which.
Request SudoServer() {
  return Request{.address = "192.0.2.20", .port = "22", .user = "admin", .method = "password",
                 .password = "ssh-pw-7", .sudo_password = "sudo-pw-7", .dedicated = true};
}

TEST(ManagerTerminalTest, GuardsComeBeforeAnyDial) {
  TerminalBed bed;
  base::Context bg = base::Context::Background();
  // No saved sign-in.
  for (bool container : {true, false}) {
    auto got = container ? bed.m().Terminal(bg, "NOSUCHSERVER", 80, 24) : bed.m().HostTerminal(bg, "NOSUCHSERVER", 80, 24);
    ASSERT_FALSE(got);
    EXPECT_EQ(wl::test::FormMessage(got.error()), "Enter your server's connection details again.");
  }
  // Not installed: only the container terminal refuses.
  const std::string id = bed.Save(SudoServer());
  auto got = bed.m().Terminal(bg, id, 80, 24);
  ASSERT_FALSE(got);
  EXPECT_EQ(wl::test::FormMessage(got.error()), "Set up Wintrope on your server before opening its Terminal.");
  // Neither the unknown id nor the missing setup reached the network.
  EXPECT_EQ(bed.dials, 0);
  got = bed.m().HostTerminal(bg, id, 80, 24);
  ASSERT_FALSE(got);
  // The server terminal needs no setup, so it gets as far as the dial, which fails because make is
  // unset.
  EXPECT_EQ(bed.dials, 1);

  // After a restart the secrets are gone: asked for again, no dial.
  bed.Install(id);
  // Installed before the restart, so the container terminal passes the setup guard and it is the
  // lost secrets that stop it.
  bed.Restart();
  bed.dials = 0;
  for (bool container : {true, false}) {
    got = container ? bed.m().Terminal(bg, id, 80, 24) : bed.m().HostTerminal(bg, id, 80, 24);
    ASSERT_FALSE(got);
    EXPECT_THAT(wl::test::FieldMessages(got.error()), HasSubstr("password|"));
    EXPECT_THAT(wl::test::FieldMessages(got.error()), HasSubstr("sudoPassword|"));
  }
  EXPECT_EQ(bed.dials, 0);
}

TEST(ManagerTerminalTest, APrivateConnectionIsClosedWithItsShellOrOnFailure) {
  TerminalBed bed;
  base::Context bg = base::Context::Background();
  const std::string id = bed.Save(SudoServer());
  bed.Install(id);
  test::ScriptedConnection conn;
  ShellsConnection* last = nullptr;
  bed.make = [&]() -> base::Result<std::unique_ptr<Connection>> {
    auto made = std::make_unique<ShellsConnection>(conn);
    // A bare pointer to a connection the manager's side now owns, usable only while that
    // connection lives.
    last = made.get();
    return std::unique_ptr<Connection>(std::move(made));
  };

  // The server's login shell, closed twice.
  base::Result<std::unique_ptr<Process>> got = bed.m().HostTerminal(bg, id, 100, 30);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(last->asked.size(), 1u);
  EXPECT_EQ(last->asked[0].command, kHostShellCommand);
  EXPECT_TRUE(last->asked[0].echo);
  // Taken before the close, as the connection behind last may be gone afterwards.
  std::shared_ptr<FakeShell> shell = last->shell;
  EXPECT_EQ(conn.closed(), 0);
  EXPECT_FALSE((*got)->Close());
  EXPECT_FALSE((*got)->Close());
  // Two closes by the caller reach the shell and the connection once each, and destroying the
  // handle below adds no further close.
  EXPECT_EQ(shell->closed(), 1);
  EXPECT_EQ(conn.closed(), 1);
  got->reset();
  EXPECT_EQ(conn.closed(), 1);

  // A shell that cannot start: the connection closes, the text is redacted.
  bed.make = [&]() -> base::Result<std::unique_ptr<Connection>> {
    auto made = std::make_unique<ShellsConnection>(conn);
    // The error carries the sudo password on purpose, to show that it is redacted before the
    // caller sees it.
    made->refuse = base::New("pty refused for sudo-pw-7");
    return std::unique_ptr<Connection>(std::move(made));
  };
  got = bed.m().HostTerminal(bg, id, 100, 30);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "pty refused for [redacted]");
  // The count runs on through the test: one from the login shell, one from this failure, and a
  // third from the connection below.
  EXPECT_EQ(conn.closed(), 2);

  // A connection without shells.
  bed.make = [&]() -> base::Result<std::unique_ptr<Connection>> {
    return std::unique_ptr<Connection>(std::make_unique<test::BorrowedConnection>(conn));
  };
  got = bed.m().Terminal(bg, id, 100, 30);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "SSH connection does not support terminals");
  EXPECT_EQ(conn.closed(), 3);

  // The dial's failure in the form's words.
  bed.make = nullptr;
  got = bed.m().Terminal(bg, id, 100, 30);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), Not(HasSubstr("ssh-pw-7")));
  // The expected text comes from the manager itself, so this holds that a terminal reports a
  // failed dial in the same words, whatever they are.
  EXPECT_EQ(got.error().Text(), bed.m().ConnectionFailed(id, base::New("dial: connection refused"), SudoServer()).Text());
}

TEST(ManagerTerminalTest, ALimitReachedWhileOpeningSaysSo) {
  TerminalBed bed;
  base::Context bg = base::Context::Background();
  const std::string id = bed.Save(SudoServer());
  bed.Install(id);
  test::ScriptedConnection conn;
  // Root, so that the container terminal goes straight to asking for its shell.
  conn.On("id -u", std::string("0\n"));
  struct Case {
    std::string name;
    bool container;
    bool in_dial;
  };
  const std::vector<Case> cases = {
      {"host terminal's dial", false, true},
      {"container terminal's dial", true, true},
      {"host terminal's shell", false, false},
      {"container terminal's shell", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bed.make = [&]() -> base::Result<std::unique_ptr<Connection>> {
      // Two places to run out of time: in the dial, where no connection exists yet, or in the
      // shell request on a connection already made.
      if (c.in_dial) return base::Fail(base::DeadlineExceeded());
      auto made = std::make_unique<ShellsConnection>(conn);
      made->refuse = base::DeadlineExceeded();
      return std::unique_ptr<Connection>(std::move(made));
    };
    base::Result<std::unique_ptr<Process>> got =
        c.container ? bed.m().Terminal(bg, id, 80, 24) : bed.m().HostTerminal(bg, id, 80, 24);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "the server did not answer in time to open the terminal");
    // The plain sentence must still wrap the original error, so that callers can tell a reached
    // limit from other failures.
    EXPECT_TRUE(base::Is(got.error(), base::DeadlineExceeded()));
  }
}

}  // namespace
}  // namespace wl::remotedeployment
