// The browser tunnel of a connected server on the server test host: its
// channels reach the test service on the server's own 127.0.0.1:8787
// through the relay and a real sshd, so that nothing passes by a local
// dial. Each test connects a manager of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/remotedeployment/manager_test_access_for_test.h"
#include "launcher/remotedeployment/root_runner.h"
#include "launcher/remotedeployment/setup_job.h"
#include "launcher/remotedeployment/server_fixture.h"
#include "launcher/remotedeployment/tunnel_test_tools.h"
#include "testing/support/temp_dir.h"

namespace wl::remotedeployment {
namespace {

using test::Server;
using ::testing::HasSubstr;

// A manager that trusts the server's host key and holds it as a ready
// server, connected.
class Bed {
 public:
  // port: where the server is reached (the relay, or a link in front of it).
  explicit Bed(std::chrono::milliseconds keep_alive = {}, const std::string& port = Server::Port()) {
    const std::string endpoint = "127.0.0.1:" + port;
    dir_.Write("trust.json", base::OrderedJson{{endpoint, Server::HostKey("ed25519").KeyLine()}}.dump());
    base::Result<std::unique_ptr<Manager>> m = Manager::New(Options{
        .trust_path = dir_.Join("trust.json"),
        .auth_path = dir_.Join("state/server_auth.json"),
        .logger =
            [this](std::string_view line) {
              std::lock_guard lock(mu_);
              log_.emplace_back(line);
              cv_.notify_all();
            },
        .launcher_version = "1.4.0",
        .key_directory = dir_.Join("ssh"),
        .keep_alive = keep_alive,
        .keep_alive_reply = keep_alive,
    });
    EXPECT_TRUE(m) << m.error().Text();
    m_ = std::move(*m);
    Request r = Server::RequestFor(test::kServerRoot);
    r.port = port;
    r.dedicated = true;
    request_ = r;
    base::Result<std::string> id = m_->Register("", r);
    EXPECT_TRUE(id) << id.error().Text();
    id_ = id.value_or("");
    EXPECT_FALSE(ManagerTestAccess::UpdateSetup(*m_, id_, [](SetupStatus& s) {
      s.state = "ready";
      s.installed = true;
    }));
    base::Error err = m_->Connect(base::Context::Background(), id_);
    EXPECT_FALSE(err) << err.Text();
    base::Result<std::string> url = m_->BrowserURL(base::Context::Background(), id_);
    EXPECT_TRUE(url) << url.error().Text();
    address_ = url ? url->substr(std::string_view("http://").size()) : "";
    TakeLog();
  }

  Manager& m() { return *m_; }
  const Request& request() const { return request_; }
  const std::string& id() const { return id_; }
  const std::string& address() const { return address_; }
  std::vector<std::string> TakeLog() {
    std::lock_guard lock(mu_);
    return std::exchange(log_, {});
  }
  // Waits until a line holding text was logged.
  void AwaitLine(std::string_view text) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      for (const std::string& line : log_) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::string Line(std::string_view text) const {
    return "launcher: remote deployment=\"" + id_ + "\" tunnel " + std::string(text);
  }

 private:
  wl::test::TempDir dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
  std::string id_, address_;
  Request request_;
  std::unique_ptr<Manager> m_;  // first to go
};

class TunnelServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Server::Reset();
    Server::StartTunnelService();
  }
  static void TearDownTestSuite() { Server::Reset(); }
};

TEST_F(TunnelServer, BulkBothWaysAndAHalfClose) {
  Bed bed;
  EXPECT_TRUE(test::Down(bed.address(), 64 << 20));
  EXPECT_TRUE(test::Up(bed.address(), 64 << 20));
  // The browser ends its writing after the request; the answer still comes.
  EXPECT_TRUE(test::Down(bed.address(), 8 << 20, true));
  EXPECT_EQ(bed.TakeLog(), std::vector<std::string>{});
}

