// Terminals on the server test host: the server's login shell at the size
// asked and after a resize, the container shell as root and through sudo
// (the sudo password never shown, a wrong one refused in the terminal), the
// guards before installation, the private connection closed with its
// terminal, and a shell that writes without end.
//
// The container is started directly from the test image (which holds bash)
// and marked installed in the setup record, rather than by a whole setup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/text.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/remotedeployment/manager_test_access_for_test.h"
#include "launcher/remotedeployment/server_fixture.h"
#include "launcher/remotedeployment/terminal.h"
#include "testing/support/field_errors.h"
#include "testing/support/temp_dir.h"

namespace wl::remotedeployment {
namespace {

using terminalsession::IoResult;
using terminalsession::Process;
using test::Server;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kPromptValue = R"(PS1='\[\e[1;32m\]wintrope\[\e[0m\] \[\e[1;34m\]\w\[\e[0m\] \$ ')";
// The container shell's first prompt, as bash renders it.
constexpr std::string_view kRenderedPrompt = "\x1b[1;32mwintrope\x1b[0m";
constexpr std::string_view kRefused = "sudo refused the saved password. Change sign-in in Advanced.";

// Reads into out until it holds needle (true) or the output ends (false).
bool ReadUntil(Process& p, std::string& out, std::string_view needle) {
  std::array<char, 4096> buffer;
  while (out.find(needle) == std::string::npos) {
    IoResult got = p.Read(buffer);
    out.append(buffer.data(), got.count);
    if (got.err && got.count == 0) return out.find(needle) != std::string::npos;
  }
  return true;
}

std::string ReadToEnd(Process& p, std::string out = {}) {
  ReadUntil(p, out, std::string_view("\0\0never\0\0", 9));
  return out;
}

// The relay's process for the connection accepted last, on this machine: it
// ends when that connection does.
int LastConnectionProcess() {
  std::ifstream in(std::string(WL_SERVER_STATE) + "/accepted");
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last.empty() ? -1 : std::stoi(last);
}

// A descriptor that becomes readable when the process ends.
int WatchProcess(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
bool Ended(int pidfd, int wait_ms) {
  pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, wait_ms) == 1;
}

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

class TerminalServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Server::Reset();
    Server::Shim(true);
    Server::MustExec("docker run -d --name wintrope-launcher-remote " + Server::Image("healthy") + " >/dev/null");
  }
  static void TearDownTestSuite() {
    Server::Exec("docker rm -f wintrope-launcher-remote >/dev/null; rm -rf /run/sudo/ts/" +
                 std::string(test::kServerSudoUser));
  }

  void SetUp() override {
    dir_.Write("remote-host-trust.json", Server::TrustFileText());
    base::Result<std::unique_ptr<Manager>> m = Manager::New(Options{
        .trust_path = dir_.Join("remote-host-trust.json"),
        .auth_path = dir_.Join("state/server_auth.json"),
        .logger = [this](std::string_view line) { log_ += std::string(line) + "\n"; },
        .launcher_version = "1.4.0",
        .key_directory = dir_.Join("ssh"),
    });
    ASSERT_TRUE(m) << m.error().Text();
    m_ = std::move(*m);
  }

  std::string Save(Request r, bool installed) {
    r.dedicated = true;
    base::Result<std::string> id = m_->Register("", r);
    EXPECT_TRUE(id) << id.error().Text();
    if (id && installed) {
      EXPECT_FALSE(ManagerTestAccess::UpdateSetup(*m_, *id, [](SetupStatus& s) { s.installed = true; }));
    }
    return id.value_or("");
  }
  static Request Sudo(std::string password) {
    Request r = Server::RequestFor(test::kServerSudoUser);
    r.sudo_password = std::move(password);
    return r;
  }

  wl::test::TempDir dir_;
  std::string log_;
  std::unique_ptr<Manager> m_;
};

TEST_F(TerminalServerTest, TheServersLoginShellAtItsSizeAndAfterAResize) {
  // Never set up: the server terminal opens, the container terminal does not.
  const std::string id = Save(Server::RequestFor(test::kServerNopwUser), false);
  base::Context bg = base::Context::Background();
  base::Result<std::unique_ptr<Process>> refused = m_->Terminal(bg, id, 100, 30);
  ASSERT_FALSE(refused);
  EXPECT_EQ(wl::test::FormMessage(refused.error()), "Set up Wintrope on your server before opening its Terminal.");

  base::Result<std::unique_ptr<Process>> shell = m_->HostTerminal(bg, id, 100, 30);
  ASSERT_TRUE(shell) << shell.error().Text();
  Process& p = **shell;
  ASSERT_FALSE(p.Write("stty size; echo user=$(id -un); read go; stty size; exit\n").err);
  std::string out;
  ASSERT_TRUE(ReadUntil(p, out, "30 100\r\n")) << out;
  ASSERT_FALSE(p.Resize(120, 40));
  ASSERT_FALSE(p.Write("\n").err);
  out = ReadToEnd(p, out);
  EXPECT_THAT(out, HasSubstr("40 120\r\n"));
  EXPECT_THAT(out, HasSubstr("user=wts-nopw\r\n"));
  EXPECT_FALSE(p.Close());
}

