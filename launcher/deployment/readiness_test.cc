// The probe against a loopback server, the hooks, and the wait's paths that
// the stand-in image cannot show (a refused stop). The wait against real
// containers is in engine_test.cc.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "testing/support/server.h"
#include "base/text.h"
#include "launcher/deployment/deployment.h"
#include "launcher/deployment/testutil.h"
#include "launcher/deployment/words.h"

namespace wl::deployment {
namespace {

using namespace testutil;

std::string Plain(const httptest::Server& s, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

TEST(ProbeBrowser, StatusTexts) {
  auto server = httptest::Server::StartHttp();
  ASSERT_TRUE(server) << server.error().Text();
  httptest::Server& s = **server;
  std::atomic<int> target_hits{0};
  s.Handle("GET", "/", httptest::Reply(200, "text/html", std::string(1 << 20, 'x')));
  s.Handle("GET", "/moved", httptest::Redirect("/target"));
  s.Handle("GET", "/target", [&](const httplib::Request&, httplib::Response& res) {
    ++target_hits;
    res.status = 200;
  });
  s.Handle("GET", "/broken", httptest::Reply(503, "text/plain", "later"));

  base::Result<std::string> ok = ProbeBrowser(Bg(), Plain(s, "/"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "200 OK");

  // A redirect is the answer itself, not followed.
  base::Result<std::string> moved = ProbeBrowser(Bg(), Plain(s, "/moved"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Text(), "unexpected HTTP status: 302 Found");
  EXPECT_EQ(target_hits.load(), 0);

  base::Result<std::string> broken = ProbeBrowser(Bg(), Plain(s, "/broken"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "unexpected HTTP status: 503 Service Unavailable");
  base::Result<std::string> missing = ProbeBrowser(Bg(), Plain(s, "/none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "unexpected HTTP status: 404 Not Found");
}

TEST(ProbeBrowser, TransportFailuresAndTheOneSecondLimit) {
  // A port that was just free: refused.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  base::Result<std::string> refused = ProbeBrowser(Bg(), "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(base::HasPrefix(refused.error().Text(), "unexpected HTTP status")) << refused.error().Text();

  // A server that never answers: the probe gives up at its own limit.
  auto server = httptest::Server::StartHttp();
  ASSERT_TRUE(server);
  (*server)->Handle("GET", "/", (*server)->NeverAnswer());
  auto start = base::Clock::now();
  base::Result<std::string> silent = ProbeBrowser(Bg(), Plain(**server, "/"));
  auto took = base::Clock::now() - start;
  ASSERT_FALSE(silent);
  EXPECT_TRUE(base::Is(silent.error(), base::DeadlineExceeded())) << silent.error().Text();
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(ReadinessHooks, TheHooksReplaceTheProbe) {
  TempDir dir;
  auto server = httptest::Server::StartHttp();
  ASSERT_TRUE(server);
  (*server)->Handle("GET", "/", httptest::Reply(200, "text/plain", "ok"));
  const std::string url = Plain(**server, "/");

  auto plain = MustOpen(TestOptions(dir));
  EXPECT_TRUE(plain->CheckHttp(Bg(), url));
  EXPECT_FALSE(plain->CheckHttp(Bg(), ""));
  EXPECT_EQ(plain->ProbeHttp(Bg(), url).value_or("?"), "200 OK");

  Options o = TestOptions(dir);
  o.check_http = [](const base::Context&) { return false; };
  auto checked = MustOpen(o);
  EXPECT_FALSE(checked->CheckHttp(Bg(), url));
  EXPECT_FALSE(checked->CheckHttp(Bg(), ""));
  EXPECT_EQ(checked->ProbeHttp(Bg(), url).value_or("?"), "ready=false (supplied HTTP probe)");

  o.probe_http = [](const base::Context&) -> base::Result<std::string> { return std::string("own probe"); };
  auto probed = MustOpen(o);
  EXPECT_EQ(probed->ProbeHttp(Bg(), url).value_or("?"), "own probe");
}

// A scripted engine with one container as the inspection reports it.
class ReadinessWait : public ::testing::Test {
 protected:
  void SetUp() override {
    Engine(s_);
    d_ = MustOpen(TestOptions(dir_, s_.command()));
    ASSERT_TRUE(d_);
    auto connected = d_->connect(Bg());
    ASSERT_TRUE(connected) << connected.error().Text();
    client_ = std::move(*connected);
  }
  // The definition's container with the given state, as inspection JSON.
  void Reports(const std::string& state) {
    const ContainerConfig& c = d_->container();
    base::OrderedJson env = base::OrderedJson::array();
    for (const std::string& e : c.CreateEnvironment()) env.push_back(e);
    const std::string k = fmt::format(
        R"([{{"Id":"3b2a0fd789f5","State":{},"Config":{{"User":"0:0","Env":{},)"
        R"("Labels":{{"com.wintrope.launcher":"headless-v1"}}}},)"
        R"("HostConfig":{{"NetworkMode":"bridge","PortBindings":{{"8080/tcp":[{{"HostIp":"127.0.0.1","HostPort":"8787"}}]}}}},)"
        R"("Mounts":[{{"Type":"volume","Name":{},"Destination":{},"RW":true}},)"
        R"({{"Type":"bind","Source":{},"Destination":{},"RW":true}},)"
        R"({{"Type":"bind","Source":{},"Destination":"/run/wintrope/host-identity.json","RW":false}}]}}])",
        state, base::Dump(env), base::Dump(base::OrderedJson(c.volume)), base::Dump(base::OrderedJson(c.home)),
        base::Dump(base::OrderedJson(c.data)), base::Dump(base::OrderedJson(c.DataMountPath())),
        base::Dump(base::OrderedJson(c.identity_file)));
    s_.On(kH + "container ls --all --filter name=^/wintrope-launcher-headless$ --format {{.ID}}", "3b2a0fd789f5\n");
    s_.On(kH + "container inspect wintrope-launcher-headless", k);
  }

  const std::string kH = "--host " + kSock + " ";
  const std::string kClaimed = R"({"Status":"restarting","Running":true,"Restarting":true,)"
                               R"("StartedAt":"2026-12-15T10:16:10.1Z","Health":{"Status":"starting"}})";
  TempDir dir_;
  Scripted s_;
  std::unique_ptr<Deployment> d_;
  std::optional<docker::Client> client_;
};

TEST_F(ReadinessWait, AnImageWithoutHealthCheckFailsAtOnce) {
  Reports(R"({"Status":"running","Running":true,"StartedAt":"2026-12-15T10:16:10.1Z"})");
  auto start = base::Clock::now();
  base::Error err = d_->WaitForBrowser(Bg(), *client_);
  EXPECT_EQ(Problem(err), "This image has no health check. Choose a Wintrope image in Advanced.");
  EXPECT_LT(base::Clock::now() - start, std::chrono::milliseconds(900));
}

TEST_F(ReadinessWait, TheDataFolderIsHeldAndTheStopIsRefused) {
  Reports(kClaimed);
  s_.OnWithProgress(kH + "container logs --since 2026-12-15T10:16:10.1Z --tail 80 3b2a0fd789f5", "",
                   "claim Wintrope home: Wintrope home is already owned by another process\n");
  base::Error refused = base::New("Docker command failed: exit status 1: permission denied");
  s_.Fail(kH + "container stop --time 45 3b2a0fd789f5", refused);
  base::Error err = d_->WaitForBrowser(Bg(), *client_);
  const std::string words =
      "Wintrope Desktop or another Wintrope is already using your Wintrope folder. Stop Wintrope’s container in "
      "Docker, quit the other Wintrope, then try again. Your data is kept.";
  EXPECT_EQ(LauncherWords(err), words);
  EXPECT_EQ(RawError(err), refused.Text());
  EXPECT_TRUE(base::Is(err, refused));
}

TEST_F(ReadinessWait, UnreadableLogsGiveTheMessage) {
  Reports(
      R"({"Status":"running","Running":true,"StartedAt":"2026-12-15T10:16:10.1Z","Health":{"Status":"unhealthy"}})");
  s_.Fail(kH + "container logs --since 2026-12-15T10:16:10.1Z --tail 80 3b2a0fd789f5", base::New("no logs"),
         "claim Wintrope home: Wintrope home is already owned by another process\n");
  base::Error err = d_->WaitForBrowser(Bg(), *client_);
  EXPECT_EQ(Problem(err),
            "Wintrope’s startup health check failed. Check its container logs in Docker. Your data is kept.");
  for (const std::string& call : s_.calls()) EXPECT_EQ(call.find("container stop"), std::string::npos) << call;
}

TEST_F(ReadinessWait, ANeverStartedContainerHasNoLogsToRead) {
  Reports(R"({"Status":"created","Running":false,"StartedAt":"0001-01-01T00:00:00Z"})");
  base::Error err = d_->WaitForBrowser(Bg(), *client_);
  EXPECT_EQ(Problem(err),
            "Wintrope stopped before it was ready. Check its container logs in Docker. Your data is kept.");
  for (const std::string& call : s_.calls()) EXPECT_EQ(call.find("container logs"), std::string::npos) << call;
}

TEST_F(ReadinessWait, AHealthyContainerThatRedirectsIsNotReady) {
  auto server = httptest::Server::StartHttp();
  ASSERT_TRUE(server);
  (*server)->Handle("GET", "/", httptest::Redirect("/login"));
  // The probe of the hook-free path goes to the definition's address; a hook
  // stands for that address here, probing the stub.
  Options o = TestOptions(dir_, s_.command());
  std::atomic<int> probes{0};
  const std::string url = Plain(**server, "/");
  o.check_http = [&](const base::Context& ctx) {
    ++probes;
    return ProbeBrowser(ctx, url).has_value();
  };
  auto hooked = MustOpen(o);
  Reports(R"({"Status":"running","Running":true,"StartedAt":"2026-12-15T10:16:10.1Z","Health":{"Status":"healthy"}})");
  base::WithCancelResult limited = base::WithTimeout(Bg(), std::chrono::milliseconds(2500));
  base::Error err = hooked->WaitForBrowser(limited.ctx, *client_);
  limited.cancel();
  EXPECT_EQ(Problem(err),
            "Wintrope’s browser address didn’t become available. Check its container in Docker "
            "Desktop. Your data is kept.");
  EXPECT_GE(probes.load(), 2);
  EXPECT_LE(probes.load(), 4);
}

}  // namespace
}  // namespace wl::deployment