TEST_F(TunnelServer, ManyBrowsersAtOnceWhileOneNeverReads) {
  Bed bed;
  base::Fd stalled = test::Browse(bed.address());
  ASSERT_TRUE(stalled.IsOpen());
  ASSERT_EQ(send(stalled.Get(), "down 16777216\n", 14, 0), 14);
  const size_t sizes[] = {0, 1, 4096, 65537, 250000, 1 << 20, 3 << 20};
  std::vector<std::future<::testing::AssertionResult>> browsers;
  for (int i = 0; i < 200; ++i) {
    const size_t n = sizes[i % std::size(sizes)];
    browsers.push_back(std::async(std::launch::async, [&bed, n, i] {
      return i % 4 == 0 ? test::Up(bed.address(), n) : test::Down(bed.address(), n);
    }));
  }
  for (auto& b : browsers) EXPECT_TRUE(b.get());
  // The others are done while the stalled answer is unread; it is whole.
  EXPECT_TRUE(test::CheckDown(stalled.Get(), 16 << 20));
}

TEST_F(TunnelServer, NothingListeningClosesOnlyThatBrowser) {
  Bed bed;
  const int accepted = Server::Accepted();
  Server::StopTunnelService();
  base::Fd browser = test::Browse(bed.address());
  ASSERT_TRUE(browser.IsOpen());
  std::string got;
  test::ReadToEnd(browser.Get(), &got);
  EXPECT_EQ(got, "");
  EXPECT_EQ(bed.TakeLog(), std::vector<std::string>{});
  Server::StartTunnelService();
  // The same connection serves again: the relay took no new one.
  EXPECT_TRUE(test::Down(bed.address(), 1000));
  EXPECT_EQ(Server::Accepted(), accepted);
  EXPECT_TRUE(bed.m().SetupStatus(bed.id()).connected);
}

TEST_F(TunnelServer, AStoppedServerIsDroppedAndReachedAgainAtTheSameAddress) {
  Bed bed(std::chrono::milliseconds(200));
  ASSERT_TRUE(test::Down(bed.address(), 1000));
  const int accepted = Server::Accepted();
  Server::Pause();
  bed.AwaitLine("tunnel connection stopped answering");
  Server::Resume();
  EXPECT_TRUE(test::Down(bed.address(), 1 << 20));
  EXPECT_EQ(Server::Accepted(), accepted + 1);
  EXPECT_EQ(bed.TakeLog(),
            (std::vector<std::string>{bed.Line("connection stopped answering"), bed.Line("reached the server again")}));
  base::Result<std::string> url = bed.m().BrowserURL(base::Context::Background(), bed.id());
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "http://" + bed.address());
}

// Reads a terminal until its output holds needle; false when it ended.
bool ReadUntil(terminalsession::Process& p, std::string_view needle) {
  std::string out;
  std::array<char, 4096> buffer;
  while (out.find(needle) == std::string::npos) {
    terminalsession::IoResult got = p.Read(buffer);
    out.append(buffer.data(), got.count);
    if (got.err && got.count == 0) return false;
  }
  return true;
}