TEST_F(TerminalServerTest, TheContainerShellAsRootAndThroughSudo) {
  // As root: the docker command at once, with echo on.
  {
    const std::string id = Save(Server::RequestFor(test::kServerRoot), true);
    base::Result<std::unique_ptr<Process>> shell = m_->Terminal(base::Context::Background(), id, 80, 24);
    ASSERT_TRUE(shell) << shell.error().Text();
    std::string out;
    ASSERT_TRUE(ReadUntil(**shell, out, kRenderedPrompt)) << out;
    ASSERT_FALSE((*shell)->Write("echo uid=$(id -u) dir=$PWD; echo \"<$PROMPT_COMMAND>\"; exit\n").err);
    out = ReadToEnd(**shell, out);
    EXPECT_THAT(out, HasSubstr("uid=1000 dir=/home/wintrope\r\n"));
    // The single quotes of the prompt arrive as they were.
    EXPECT_THAT(out, HasSubstr("<" + std::string(kPromptValue) + ">\r\n"));
    EXPECT_THAT(out, Not(HasSubstr(kHandOffMarker)));
  }
  // Through sudo: the password never shows.
  {
    const std::string password = Server::Password(test::kServerSudoUser);
    const std::string id = Save(Sudo(password), true);
    base::Result<std::unique_ptr<Process>> shell = m_->Terminal(base::Context::Background(), id, 80, 24);
    ASSERT_TRUE(shell) << shell.error().Text();
    std::string out;
    ASSERT_TRUE(ReadUntil(**shell, out, kRenderedPrompt)) << out;
    ASSERT_FALSE((*shell)->Write("echo uid=$(id -u); echo \"<$PROMPT_COMMAND>\"; exit\n").err);
    out = ReadToEnd(**shell, out);
    EXPECT_THAT(out, HasSubstr("uid=1000\r\n"));
    EXPECT_THAT(out, HasSubstr("<" + std::string(kPromptValue) + ">\r\n"));
    EXPECT_THAT(out, Not(HasSubstr(password)));
    EXPECT_THAT(out, Not(HasSubstr(kHandOffMarker)));
    EXPECT_THAT(out, Not(HasSubstr(kRefused)));
    EXPECT_THAT(log_, Not(HasSubstr(password)));
  }
  // On the browser tunnel's connection: no dial of its own, and closing it
  // leaves the tunnel's connection to the next terminal.
  {
    const std::string id = Save(Server::RequestFor(test::kServerRoot), true);
    ASSERT_FALSE(ManagerTestAccess::UpdateSetup(*m_, id, [](SetupStatus& s) { s.state = kStateReady; }));
    base::Context bg = base::Context::Background();
    ASSERT_FALSE(m_->Connect(bg, id));
    const int dialled = Server::Accepted();
    for (int i = 0; i < 2; ++i) {
      base::Result<std::unique_ptr<Process>> shell = m_->Terminal(bg, id, 80, 24);
      ASSERT_TRUE(shell) << shell.error().Text();
      std::string out;
      ASSERT_TRUE(ReadUntil(**shell, out, kRenderedPrompt)) << out;
      EXPECT_FALSE((*shell)->Close());
    }
    EXPECT_EQ(Server::Accepted(), dialled);
    m_->Disconnect(id);
  }
  // A wrong sudo password: refused in the terminal, which then ends.
  {
    const std::string id = Save(Sudo("not-the-password"), true);
    base::Result<std::unique_ptr<Process>> shell = m_->Terminal(base::Context::Background(), id, 80, 24);
    ASSERT_TRUE(shell) << shell.error().Text();
    const std::string out = ReadToEnd(**shell);
    EXPECT_THAT(out, HasSubstr(std::string(kRefused) + "\r\n"));
    EXPECT_THAT(out, Not(HasSubstr("not-the-password")));
    EXPECT_THAT(out, Not(HasSubstr(kHandOffMarker)));
  }
}

// What runs in Wintrope's container, one command line a line.
std::string ContainerProcesses() { return Server::Exec("docker top wintrope-launcher-remote -eo pid,args").output; }

