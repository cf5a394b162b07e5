// The probe against a loopback server, the host's part, and the wait's paths
// that the stand-in image cannot show (a refused stop, the log's window, the
// wait's own limit). The wait against real containers is in engine_test.cc.
#include "launcher/deployment/readiness.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "base/fd.h"
#include "testing/support/server.h"
#include "base/text.h"
#include "launcher/deployment/deployment.h"
#include "launcher/deployment/testutil.h"
#include "launcher/deployment/words.h"

namespace wl::deployment {
namespace {

using namespace testutil;

// The server picks its own port, so the address is built after it has started.
std::string Plain(const httptest::Server& s, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

TEST(ProbeBrowser, StatusTexts) {
  auto server = httptest::Server::StartHttp();
  ASSERT_TRUE(server) << server.error().Text();
  httptest::Server& s = **server;
  // Atomic because the handler runs on a thread of the server while the test reads the count.
  std::atomic<int> target_hits{0};
  // A body of 1 MiB (1 << 20 bytes), while the probe allows none: the size of the page must not
  // turn a 200 into a failure.
  s.Handle("GET", "/", httptest::Reply(200, "text/html", std::string(1 << 20, 'x')));
  s.Handle("GET", "/moved", httptest::Redirect("/target"));
  // Answers 200, so a probe that followed the redirect would pass; the count shows that it never
  // came here.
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
  // No handler has this path, so the server itself answers 404.
  base::Result<std::string> missing = ProbeBrowser(Bg(), Plain(s, "/none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "unexpected HTTP status: 404 Not Found");
}

TEST(ProbeBrowser, TransportFailuresAndTheOneSecondLimit) {
  // A port that was just free: refused.
  sockaddr_in addr{};
  {
    base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd.IsOpen());
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address still has port 0, so the kernel picks a free one, and getsockname below reads
    // which. The socket never listens and closes with this block, so a connection to that port is
    // refused.
    ASSERT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  }
  base::Result<std::string> refused = ProbeBrowser(Bg(), "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  ASSERT_FALSE(refused);
  // No answer came, so the error must not read like an HTTP status.
  EXPECT_FALSE(base::HasPrefix(refused.error().Text(), "unexpected HTTP status")) << refused.error().Text();

  // A server that never answers: the probe gives up at its own limit.
  auto server = httptest::Server::StartHttp();
  ASSERT_TRUE(server);
  (*server)->Handle("GET", "/", (*server)->NeverAnswer());
  auto start = base::Clock::now();
  base::Result<std::string> silent = ProbeBrowser(Bg(), Plain(**server, "/"));
  auto took = base::Clock::now() - start;
  ASSERT_FALSE(silent);
  // The background context sets no limit, so the deadline that passed is the probe's own of 1
  // second. The 5 seconds below leave room for a slow machine.
  EXPECT_TRUE(base::Is(silent.error(), base::DeadlineExceeded())) << silent.error().Text();
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(ReadinessProbe, TheHostsProbeDecides) {
  TempDir dir;
  auto host = std::make_shared<TestHost>();
  std::vector<std::string> asked;
  // The fake probe captures this by reference, so assigning to it later changes what the host
  // answers next.
  base::Result<std::string> answer = std::string("200 OK");
  host->probe = [&](const base::Context&, const std::string& address) {
    asked.push_back(address);
    return answer;
  };
  auto d = MustOpen(TestOptions(dir, host));
  ASSERT_TRUE(d);
  const Readiness& r = d->readiness();
  const std::string url = "http://127.0.0.1:8787";

  EXPECT_TRUE(r.CheckHttp(Bg(), url));
  EXPECT_EQ(r.ProbeHttp(Bg(), url).value_or("?"), "200 OK");
  EXPECT_FALSE(r.CheckHttp(Bg(), "")) << "an empty address is never ready";
  // Two calls for three questions: the empty address is turned down before the host is asked.
  EXPECT_EQ(asked, (std::vector<std::string>{url, url}));

  const base::Error redirected = base::New("unexpected HTTP status: 302 Found");
  answer = base::Fail(redirected);
  EXPECT_FALSE(r.CheckHttp(Bg(), url));
  base::Result<std::string> probed = r.ProbeHttp(Bg(), url);
  ASSERT_FALSE(probed);
  // The host's error comes through as it is, neither wrapped nor reworded.
  EXPECT_EQ(probed.error(), redirected);
}

// A scripted engine with one container as the inspection reports it.
class ReadinessWait : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may use d_ and client_
  // without checking them.
  void SetUp() override {
    Engine(s_);
    d_ = MustOpen(TestOptions(dir_, s_.command()));
    ASSERT_TRUE(d_);
    auto connected = d_->Connect(Bg());
    ASSERT_TRUE(connected) << connected.error().Text();
    client_ = std::move(*connected);
  }
  // The definition's container with the given state, as inspection JSON.
  void Reports(const std::string& state) { Reports(s_, state); }
  // For a test with a script of its own; the container definition still comes from d_.
  void Reports(Scripted& s, const std::string& state) { ReportsContainer(s, d_->container(), state); }

  // The container as inspected before the start: it ran before, until then.
  static docker::Container RanUntil(const std::string& finished_at) {
    docker::Container k;
    k.id = "3b2a0fd789f5";
    k.state.status = "exited";
    // A fixed real time in each case, even for a container that never ran: PreviousRunEnd looks
    // only at finished_at.
    k.state.started_at = "2026-12-15T09:00:00.5Z";
    k.state.finished_at = finished_at;
    return k;
  }

  // Comes before each scripted Docker command. The trailing space belongs to it.
  const std::string kH = "--host " + kSock + " ";
  // Docker says running here, but the status "restarting" makes the wait treat it as stopped on
  // the first pass. StartedAt is a real time, so the diagnosis goes on to read the log.
  const std::string kClaimed = R"({"Status":"restarting","Running":true,"Restarting":true,)"
                               R"("StartedAt":"2026-12-15T10:16:10.1Z","FinishedAt":"2026-12-15T10:16:10.2Z",)"
                               R"("Health":{"Status":"starting"}})";
  // Over an hour before the start in kClaimed, so a line printed ahead of Docker's own start stamp
  // still falls inside the log's window.
  const std::string kPreviousEnd = "2026-12-15T09:02:41.502Z";
  const std::string kClaimLine = "claim Wintrope home: Wintrope home is already owned by another process\n";
  const std::string kHeldAndStopped =
      "Wintrope Desktop or another Wintrope is already using your Wintrope folder. Quit it, then try again. Your "
      "data is kept.";
  // Members are destroyed in reverse order: the client and the deployment go before the script and
  // the folder they were made with.
  TempDir dir_;
  Scripted s_;
  std::unique_ptr<Deployment> d_;
  std::optional<docker::Client> client_;
};

TEST_F(ReadinessWait, AnImageWithoutHealthCheckFailsAtOnce) {
  // Without a Health entry the container can never be reported healthy, so waiting longer would be
  // pointless.
  Reports(R"({"Status":"running","Running":true,"StartedAt":"2026-12-15T10:16:10.1Z"})");
  auto start = base::Clock::now();
  base::Error err = d_->readiness().WaitForBrowser(Bg(), *client_, "");
  EXPECT_EQ(FormMessage(err), "This image has no health check. Choose a Wintrope image in Advanced.");
  // Less than the default tick of 1 second: a wait that slept once before it failed would take too
  // long.
  EXPECT_LT(base::Clock::now() - start, std::chrono::milliseconds(900));
}

TEST_F(ReadinessWait, TheDataFolderIsHeldAndTheStopIsRefused) {
  Reports(kClaimed);
  // The window starts at the end of the run before, 09:02:41.502, and not at the StartedAt of
  // 10:16:10.1.
  s_.OnWithProgress(kH + "container logs --since " + kPreviousEnd + " --tail 80 3b2a0fd789f5", "", kClaimLine);
  base::Error refused = base::New("Docker command failed: exit status 1: permission denied");
  // The container keeps running after this, so the words must also tell the user to stop it.
  s_.Fail(kH + "container stop --time 45 3b2a0fd789f5", refused);
  base::Error err = d_->readiness().WaitForBrowser(Bg(), *client_, PreviousRunEnd(RanUntil(kPreviousEnd)));
  const std::string words =
      "Wintrope Desktop or another Wintrope is already using your Wintrope folder. Stop Wintrope’s container in "
      "Docker, quit the other Wintrope, then try again. Your data is kept.";
  // The two parts are kept apart: the words are for the user, Docker's own text stays as the raw
  // error, and the original error can still be found inside.
  EXPECT_EQ(LauncherWords(err), words);
  EXPECT_EQ(RawError(err), refused.Text());
  EXPECT_TRUE(base::Is(err, refused));
}

TEST_F(ReadinessWait, UnreadableLogsGiveTheMessage) {
  Reports(
      R"({"Status":"running","Running":true,"StartedAt":"2026-12-15T10:16:10.1Z","Health":{"Status":"unhealthy"}})");
  // The claim line is there, but the command failed. Text from a failed read must not count as
  // proof, or the container would be stopped because of it.
  s_.Fail(kH + "container logs --since " + kPreviousEnd + " --tail 80 3b2a0fd789f5", base::New("no logs"),
          kClaimLine);
  base::Error err = d_->readiness().WaitForBrowser(Bg(), *client_, kPreviousEnd);
  EXPECT_EQ(FormMessage(err),
            "Wintrope’s startup health check failed. Check its container logs in Docker. Your data is kept.");
  // Nothing was proved about the data folder, so the container is left alone.
  for (const std::string& call : s_.calls()) EXPECT_EQ(call.find("container stop"), std::string::npos) << call;
}

TEST_F(ReadinessWait, ANeverStartedContainerHasNoLogsToRead) {
  // The start time is Docker's text for never. Not running leads to the diagnosis, which must then
  // skip the log.
  Reports(R"({"Status":"created","Running":false,"StartedAt":"0001-01-01T00:00:00Z"})");
  base::Error err = d_->readiness().WaitForBrowser(Bg(), *client_, "");
  EXPECT_EQ(FormMessage(err),
            "Wintrope stopped before it was ready. Check its container logs in Docker. Your data is kept.");
  for (const std::string& call : s_.calls()) EXPECT_EQ(call.find("container logs"), std::string::npos) << call;
}

TEST_F(ReadinessWait, AHealthyContainerThatRedirectsIsNotReady) {
  auto server = httptest::Server::StartHttp();
  ASSERT_TRUE(server);
  (*server)->Handle("GET", "/", httptest::Redirect("/login"));
  // The probe goes to the definition's address; the host stands for that
  // address here, probing the stub.
  auto host = std::make_shared<TestHost>(s_.command());
  std::atomic<int> probes{0};
  const std::string url = Plain(**server, "/");
  // Leaves the address it is given aside and runs the real ProbeBrowser on the stub, so the 302 is
  // judged by the real rule.
  host->probe = [&](const base::Context& ctx, const std::string&) {
    ++probes;
    return ProbeBrowser(ctx, url);
  };
  auto hooked = MustOpen(TestOptions(dir_, host));
  // Healthy from the first pass, so each pass gets as far as the probe.
  Reports(R"({"Status":"running","Running":true,"StartedAt":"2026-12-15T10:16:10.1Z","Health":{"Status":"healthy"}})");
  // With a tick of 1 second, passes fall at about 0, 1 and 2 seconds, and the limit cuts the next
  // sleep short: three probes. The check below takes 2 to 4, to allow for timing.
  const base::ScopedContext limited = base::WithTimeout(Bg(), std::chrono::milliseconds(2500));
  base::Error err = hooked->readiness().WaitForBrowser(limited.ctx(), *client_, "");
  EXPECT_EQ(FormMessage(err),
            "Wintrope’s browser address didn’t become available. Check its container in Docker "
            "Desktop. Your data is kept.")
      << err.Text();
  EXPECT_GE(probes.load(), 2);
  EXPECT_LE(probes.load(), 4);
}

// The server may print the line at once, before Docker stamps the run's
// start: the log is read from the end of the run before, or whole when the
// container never ran. A line of an earlier run is not this start's.
TEST_F(ReadinessWait, TheLogOfThisStartBeginsWhereThePreviousRunEnded) {
  struct Case {
    const char* what;
    // None and a run that never ended both give an empty mark, and the log command then has no
    // --since.
    std::optional<docker::Container> before;
    std::string logs;  // the one log command the diagnosis may run
  } cases[] = {
      {"no container before the start", std::nullopt, kH + "container logs --tail 80 3b2a0fd789f5"},
      {"created, never run", RanUntil("0001-01-01T00:00:00Z"), kH + "container logs --tail 80 3b2a0fd789f5"},
      {"ran before", RanUntil(kPreviousEnd),
       kH + "container logs --since " + kPreviousEnd + " --tail 80 3b2a0fd789f5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh script for each case, so the last call checked below belongs to this case alone.
    Scripted s;
    Engine(s);
    base::Result<docker::Client> client = docker::Connect(Bg(), s.command());
    ASSERT_TRUE(client);
    Reports(s, kClaimed);
    // Another line comes first: the claim line is searched for in the whole text.
    s.OnWithProgress(c.logs, "", "wintrope: starting\n" + kClaimLine);
    s.On(kH + "container stop --time 45 3b2a0fd789f5", "3b2a0fd789f5\n");
    base::Error err = d_->readiness().WaitForBrowser(Bg(), *client, PreviousRunEnd(c.before));
    EXPECT_EQ(FormMessage(err), kHeldAndStopped) << err.Text();
    // Stopping the container is the last thing done; no inspection follows it.
    EXPECT_EQ(s.calls().back(), kH + "container stop --time 45 3b2a0fd789f5");
  }
}

// The wait's own limit holds whatever the caller allows: its queries run
// under a deadline 6 minutes out, or the caller's when that is sooner.
TEST_F(ReadinessWait, TheWaitsOwnLimitIsSixMinutes) {
  Reports(R"({"Status":"running","Running":true,"StartedAt":"2026-12-15T10:16:10.1Z"})");
  std::mutex mu;
  std::vector<std::optional<base::Clock::duration>> left;
  docker::Command scripted = s_.command();
  // Notes how much time the context has left when a command starts, then passes the command on to
  // the script unchanged.
  docker::Command watched = [&](const base::Context& ctx, base::Writer* w, const std::vector<std::string>& args) {
    std::optional<base::Clock::time_point> deadline = ctx.Deadline();
    {
      // Held just for the note, not while the scripted command runs.
      std::lock_guard<std::mutex> lock(mu);
      left.push_back(deadline ? std::optional(*deadline - base::Clock::now()) : std::nullopt);
    }
    return scripted(ctx, w, args);
  };
  base::Result<docker::Client> client = docker::Connect(Bg(), watched);
  ASSERT_TRUE(client);
  using std::chrono::seconds;
  const struct {
    const char* what;
    std::optional<base::Clock::duration> caller;  // the caller's limit, or none
    // The low end allows 5 seconds for the time between setting the deadline and running the
    // query.
    base::Clock::duration low, high;              // what the queries have left
  } cases[] = {
      {"a caller without a limit", std::nullopt, seconds(355), seconds(360)},
      {"a caller with a longer limit", std::chrono::hours(1), seconds(355), seconds(360)},
      {"a caller with a shorter limit", seconds(30), seconds(25), seconds(30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops what the connection or the case before has noted, which ran under other limits.
    left.clear();
    // A cancel context has no deadline, which stands for the caller without a limit.
    const base::ScopedContext caller = c.caller ? base::WithTimeout(Bg(), *c.caller) : base::WithCancel(Bg());
    base::Error err = d_->readiness().WaitForBrowser(caller.ctx(), *client, "");
    // No health check: the first pass ends it, after one inspection.
    EXPECT_EQ(FormMessage(err), "This image has no health check. Choose a Wintrope image in Advanced.");
    // Without a note the loop below would check nothing and still pass.
    ASSERT_FALSE(left.empty());
    for (const auto& l : left) {
      ASSERT_TRUE(l.has_value());
      EXPECT_GT(*l, c.low);
      EXPECT_LE(*l, c.high);
    }
  }
}

// When the wait's own limit passes first, it ends the wait, with the same
// words as the caller's end.
TEST_F(ReadinessWait, TheWaitsOwnLimitEndsIt) {
  // "starting" is neither healthy nor unhealthy, so each pass just sleeps on until a limit ends
  // the wait.
  Reports(R"({"Status":"running","Running":true,"StartedAt":"2026-12-15T10:16:10.1Z","Health":{"Status":"starting"}})");
  // A Readiness of its own with short limits: 300 ms with a tick of 20 ms is about 15 passes. The
  // checks and the host belong to d_, which outlives it.
  const Readiness quick(d_->checks(), *d_->options().host,
                        {.wait = std::chrono::milliseconds(300), .tick = std::chrono::milliseconds(20)});
  // The background context never ends, so only the limit of 300 ms can stop this wait.
  base::Error err = quick.WaitForBrowser(Bg(), *client_, "");
  EXPECT_EQ(FormMessage(err),
            "Wintrope’s browser address didn’t become available. Check its container in Docker Desktop. Your data is "
            "kept.");
}

// A failed inspection is Docker's failure, not a container that stopped.
TEST_F(ReadinessWait, AFailedInspectionEndsTheWaitWithItsError) {
  Reports(R"({"Status":"running","Running":true,"StartedAt":"2026-12-15T10:16:10.1Z","Health":{"Status":"starting"}})");
  const base::Error refused =
      base::New("Docker command failed: exit status 1: Error response from daemon: i/o timeout");
  s_.Fail(kH + "container inspect wintrope-launcher-headless", refused);
  // The context is still live, so the failure is not taken for the wait running out and comes back
  // unchanged.
  EXPECT_EQ(d_->readiness().WaitForBrowser(Bg(), *client_, ""), refused);
  for (const std::string& call : s_.calls()) EXPECT_EQ(call.find("container logs"), std::string::npos) << call;
}

}  // namespace
}  // namespace wl::deployment
