// The browser tunnel over a real SSH connection to the loopback sshd, its
// channels reaching a service on this machine through the target seam.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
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

// A tunnel whose first connection is first (by default, one dialled).
std::shared_ptr<SshTunnel> Open(const std::string& target, Journal& journal, TunnelOptions options = {},
                                std::unique_ptr<Connection> first = nullptr) {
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
  if (!first) first = MustDial();
  std::shared_ptr<SshTunnel> tunnel = SshTunnel::New(std::move(*listener), std::move(first), std::move(options));
  tunnel->Serve();
  return tunnel;
}

using test::SlowLink;

std::unique_ptr<Connection> DialThrough(const SlowLink& link) {
  Request r = Sshd::RequestFor(test::kNoPasswordSudoUser);
  r.port = link.port();
  base::Result<std::unique_ptr<SshConnection>> c = DialSsh(base::Context::Background(), r, test::AcceptAny(), std::nullopt);
  EXPECT_TRUE(c) << c.error().Text();
  if (!c) return nullptr;
  return std::move(*c);
}

// A browser connection that asked for n bytes and read the first of them:
// its answer is under way.
base::Fd Downloading(std::string_view address, size_t n) {
  base::Fd fd = test::Browse(address);
  EXPECT_TRUE(fd.IsOpen());
  EXPECT_EQ(base::SendAll(fd.Get(), fmt::format("down {}\n", n)), 0);
  char first[1];
  EXPECT_EQ(recv(fd.Get(), first, 1, MSG_WAITALL), 1);
  return fd;
}