// Waits until the container runs a process whose command line holds text.
bool AwaitProcess(std::string_view text) {
  for (int i = 0; i < 50; ++i) {
    if (ContainerProcesses().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ADD_FAILURE() << "no " << text << " in:\n" << ContainerProcesses();
  return false;
}

// docker exec starts the shell under the engine: without an end of its
// own, the shell and what it started would outlive the terminal.
TEST_F(TerminalServerTest, AContainerTerminalLeavesNothingRunningInTheContainer) {
  // A shell of a launcher that was killed (marked, but never ended), and a
  // process of the container's own: the last terminal's end takes the first
  // and leaves the second.
  Server::MustExec("docker exec -d --user 1000:1000 --env WINTROPE_TERMINAL_ID=LOSTLAUNCHERTERMINAL wintrope-launcher-remote sleep 1005");
  Server::MustExec("docker exec -d --user 1000:1000 wintrope-launcher-remote sleep 1006");
  ASSERT_TRUE(AwaitProcess("sleep 1005"));
  struct Case {
    const char* name;
    Request request;
    bool tunnel;
  };
  const Case cases[] = {
      {"root on a connection of its own", Server::RequestFor(test::kServerRoot), false},
      {"a sudo user", Sudo(Server::Password(test::kServerSudoUser)), false},
      {"root on the tunnel's connection", Server::RequestFor(test::kServerRoot), true},
  };
  base::Context bg = base::Context::Background();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = Save(c.request, true);
    if (c.tunnel) {
      ASSERT_FALSE(ManagerTestAccess::UpdateSetup(*m_, id, [](SetupStatus& s) { s.state = kStateReady; }));
      ASSERT_FALSE(m_->Connect(bg, id));
    }
    const int dialled = Server::Accepted();
    base::Result<std::unique_ptr<Process>> shell = m_->Terminal(bg, id, 80, 24);
    ASSERT_TRUE(shell) << shell.error().Text();
    std::string out;
    ASSERT_TRUE(ReadUntil(**shell, out, kRenderedPrompt)) << out;
    ASSERT_FALSE((*shell)->Write("sleep 1003\n").err);
    ASSERT_TRUE(AwaitProcess("sleep 1003"));
    EXPECT_FALSE((*shell)->Close());
    const std::string left = ContainerProcesses();
    EXPECT_THAT(left, Not(HasSubstr("sleep 1003")));
    EXPECT_THAT(left, Not(HasSubstr("/bin/bash -il")));
    EXPECT_THAT(left, Not(HasSubstr("sleep 1005")));
    EXPECT_THAT(left, HasSubstr("sleep 1006"));
    if (c.tunnel) {
      EXPECT_EQ(Server::Accepted(), dialled);
      m_->Disconnect(id);
    }
  }
  EXPECT_THAT(log_, Not(HasSubstr("could not end")));
}

TEST_F(TerminalServerTest, AFloodIsReadInBoundedMemoryAndClosingEndsTheConnection) {
  const std::string id = Save(Server::RequestFor(test::kServerRoot), false);
  base::Result<std::unique_ptr<Process>> shell = m_->HostTerminal(base::Context::Background(), id, 80, 24);
  ASSERT_TRUE(shell) << shell.error().Text();
  const int pidfd = WatchProcess(LastConnectionProcess());
  ASSERT_GE(pidfd, 0);
  ASSERT_FALSE((*shell)->Write("exec yes flood-line-of-the-server-terminal\n").err);

  // The reader keeps up: what it read does not stay anywhere.
  constexpr size_t kWarm = 4u << 20, kTotal = 36u << 20;
  size_t read = 0;
  long resident = 0;
  std::array<char, 32768> buffer;
  while (read < kTotal) {
    IoResult got = (*shell)->Read(buffer);
    ASSERT_FALSE(got.err && got.count == 0) << "the flood ended after " << read << " bytes";
    if (read < kWarm && read + got.count >= kWarm) resident = ResidentKiB();
    read += got.count;
  }
  EXPECT_LT(ResidentKiB() - resident, 16 * 1024) << "KiB grown while reading " << (kTotal - kWarm) << " bytes";

  // Closed while the server still writes and a reader waits: the reader
  // wakes, and the private connection ends.
  EXPECT_FALSE(Ended(pidfd, 0));
  std::thread reader([&] {
    for (;;) {
      IoResult got = (*shell)->Read(buffer);
      if (got.err && got.count == 0) return;
    }
  });
  EXPECT_FALSE((*shell)->Close());
  reader.join();
  // The launcher's socket goes with the last holder of the connection (the
  // shell), as the registry drops an ended terminal.
  shell->reset();
  EXPECT_TRUE(Ended(pidfd, -1));
  ::close(pidfd);
}

}  // namespace
}  // namespace wl::remotedeployment
