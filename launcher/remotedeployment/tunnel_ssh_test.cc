// The browser tunnel over a real SSH connection to the loopback sshd, its
// channels reaching a service on this machine through the target seam.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/remotedeployment/sshd_fixture.h"
#include "launcher/remotedeployment/tunnel.h"
#include "launcher/remotedeployment/tunnel_test_tools.h"

namespace wl::remotedeployment {
namespace {

using test::Sshd;

std::unique_ptr<Connection> MustDial() {
  base::Result<std::unique_ptr<SshConnection>> c =
      DialSsh(base::Context::Background(), Sshd::RequestFor(test::kNoPasswordSudoUser), test::AcceptAny(), std::nullopt);
  EXPECT_TRUE(c) << c.error().Text();
  if (!c) return nullptr;
  return std::move(*c);
}

// The report lines of a tunnel and its dials, for the tests to read.
struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
  std::atomic<int> dials{0};

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
};

std::shared_ptr<SshTunnel> Open(const std::string& target, Journal& journal, TunnelOptions options = {}) {
  base::Result<base::Fd> listener = ListenLoopback();
  EXPECT_TRUE(listener) << listener.error().Text();
  options.target = target;
  options.report = [&journal](std::string_view line) {
    std::lock_guard lock(journal.mu);
    journal.lines.emplace_back(line);
  };
  if (!options.connect) {
    options.connect = [&journal](const base::Context&) -> base::Result<std::unique_ptr<Connection>> {
      ++journal.dials;
      return MustDial();
    };
  }
  std::shared_ptr<SshTunnel> tunnel = SshTunnel::New(std::move(*listener), MustDial(), std::move(options));
  tunnel->Serve();
  return tunnel;
}

TEST(SshTunnel, CarriesBulkBothWaysAndTheAnswerAfterAHalfClose) {
  test::LocalService service;
  Journal journal;
  std::shared_ptr<SshTunnel> tunnel = Open(service.address(), journal);
  EXPECT_TRUE(tunnel->Address().starts_with("127.0.0.1:")) << tunnel->Address();
  EXPECT_TRUE(test::Down(tunnel->Address(), 16 << 20));
  EXPECT_TRUE(test::Up(tunnel->Address(), 16 << 20));
  // The browser's end of writing reaches the server as EOF, not a close.
  EXPECT_TRUE(test::Down(tunnel->Address(), 4 << 20, true));
  EXPECT_TRUE(journal.Lines().empty());
  EXPECT_EQ(journal.dials, 0);
  tunnel->Close();
}

TEST(SshTunnel, ManyConnectionsAtOnceWhileOneNeverReads) {
  test::LocalService service;
  Journal journal;
  std::shared_ptr<SshTunnel> tunnel = Open(service.address(), journal);
  base::Fd stalled = test::Browse(tunnel->Address());
  ASSERT_TRUE(stalled.IsOpen());
  constexpr size_t kStalled = 16 << 20;
  ASSERT_EQ(send(stalled.Get(), "down 16777216\n", 14, 0), 14);

  const size_t sizes[] = {0, 1, 1000, 65535, 65536, 300000, 1 << 20};
  std::vector<std::future<::testing::AssertionResult>> browsers;
  for (int i = 0; i < 200; ++i) {
    const size_t n = sizes[i % std::size(sizes)];
    browsers.push_back(std::async(std::launch::async, [&, n, i] {
      return i % 3 == 0 ? test::Up(tunnel->Address(), n) : test::Down(tunnel->Address(), n);
    }));
  }
  for (auto& b : browsers) EXPECT_TRUE(b.get());
  // All done while the stalled answer is still unread; it arrives whole.
  EXPECT_TRUE(test::CheckDown(stalled.Get(), kStalled));
  tunnel->Close();
}

TEST(SshTunnel, RefusedChannelClosesOnlyThatBrowserAndKeepsTheConnection) {
  Journal journal;
  // Nothing listens on port 1 of the loopback.
  std::shared_ptr<SshTunnel> tunnel = Open("127.0.0.1:1", journal);
  std::shared_ptr<Connection> before = tunnel->Current();
  base::Fd browser = test::Browse(tunnel->Address());
  ASSERT_TRUE(browser.IsOpen());
  std::string got;
  test::ReadToEnd(browser.Get(), &got);
  EXPECT_EQ(got, "");
  EXPECT_EQ(tunnel->Current(), before);
  EXPECT_TRUE(journal.Lines().empty());
  EXPECT_EQ(journal.dials, 0);
  tunnel->Close();
}

TEST(SshTunnel, DroppedConnectionIsDialledAgainByTheNextBrowser) {
  test::LocalService service;
  Journal journal;
  std::shared_ptr<SshTunnel> tunnel = Open(service.address(), journal);
  const std::string address = tunnel->Address();
  std::shared_ptr<Connection> first = tunnel->Current();
  tunnel->Drop(first.get());
  tunnel->Drop(first.get());  // no longer current: nothing
  EXPECT_EQ(tunnel->Current(), nullptr);
  EXPECT_TRUE(test::Down(address, 1000));
  EXPECT_EQ(journal.dials, 1);
  std::shared_ptr<Connection> second = tunnel->Current();
  ASSERT_NE(second, nullptr);
  // A stale drop leaves the newer connection.
  tunnel->Drop(first.get());
  EXPECT_EQ(tunnel->Current(), second);
  EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"connection stopped answering", "reached the server again"}));
  EXPECT_EQ(tunnel->Address(), address);
  tunnel->Close();
}

