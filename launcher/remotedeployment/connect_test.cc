// Connecting and disconnecting over temporary folders with a fake dial: the
// guards of a connect in their order, the connection kept as the tunnel, a
// disconnect or a close during the dial, the browser address and what ends
// a tunnel. The fake connection offers forwarding, so the tunnel it becomes
// listens for real; its channels are refused (nothing to reach).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/remotedeployment/root_runner.h"
#include "launcher/remotedeployment/ssh_keys.h"
#include "launcher/remotedeployment/tunnel_test_tools.h"
#include "testing/support/field_errors.h"
#include "testing/support/temp_dir.h"

namespace wl::remotedeployment {

class ManagerTestAccess {
 public:
  static void MarkRemoving(Manager& m, std::string id) {
    std::lock_guard lock(m.mu_);
    m.removing_.insert(std::move(id));
  }
  static bool Connecting(Manager& m, std::string_view id) {
    std::lock_guard lock(m.mu_);
    return m.connecting_.contains(id);
  }
  static bool Working(Manager& m, std::string_view id) {
    std::lock_guard lock(m.mu_);
    return m.workers_.contains(id);
  }
  static std::shared_ptr<Connection> OpenConnection(Manager& m, std::string_view id) { return m.OpenConnection(id); }
  static base::Error UpdateSetup(Manager& m, std::string_view id, const std::function<void(SetupStatus&)>& change) {
    return m.UpdateSetup(id, change);
  }
};

namespace {

using Access = ManagerTestAccess;
using ::testing::HasSubstr;

constexpr std::string_view kAddress = "192.0.2.10";
constexpr std::string_view kUntrusted = "192.0.2.11";

const PublicKey& TrustedKey() {
  static const PublicKey key = [] {
    base::Result<KeyPair> pair = GenerateSshKey({});
    EXPECT_TRUE(pair) << pair.error().Text();
    return ParseKeyLine(pair ? pair->public_key : "").value_or(PublicKey{});
  }();
  return key;
}

Request Server(std::string_view address = kAddress) {
  return Request{.address = std::string(address), .port = "22", .user = "root", .method = "password",
                 .password = "ssh-pw-1", .dedicated = true};
}

// A root shell that answers the mark's reading, offers forwarding (every
// channel refused) and keep-alives that are answered unless held.
class FakeServer final : public Connection, public ForwardingConnection, public KeepAliver {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::string mark;
    bool hold_keep_alives = false;
    int closed = 0;
    std::vector<std::string> ran;
  };
  explicit FakeServer(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  base::Error Close() override {
    std::lock_guard lock(s_->mu);
    ++s_->closed;
    closed_ = true;
    s_->cv.notify_all();
    return {};
  }
  base::Result<std::string> Run(const base::Context&, std::string_view command, std::string_view) override {
    std::lock_guard lock(s_->mu);
    s_->ran.emplace_back(command);
    if (command == "id -u") return std::string("0\n");
    if (command == "sh -c " + ShellQuote(fmt::format("cat {} 2>/dev/null || true", kLauncherMarkPath))) {
      return s_->mark + "\n";
    }
    ADD_FAILURE() << "unexpected command: " << command;
    return base::Fail("unexpected command");
  }
  base::Result<std::string> RunLasting(const base::Context& ctx, std::string_view command,
                                       std::string_view in) override {
    return Run(ctx, command, in);
  }
  base::Result<std::unique_ptr<Stream>> DialContext(const base::Context&, std::string_view,
                                                    std::string_view) override {
    return base::Fail(base::WithText(ChannelRefused(), "channel refused"));
  }
  base::Error KeepAlive(bool* replied) override {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->hold_keep_alives || closed_; });
    if (replied != nullptr) *replied = !closed_;
    return closed_ ? base::New("closed") : base::Error();
  }

 private:
  std::shared_ptr<Shared> s_;
  bool closed_ = false;
};