// Reading times out after a long while instead of waiting for ever.
void Bound(int fd) {
  timeval limit{.tv_sec = 30, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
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

// A terminal, a setup or a removal borrows the connection only when it
// answers a keep-alive within 5 s (the manager's OpenConnection: Answers,
// then Drop without an answer). On a full link that answer queues behind
// the downloads' data, which arrives all the while: the connection is kept,
// but not lent. A command that runs on it anyway (lent before the link
// filled) ends its own channel at its limit, not the downloads.
TEST(SshTunnel, ABorrowOnAFullSlowLinkCutsNoDownload) {
  test::LocalService service;
  Journal journal;
  SlowLink link(400 * 1000, Sshd::Port());
  TunnelOptions options;
  options.connect = [&](const base::Context&) -> base::Result<std::unique_ptr<Connection>> {
    ++journal.dials;
    return DialThrough(link);
  };
  std::shared_ptr<SshTunnel> tunnel = Open(service.address(), journal, options, DialThrough(link));
  constexpr size_t kDownload = 1 << 20;
  std::vector<std::future<::testing::AssertionResult>> downloads;
  for (int i = 0; i < 4; ++i) {
    downloads.push_back(std::async(std::launch::async, [&] { return test::Down(tunnel->Address(), kDownload); }));
  }
  // Seconds of data wait in the link ahead of anything the server answers.
  ASSERT_TRUE(link.AwaitQueued(2500 * 1000));
  std::shared_ptr<Connection> lent = tunnel->Current();
  ASSERT_NE(lent, nullptr);
  bool replied = true;
  const bool answered = Answers(lent, std::chrono::seconds(5), &replied);
  if (!answered) tunnel->Drop(lent.get());
  EXPECT_TRUE(answered);
  EXPECT_FALSE(replied) << "the answer came before the queued data";
  {
    base::ScopedContext limit = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
    base::Result<std::string> probe = lent->Run(limit.ctx(), "true", "");
    ASSERT_FALSE(probe);
    EXPECT_TRUE(base::Is(probe.error(), base::DeadlineExceeded())) << probe.error().Text();
  }
  for (auto& d : downloads) EXPECT_TRUE(d.get());
  // Once the link is quiet, the answer itself comes, and commands run again.
  EXPECT_TRUE(Answers(lent, std::chrono::seconds(5), &replied));
  EXPECT_TRUE(replied);
  base::Result<std::string> after = lent->Run(base::Context::Background(), "echo on", "");
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(*after, "on\n");
  EXPECT_EQ(tunnel->Current(), lent);
  EXPECT_TRUE(journal.Lines().empty()) << ::testing::PrintToString(journal.Lines());
  EXPECT_EQ(journal.dials, 0);
  tunnel->Close();
}

// An answer cut short has no declared length here: a clean end would pass
// for the whole of it.
TEST(SshTunnel, ABrowserWhoseServerSideFailedIsReset) {
  test::LocalService service;
  Journal journal;
  std::shared_ptr<SshTunnel> tunnel = Open(service.address(), journal);
  constexpr size_t kMore = 64 << 20;  // more than the channel and sockets hold
  base::Fd dropped = Downloading(tunnel->Address(), kMore);
  tunnel->Drop(tunnel->Current().get());
  std::string got;
  EXPECT_FALSE(test::ReadToEnd(dropped.Get(), &got));
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_LT(got.size(), kMore);

  // A browser that reads nothing while the tunnel closes is reset too.
  base::Fd stalled = Downloading(tunnel->Address(), kMore);
  tunnel->Close();
  got.clear();
  EXPECT_FALSE(test::ReadToEnd(stalled.Get(), &got));
  EXPECT_EQ(errno, ECONNRESET);
  EXPECT_LT(got.size(), kMore);
}

// The end of a browser's stream means the server's end of it; a connection
// that dies under a download must never look like that.
TEST(SshTunnel, ADeadConnectionResetsEveryBrowser) {
  struct Case {
    const char* name;
    std::function<void(SlowLink&)> end;
  };
  const Case cases[] = {
      {"the server's processes killed", [](SlowLink&) { Sshd::Control("drop"); }},
      {"both TCP sides reset", [](SlowLink& link) { link.ResetBoth(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LocalService service;
    Journal journal;
    SlowLink link(0, Sshd::Port());
    TunnelOptions options;
    options.connect = [&](const base::Context&) -> base::Result<std::unique_ptr<Connection>> {
      ++journal.dials;
      return DialThrough(link);
    };
    std::shared_ptr<SshTunnel> tunnel = Open(service.address(), journal, options, DialThrough(link));
    constexpr size_t kMore = 64 << 20;  // more than the channels and sockets hold
    std::vector<base::Fd> browsers;
    for (int i = 0; i < 4; ++i) {
      browsers.push_back(Downloading(tunnel->Address(), kMore));
      Bound(browsers.back().Get());
    }
    c.end(link);
    for (const base::Fd& browser : browsers) {
      std::string got;
      EXPECT_FALSE(test::ReadToEnd(browser.Get(), &got)) << got.size() << " bytes, then a clean end";
      EXPECT_EQ(errno, ECONNRESET) << strerror(errno);
      EXPECT_LT(got.size(), kMore);
    }
    tunnel->Close();
  }
}

TEST(SshTunnel, AcceptingOutlastsRunningOutOfDescriptors) {
  test::LocalService service;
  Journal journal;
  std::shared_ptr<SshTunnel> tunnel = Open(service.address(), journal);
  const std::string address = tunnel->Address();
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  base::Fd waiting;
  {
    // The process runs out of descriptors but for one, which the browser's
    // socket takes: the tunnel's accept then fails.
    rlimit low = before;
    low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 512);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<base::Fd> filler;
    for (;;) {
      base::Fd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (!fd.IsOpen()) break;
      filler.push_back(std::move(fd));
    }
    ASSERT_EQ(errno, EMFILE);
    filler.pop_back();
    waiting = test::Browse(address);
    ASSERT_TRUE(waiting.IsOpen());
    for (int i = 0; i < 600 && journal.Lines().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Longer than a few of the tunnel's pauses: it keeps trying, quietly.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Descriptors come free one at a time: each lets one browser in, the
    // next one's accept fails again, and the run of failures goes on.
    for (int round = 0; round < 3; ++round) {
      // One for the tunnel's accept, one for the service's, one for the
      // next browser's socket.
      for (int i = 0; i < 3; ++i) {
        ASSERT_FALSE(filler.empty());
        filler.pop_back();
      }
      Bound(waiting.Get());
      ASSERT_EQ(base::SendAll(waiting.Get(), "down 1000\n"), 0);
      EXPECT_TRUE(test::CheckDown(waiting.Get(), 1000)) << "round " << round;
      // Its socket stays the tunnel's until it is closed; the next browser
      // takes the last free descriptor, and its accept fails. The server
      // side of the transfer just made lets its descriptors go a moment
      // after the last byte.
      base::Fd next;
      for (int i = 0; i < 250 && !next.IsOpen(); ++i) {
        next = test::Browse(address);
        if (!next.IsOpen()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_TRUE(next.IsOpen()) << "round " << round;
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      waiting = std::move(next);
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  }
  EXPECT_EQ(journal.Lines(),
            (std::vector<std::string>{"could not accept a browser connection (Too many open files); trying again"}));
  // The browser that waited meanwhile is served, and those after it.
  Bound(waiting.Get());
  ASSERT_EQ(base::SendAll(waiting.Get(), "down 1000\n"), 0);
  EXPECT_TRUE(test::CheckDown(waiting.Get(), 1000));
  for (int i = 0; i < 3; ++i) {
    base::Fd later = test::Browse(address);
    ASSERT_TRUE(later.IsOpen());
    Bound(later.Get());
    ASSERT_EQ(base::SendAll(later.Get(), "down 1000\n"), 0);
    EXPECT_TRUE(test::CheckDown(later.Get(), 1000));
  }
  EXPECT_EQ(journal.Lines().size(), 1u);
  tunnel->Close();
}

// A first connection whose channels open only when the test lets them, and
// then fail as a lost transport does.
class HeldChannels final : public Connection, public ForwardingConnection {
 public:
  base::Error Close() override { return {}; }
  base::Result<std::string> Run(const base::Context&, std::string_view, std::string_view) override {
    return base::Fail("no commands here");
  }
  base::Result<std::string> RunLasting(const base::Context&, std::string_view, std::string_view) override {
    return base::Fail("no commands here");
  }
  base::Result<std::unique_ptr<Stream>> DialContext(const base::Context&, std::string_view,
                                                    std::string_view) override {
    entered_.set_value();
    released_.wait();
    return base::Fail("ssh: connection lost: Socket error: disconnected");
  }
  void AwaitChannel() { entered_.get_future().wait(); }
  void Release() { release_.set_value(); }

 private:
  std::promise<void> entered_, release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST(SshTunnel, AChannelFailingOnAReplacedConnectionLeavesTheNewOne) {
  test::LocalService service;
  Journal journal;
  auto held = std::make_unique<HeldChannels>();
  HeldChannels* first = held.get();
  std::shared_ptr<SshTunnel> tunnel = Open(service.address(), journal, {}, std::move(held));
  base::Fd early = test::Browse(tunnel->Address());
  ASSERT_TRUE(early.IsOpen());
  first->AwaitChannel();
  // The first connection is dropped while its channel opens, and the next
  // browser's dial replaces it.
  tunnel->Drop(first);
  EXPECT_TRUE(test::Down(tunnel->Address(), 1000));
  std::shared_ptr<Connection> second = tunnel->Current();
  ASSERT_NE(second, nullptr);
  first->Release();
  std::string got;
  test::ReadToEnd(early.Get(), &got);
  EXPECT_EQ(got, "");
  EXPECT_EQ(tunnel->Current(), second);
  EXPECT_TRUE(test::Down(tunnel->Address(), 1000));
  EXPECT_EQ(journal.dials, 1);
  EXPECT_EQ(journal.Lines(), (std::vector<std::string>{"connection stopped answering", "reached the server again"}));
  tunnel->Close();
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