TEST(SshTunnel, FailedReconnectionsAreReportedOnceAndPausedBetween) {
  test::LocalService service;
  Journal journal;
  std::atomic<bool> reachable{false};
  TunnelOptions options;
  options.reconnect_pause = std::chrono::hours(1);
  options.connect = [&](const base::Context&) -> base::Result<std::unique_ptr<Connection>> {
    ++journal.dials;
    if (!reachable) return base::Fail("dial tcp: connection refused");
    return MustDial();
  };
  std::shared_ptr<SshTunnel> tunnel = Open(service.address(), journal, options);
  tunnel->Drop(tunnel->Current().get());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(test::Down(tunnel->Address(), 10));
  // Only the first dialled; the others had the last error within the pause.
  EXPECT_EQ(journal.dials, 1);
  EXPECT_EQ(journal.Lines(), (std::vector<std::string>{
                                 "connection stopped answering",
                             }));
  tunnel->Close();

  // Without a pause each browser dials. A connection that fails under the
  // tunnel starts a run of failures, reported once, and its end.
  Journal again;
  options.reconnect_pause = std::chrono::milliseconds(0);
  options.connect = [&](const base::Context&) -> base::Result<std::unique_ptr<Connection>> {
    ++again.dials;
    if (!reachable) return base::Fail("dial tcp: connection refused");
    return MustDial();
  };
  tunnel = Open(service.address(), again, options);
  (void)tunnel->Current()->Close();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(test::Down(tunnel->Address(), 10));
  EXPECT_EQ(again.dials, 2);
  reachable = true;
  EXPECT_TRUE(test::Down(tunnel->Address(), 10));
  std::vector<std::string> lines = again.Lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("could not reach the server to open Wintrope: ")) << lines[0];
  EXPECT_EQ(lines[1], "reached the server again");
  tunnel->Close();
}

TEST(SshTunnel, CloseCutsAReconnectionAndRefusesThePort) {
  test::LocalService service;
  Journal journal;
  std::promise<void> dialling;
  TunnelOptions options;
  // A dial that hangs until its context ends.
  options.connect = [&](const base::Context& ctx) -> base::Result<std::unique_ptr<Connection>> {
    dialling.set_value();
    (void)ctx.SleepFor(std::chrono::hours(1));
    return base::Fail(ctx.Err());
  };
  std::shared_ptr<SshTunnel> tunnel = Open(service.address(), journal, options);
  const std::string address = tunnel->Address();
  base::Fd open_one = test::Browse(address);
  ASSERT_TRUE(open_one.IsOpen());
  ASSERT_EQ(send(open_one.Get(), "up\nabc", 6, 0), 6);
  tunnel->Drop(tunnel->Current().get());
  base::Fd waiting = test::Browse(address);
  ASSERT_TRUE(waiting.IsOpen());
  dialling.get_future().wait();
  tunnel->Close();
  tunnel->Close();  // twice is harmless
  std::string got;
  test::ReadToEnd(waiting.Get(), &got);
  EXPECT_EQ(got, "");
  got.clear();
  test::ReadToEnd(open_one.Get(), &got);  // closed by the tunnel, unanswered
  EXPECT_EQ(got, "");
  EXPECT_FALSE(test::Browse(address).IsOpen());
  EXPECT_EQ(tunnel->Current(), nullptr);
  // Only the drop: a dial cut by closing is no failure to reach the server.
  EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"connection stopped answering"}));
}

TEST(SshTunnel, AnswersTellAStoppedServerWithinTheLimit) {
  std::shared_ptr<Connection> c = MustDial();
  ASSERT_TRUE(c);
  EXPECT_TRUE(Answers(c, std::chrono::seconds(10)));
  Sshd::Control("pause");
  EXPECT_FALSE(Answers(c, std::chrono::milliseconds(300)));
  Sshd::Control("resume");
  // The keep-alive left waiting gets its answer late; a new one is answered.
  EXPECT_TRUE(Answers(c, std::chrono::seconds(10)));
  (void)c->Close();
  EXPECT_FALSE(Answers(c, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace wl::remotedeployment