// A connection without forwarding.
class PlainConnection final : public Connection {
 public:
  explicit PlainConnection(std::atomic<int>* closed) : closed_(closed) {}
  base::Error Close() override {
    ++*closed_;
    return {};
  }
  base::Result<std::string> Run(const base::Context&, std::string_view, std::string_view) override {
    return base::Fail("no shell here");
  }
  base::Result<std::string> RunLasting(const base::Context&, std::string_view, std::string_view) override {
    return base::Fail("no shell here");
  }

 private:
  std::atomic<int>* closed_;
};

// A manager over its own folders that trusts one key at kAddress. Its dials
// pass the host-key check and give what make gives; a dial may be held
// until its context ends.
class Bed {
 public:
  // real_endpoint: dials go out for real (DialSsh), and that endpoint is
  // trusted too.
  explicit Bed(std::string real_endpoint = "") : real_(!real_endpoint.empty()) {
    base::OrderedJson trust{{std::string(kAddress) + ":22", TrustedKey().KeyLine()}};
    if (real_) trust[real_endpoint] = TrustedKey().KeyLine();
    dir_.Write("config/remote-host-trust.json", trust.dump());
    Restart();
  }
  // The manager (again) over the same files: the secrets are gone.
  void Restart() {
    m_.reset();
    Options o{
        .trust_path = dir_.Join("config/remote-host-trust.json"),
        .auth_path = dir_.Join("state/server_auth.json"),
        .dial = [this](const base::Context& ctx, const Request& r, const HostKeyCallback& check,
                       const std::optional<PublicKey>&) -> base::Result<std::unique_ptr<Connection>> {
          {
            std::unique_lock lock(mu_);
            ++dials_;
            cv_.notify_all();
            if (hold_dials_) {
              ctx.Wait(lock, cv_, [] { return false; });
              return base::Fail(ctx.Err());
            }
          }
          if (base::Error err = check(r.address, Endpoint(r), TrustedKey())) return base::Fail(err);
          if (plain_) return std::unique_ptr<Connection>(std::make_unique<PlainConnection>(&plain_closed));
          return std::unique_ptr<Connection>(std::make_unique<FakeServer>(server));
        },
        .logger =
            [this](std::string_view line) {
              std::lock_guard lock(mu_);
              log_.emplace_back(line);
            },
        .launcher_version = "1.4.0",
        .key_directory = dir_.Join("ssh"),
        .keep_alive_reply = std::chrono::milliseconds(100),
    };
    if (real_) o.dial = nullptr;
    base::Result<std::unique_ptr<Manager>> m = Manager::New(std::move(o));
    EXPECT_TRUE(m) << m.error().Text();
    if (m) m_ = std::move(*m);
  }
  Manager& m() { return *m_; }

  std::string Save(Request r = Server()) {
    base::Result<std::string> id = m_->Register("", r);
    EXPECT_TRUE(id) << id.error().Text();
    return id.value_or("");
  }
  void Put(std::string_view id, SetupStatus record) {
    ASSERT_FALSE(Access::UpdateSetup(*m_, id, [&](SetupStatus& s) { s = record; }));
  }
  int dials() {
    std::lock_guard lock(mu_);
    return dials_;
  }
  void AwaitDials(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return dials_ >= n; });
  }
  void HoldDials() {
    std::lock_guard lock(mu_);
    hold_dials_ = true;
  }
  void Plain() { plain_ = true; }
  std::vector<std::string> TakeLog() {
    std::lock_guard lock(mu_);
    return std::exchange(log_, {});
  }
  // The tunnel's port of the server, from its browser address.
  std::string TunnelAddress(std::string_view id) {
    base::Result<std::string> url = m_->BrowserURL(base::Context::Background(), id);
    EXPECT_TRUE(url) << url.error().Text();
    return url ? url->substr(std::string_view("http://").size()) : std::string();
  }

  std::shared_ptr<FakeServer::Shared> server = std::make_shared<FakeServer::Shared>();
  std::atomic<int> plain_closed{0};

 private:
  wl::test::TempDir dir_;
  const bool real_;
  std::mutex mu_;
  std::condition_variable cv_;
  int dials_ = 0;
  bool hold_dials_ = false;
  bool plain_ = false;
  std::vector<std::string> log_;
  std::unique_ptr<Manager> m_;  // first to go
};