// Every borrower of the tunnel's connection, for real, while four
// downloads fill a slow link: none of them cuts a download, each gets its
// work done, and none waits behind the downloads' data.
TEST_F(TunnelServer, BorrowersOnAFullSlowLinkCutNoDownload) {
  Server::Shim(true);
  Server::MustExec("docker run -d --name wintrope-launcher-remote " + Server::Image("healthy") + " >/dev/null");
  test::SlowLink link(300 * 1000, Server::Port());
  Bed bed({}, link.port());
  base::Context bg = base::Context::Background();
  std::shared_ptr<Connection> tunnels = ManagerTestAccess::OpenConnection(bed.m(), bed.id());
  ASSERT_NE(tunnels, nullptr) << "an idle connection is lent";
  tunnels.reset();

  constexpr size_t kDownload = 8 << 20;
  std::vector<std::future<::testing::AssertionResult>> downloads;
  for (int i = 0; i < 4; ++i) {
    downloads.push_back(std::async(std::launch::async, [&] { return test::Down(bed.address(), kDownload); }));
  }
  // More than a second of data waits in the link ahead of any answer.
  ASSERT_TRUE(link.AwaitQueued(1 << 20));

  // A removal's probe and a setup's status read, on what the manager lends
  // (or, the link being full, on a connection of the borrower's own).
  {
    std::shared_ptr<Connection> lent = ManagerTestAccess::OpenConnection(bed.m(), bed.id());
    std::unique_ptr<Connection> own;
    if (!lent) {
      base::Result<std::unique_ptr<Connection>> dialed =
          ManagerTestAccess::TrustedConnection(bed.m(), bg, bed.id(), bed.request());
      ASSERT_TRUE(dialed) << dialed.error().Text();
      own = std::move(*dialed);
    }
    Connection& borrowed = lent ? *lent : *own;
    base::Result<RootRunner> root = RootRun(bg, borrowed, "");
    ASSERT_TRUE(root) << root.error().Text();
    base::Result<std::string> mark = RecordedLauncher(*root);
    EXPECT_TRUE(mark) << mark.error().Text();
    const SetupJob job = NewSetupJob(bed.id(), "1", false, "1.4.0", "", {});
    base::Result<JobStatus> status = job.Status(*root);
    EXPECT_TRUE(status) << status.error().Text();
    if (own) (void)own->Close();
  }
  // Both terminals open and answer.
  {
    base::Result<std::unique_ptr<terminalsession::Process>> shell = bed.m().Terminal(bg, bed.id(), 80, 24);
    ASSERT_TRUE(shell) << shell.error().Text();
    ASSERT_FALSE((*shell)->Write("echo container-$((40 + 2))\n").err);
    EXPECT_TRUE(ReadUntil(**shell, "container-42"));
    EXPECT_FALSE((*shell)->Close());
  }
  {
    base::Result<std::unique_ptr<terminalsession::Process>> shell = bed.m().HostTerminal(bg, bed.id(), 80, 24);
    ASSERT_TRUE(shell) << shell.error().Text();
    ASSERT_FALSE((*shell)->Write("echo host-$((40 + 2))\n").err);
    EXPECT_TRUE(ReadUntil(**shell, "host-42"));
    EXPECT_FALSE((*shell)->Close());
  }
  link.Unslow();
  for (auto& d : downloads) EXPECT_TRUE(d.get());
  EXPECT_TRUE(bed.m().SetupStatus(bed.id()).connected);
  // Nothing was dropped or reconnected.
  for (const std::string& line : bed.TakeLog()) EXPECT_THAT(line, ::testing::Not(HasSubstr(" tunnel "))) << line;
  Server::Exec("docker rm -f wintrope-launcher-remote >/dev/null");
}

TEST_F(TunnelServer, AChangedHostKeyIsRefusedBeforeSigningIn) {
  Bed bed(std::chrono::milliseconds(200));
  ASSERT_TRUE(test::Down(bed.address(), 1000));
  Server::ChangeHostKey();
  Server::Pause();
  bed.AwaitLine("tunnel connection stopped answering");
  Server::Resume();
  const size_t log_from = Server::SshdLog().size();
  const int accepted = Server::Accepted();
  base::Fd browser = test::Browse(bed.address());
  ASSERT_TRUE(browser.IsOpen());
  std::string got;
  test::ReadToEnd(browser.Get(), &got);
  EXPECT_EQ(got, "");
  EXPECT_EQ(Server::Accepted(), accepted + 1);
  std::optional<ChangedKey> changed = bed.m().Changed(bed.id());
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->key, Server::HostKey("ed25519"));
  std::vector<std::string> log = bed.TakeLog();
  EXPECT_THAT(log, ::testing::Contains(HasSubstr("tunnel connection stopped answering")));
  // One run of failures: the drop began it, so the refusal adds no line.
  EXPECT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
  // No credential went out to the stranger.
  EXPECT_THAT(Server::SshdLog().substr(log_from), ::testing::Not(HasSubstr("Accepted ")));
  Server::RestoreHostKey();
}

}  // namespace
}  // namespace wl::remotedeployment