const base::Context kBackground = base::Context::Background();

TEST(ConnectTest, RefusalsBeforeAnyDial) {
  struct Case {
    std::string name;
    std::function<std::string(Bed&)> arrange;  // the id to connect
    std::string message;                        // the form-wide message
  };
  const std::vector<Case> cases = {
      {"unknown server", [](Bed&) { return std::string("nosuchserver"); },
       "Enter your server's connection details again."},
      {"removal under way",
       [](Bed& bed) {
         std::string id = bed.Save();
         bed.Put(id, SetupStatus{.state = "ready", .installed = true});
         Access::MarkRemoving(bed.m(), id);
         return id;
       },
       "Wintrope is being removed from this server."},
      {"identity never confirmed",
       [](Bed& bed) {
         std::string id = bed.Save(Server(kUntrusted));
         bed.Put(id, SetupStatus{.state = "ready", .installed = true});
         return id;
       },
       "Check your server under Change sign-in to confirm its identity at 192.0.2.11:22."},
  };
  std::vector<Case> all = cases;
  for (std::string state : {"", "idle", "creating", "removed", "failed"}) {
    all.push_back({"state " + state,
                   [state](Bed& bed) {
                     std::string id = bed.Save();
                     if (!state.empty()) bed.Put(id, SetupStatus{.state = state, .installed = false});
                     return id;
                   },
                   "Check your connection or retry setup from the server screen."});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    Bed bed;
    std::string id = c.arrange(bed);
    base::Error err = bed.m().Connect(kBackground, id);
    EXPECT_EQ(wl::test::FormMessage(err), c.message) << err.Text();
    EXPECT_EQ(bed.dials(), 0);
    EXPECT_FALSE(Access::Connecting(bed.m(), id));
  }
}

TEST(ConnectTest, SecretsAndRequestErrorsComeAsFieldErrors) {
  Bed bed;
  Request r = Server();
  std::string id = bed.Save(r);
  bed.Put(id, SetupStatus{.state = "ready", .installed = true});
  // A restart forgets the password: the sign-in is not ready.
  bed.Restart();
  base::Error err = bed.m().Connect(kBackground, id);
  EXPECT_THAT(wl::test::FieldMessages(err), HasSubstr("password|")) << err.Text();
  EXPECT_EQ(bed.dials(), 0);
}

TEST(ConnectTest, ReadyServerBecomesItsTunnelOnce) {
  for (const std::string state : {"ready", "failed"}) {
    SCOPED_TRACE(state);
    Bed bed;
    std::string id = bed.Save();
    bed.Put(id, SetupStatus{.state = state, .installed = true});
    // A newer launcher's mark does not stop the connect.
    bed.server->mark = "9.0.0";
    ASSERT_FALSE(bed.m().Connect(kBackground, id));
    EXPECT_EQ(bed.dials(), 1);
    EXPECT_EQ(bed.m().ManagedBy(id), "9.0.0");
    EXPECT_TRUE(bed.m().SetupStatus(id).connected);
    EXPECT_FALSE(Access::Connecting(bed.m(), id));
    const std::string address = bed.TunnelAddress(id);
    EXPECT_THAT(address, ::testing::MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
    // Already connected: success at once, no dial.
    ASSERT_FALSE(bed.m().Connect(kBackground, id));
    EXPECT_EQ(bed.dials(), 1);
    // A browser reaches the tunnel; the server refuses the channel, so only
    // that browser is closed, and nothing is logged.
    bed.TakeLog();
    base::Fd browser = test::Browse(address);
    ASSERT_TRUE(browser.IsOpen());
    std::string got;
    test::ReadToEnd(browser.Get(), &got);
    EXPECT_EQ(got, "");
    EXPECT_EQ(bed.TakeLog(), std::vector<std::string>{});
    EXPECT_EQ(bed.TunnelAddress(id), address);
  }
}

TEST(ConnectTest, UnderWayResumesTheWorker) {
  for (const std::string state : {"running", "reconnecting"}) {
    SCOPED_TRACE(state);
    Bed bed;
    bed.HoldDials();
    std::string id = bed.Save();
    bed.Put(id, SetupStatus{.state = state, .phase = "prepare"});
    ASSERT_FALSE(bed.m().Connect(kBackground, id));
    EXPECT_TRUE(Access::Working(bed.m(), id));
    bed.AwaitDials(1);  // the worker's own dial
    // Connected while the worker runs: a second connect does nothing.
    ASSERT_FALSE(bed.m().Connect(kBackground, id));
    bed.m().Disconnect(id);
    EXPECT_FALSE(Access::Working(bed.m(), id));
    EXPECT_EQ(bed.m().SetupStatus(id).state, "disconnected");
  }
}

TEST(ConnectTest, DisconnectOrCloseDuringTheDialEndsTheConnect) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "disconnect");
    Bed bed;
    bed.HoldDials();
    std::string id = bed.Save();
    bed.Put(id, SetupStatus{.state = "ready", .installed = true});
    std::future<base::Error> connect = std::async(std::launch::async, [&] { return bed.m().Connect(kBackground, id); });
    bed.AwaitDials(1);
    EXPECT_TRUE(Access::Connecting(bed.m(), id));
    // A second connect while one dials succeeds without dialling.
    EXPECT_FALSE(bed.m().Connect(kBackground, id));
    if (close) {
      bed.m().Close();
    } else {
      bed.m().Disconnect(id);
    }
    EXPECT_TRUE(connect.get());
    EXPECT_FALSE(Access::Connecting(bed.m(), id));
    EXPECT_FALSE(bed.m().BrowserURL(kBackground, id));
    EXPECT_EQ(bed.dials(), 1);
    if (close) {
      EXPECT_EQ(bed.m().Connect(kBackground, id).Text(), "launcher is stopping");
    }
  }
}

TEST(ConnectTest, DisconnectCutsADialToAServerThatNeverSpeaksSsh) {
  // The system completes the TCP handshake; nothing ever reads or writes.
  base::Result<base::Fd> silent = ListenLoopback();
  ASSERT_TRUE(silent) << silent.error().Text();
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(silent->Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  Bed bed("127.0.0.1:" + port);
  Request r = Server("127.0.0.1");
  r.port = port;
  std::string id = bed.Save(r);
  bed.Put(id, SetupStatus{.state = "ready", .installed = true});
  std::future<base::Error> connect = std::async(std::launch::async, [&] { return bed.m().Connect(kBackground, id); });
  // Under way until cut: a connect in progress is registered while it dials.
  for (;;) {
    if (Access::Connecting(bed.m(), id) || connect.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
    std::this_thread::yield();
  }
  bed.m().Disconnect(id);
  base::Error err = connect.get();
  EXPECT_TRUE(err);
  EXPECT_FALSE(Access::Connecting(bed.m(), id));
  EXPECT_FALSE(bed.m().BrowserURL(kBackground, id));
}

TEST(ConnectTest, AConnectionWithoutForwardingIsClosedAndRefused) {
  Bed bed;
  bed.Plain();
  std::string id = bed.Save();
  bed.Put(id, SetupStatus{.state = "ready", .installed = true});
  base::Error err = bed.m().Connect(kBackground, id);
  EXPECT_EQ(err.Text(), "SSH connection does not support opening Wintrope");
  EXPECT_EQ(bed.plain_closed, 1);
  EXPECT_FALSE(bed.m().SetupStatus(id).connected);
  // Its shell failed too: logged, and the connect went on.
  std::vector<std::string> log = bed.TakeLog();
  EXPECT_THAT(log, ::testing::Contains(HasSubstr("could not run commands as root: no shell here")));
}

TEST(ConnectTest, BrowserUrlWithoutATunnel) {
  Bed bed;
  std::string id = bed.Save();
  struct Case {
    std::string state, message;
  };
  for (const Case& c : std::vector<Case>{{"ready", "Connect to your server in Launcher to open Wintrope."},
                                         {"running", "Wintrope setup hasn’t finished on your server yet."},
                                         {"", "Wintrope setup hasn’t finished on your server yet."}}) {
    if (!c.state.empty()) bed.Put(id, SetupStatus{.state = c.state});
    base::Result<std::string> url = bed.m().BrowserURL(kBackground, c.state.empty() ? "other" : id);
    ASSERT_FALSE(url);
    EXPECT_EQ(wl::test::FormMessage(url.error()), c.message);
  }
}

TEST(ConnectTest, WhatEndsATunnel) {
  struct Case {
    std::string name;
    std::function<void(Bed&, const std::string& id)> end;
  };
  const std::vector<Case> cases = {
      {"disconnect", [](Bed& bed, const std::string& id) { bed.m().Disconnect(id); }},
      {"close", [](Bed& bed, const std::string&) { bed.m().Close(); }},
      {"new connection details",
       [](Bed& bed, const std::string& id) {
         Request moved = Server();
         moved.port = "2222";
         ASSERT_TRUE(bed.m().Register(id, moved));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bed bed;
    std::string id = bed.Save();
    bed.Put(id, SetupStatus{.state = "ready", .installed = true});
    ASSERT_FALSE(bed.m().Connect(kBackground, id));
    const std::string address = bed.TunnelAddress(id);
    base::Fd open_browser = test::Browse(address);
    ASSERT_TRUE(open_browser.IsOpen());
    const int closed_before = [&] {
      std::lock_guard lock(bed.server->mu);
      return bed.server->closed;
    }();
    c.end(bed, id);
    EXPECT_FALSE(test::Browse(address).IsOpen()) << "the port still accepts";
    EXPECT_FALSE(bed.m().BrowserURL(kBackground, id));
    EXPECT_FALSE(bed.m().SetupStatus(id).connected);
    std::lock_guard lock(bed.server->mu);
    EXPECT_EQ(bed.server->closed, closed_before + 1);
  }
}

TEST(ConnectTest, OpenConnectionLendsOnlyAnAnsweringConnection) {
  Bed bed;
  std::string id = bed.Save();
  EXPECT_EQ(Access::OpenConnection(bed.m(), id), nullptr);  // no tunnel
  bed.Put(id, SetupStatus{.state = "ready", .installed = true});
  ASSERT_FALSE(bed.m().Connect(kBackground, id));
  std::shared_ptr<Connection> lent = Access::OpenConnection(bed.m(), id);
  ASSERT_NE(lent, nullptr);
  EXPECT_EQ(Access::OpenConnection(bed.m(), id), lent);
  {
    std::lock_guard lock(bed.server->mu);
    bed.server->hold_keep_alives = true;
  }
  bed.TakeLog();
  // Unanswered within the reply limit: none, and the tunnel drops it.
  EXPECT_EQ(Access::OpenConnection(bed.m(), id), nullptr);
  EXPECT_EQ(Access::OpenConnection(bed.m(), id), nullptr);
  EXPECT_THAT(bed.TakeLog(), ::testing::ElementsAre(HasSubstr("tunnel connection stopped answering")));
  // The tunnel stays registered, between connections.
  EXPECT_TRUE(bed.m().BrowserURL(kBackground, id));
}

}  // namespace
}  // namespace wl::remotedeployment
