/*
 * Runs an application behind a real door and sends it requests with the curl program, which must
 * be installed. The fixture keeps App::Run on a second thread, since it blocks until Quit, and
 * Good builds the headers of an accepted request. The tests then check accepted requests, refused
 * ones and a stop with a call in flight; SameSecret is checked on its own.
 */
#include "shell/http_door.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "system/process/process.h"
#include "base/text.h"

namespace wl::shell {
namespace {

using namespace std::chrono_literals;

struct CurlAnswer {
  int status = 0;
  std::string headers;
  std::string body;
};

// A real client: the curl program, with the given extra arguments.
CurlAnswer Curl(const std::string& url, std::vector<std::string> extra) {
  system::ProcessOptions po;
  po.program = "curl";
  // Headers go to standard error and the body to standard output, so that one run returns them
  // apart; -sS hides the progress meter, which would otherwise mix with the headers.
  po.args = {"-sS", "--max-time", "30", "-D", "/dev/stderr", "-o", "/dev/stdout"};
  for (auto& e : extra) po.args.push_back(std::move(e));
  po.args.push_back(url);
  auto r = system::RunProcess(base::Context::Background(), po);
  // ASSERT works only in functions that return void, so a failed run is recorded here and then
  // returned as an empty answer with status 0.
  EXPECT_TRUE(r.has_value());
  CurlAnswer a;
  if (!r) return a;
  a.headers = r->stderr_bytes;
  a.body = r->stdout_bytes;
  // In "HTTP/1.1 200 OK" the code starts at offset 9, after eight characters of version and a
  // space.
  if (a.headers.size() > 12) a.status = std::stoi(a.headers.substr(9, 3));
  return a;
}

struct HttpDoorTest : ::testing::Test {
  const Asset files[1] = {{"/index.html", "<!doctype html><div id=\"root\"></div>"}};
  Assets assets{files};
  App app{AppOptions{}};
  std::unique_ptr<HttpDoor> door;
  std::thread runner;
  // Written by the runner's thread, so read it only after the join.
  base::Error run_error;
  // Set when a Wait call runs: its request is then in flight at the door.
  std::promise<void> waiting;
  // A second set_value on the promise would throw, so only the first Wait call makes it.
  std::once_flag wait_began;

  void SetUp() override {
    Service s("Demo");
    s.Add("Echo", {"text"}, [](std::string t) { return t; });
    s.Add("Wait", [this](const base::Context& ctx) {
      std::call_once(wait_began, [this] { waiting.set_value(); });
      return ctx.SleepFor(60s).Text();
    });
    ASSERT_FALSE(app.Register(std::move(s)));
    // The port is bound before the runner starts, so tests can read port() and token() without
    // waiting for it.
    auto d = HttpDoor::Listen({.assets = &assets});
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    door = std::move(*d);
    runner = std::thread([this] { run_error = app.Run(*door); });
  }
  void TearDown() override {
    app.Quit();
    // Run uses the door, so the thread must end before the members are destroyed. It is not
    // joinable when the test has joined it already or SetUp stopped early.
    if (runner.joinable()) runner.join();
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(door->port()); }
  // --data-binary also makes curl send a POST, and passes the body on unchanged.
  std::vector<std::string> Good(std::string call_id = "c1", std::string body = "[\"hi\"]") const {
    return {"-H", "Origin: http://" + Host(), "-H", "X-Wintrope-Bridge: " + door->token(), "-H", "X-Call-Id: " + call_id,
            "-H", "Content-Type: application/json", "--data-binary", body};
  }
};

TEST_F(HttpDoorTest, ServesTheProtocolToTheRightCaller) {
  EXPECT_EQ(door->url(), "http://" + Host() + "/");
  EXPECT_GE(door->token().size(), 52u);
  CurlAnswer ok = Curl(door->url() + "rpc/Demo.Echo", Good());
  EXPECT_EQ(ok.status, 200) << ok.headers;
  EXPECT_EQ(ok.body, "{\"ok\":true,\"result\":\"hi\"}");
  // The page itself loads without the secret, which the harness gives it.
  CurlAnswer page = Curl(door->url(), {});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.headers.find("Content-Security-Policy: default-src 'self'"), std::string::npos);
  EXPECT_NE(page.headers.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  // A browser's Accept-Encoding gets the bytes as they are: compressing them
  // cost seconds for the bundle.
  for (const std::string& url : {door->url(), door->url() + "rpc/Demo.Echo"}) {
    std::vector<std::string> args = {"-H", "Accept-Encoding: gzip, deflate, br"};
    // Only the call gets the extra headers, and their body turns it into a POST; the page stays a
    // plain GET.
    if (url != door->url()) {
      std::vector<std::string> good = Good();
      args.insert(args.end(), good.begin(), good.end());
    }
    CurlAnswer plain = Curl(url, args);
    EXPECT_EQ(plain.status, 200) << url;
    EXPECT_EQ(base::AsciiLower(plain.headers).find("content-encoding"), std::string::npos) << plain.headers;
    EXPECT_EQ(plain.body, url == door->url() ? files[0].bytes : "{\"ok\":true,\"result\":\"hi\"}");
  }
}

TEST_F(HttpDoorTest, RefusesRequestsWithoutTheSecretFromOtherOriginsOrForOtherHosts) {
  const std::string origin = "Origin: http://" + Host();
  const std::string secret = "X-Wintrope-Bridge: " + door->token();
  // Apart from the preflight, each case spoils one checked header and leaves the others right, so
  // the status tells which check refused it. The wrong secret has the right length, which makes
  // the comparison reach the bytes. The preflight gets 405 rather than 403 because the method is
  // checked before the Origin.
  struct Case {
    std::string what;
    std::vector<std::string> args;
    int status;
  };
  std::vector<Case> cases = {
      {"no secret", {"-H", origin, "--data-binary", "[\"x\"]"}, 403},
      {"wrong secret", {"-H", origin, "-H", "X-Wintrope-Bridge: " + std::string(door->token().size(), 'A'), "--data-binary", "[\"x\"]"}, 403},
      {"no origin", {"-H", secret, "--data-binary", "[\"x\"]"}, 403},
      {"foreign origin", {"-H", "Origin: http://127.0.0.1:1", "-H", secret, "--data-binary", "[\"x\"]"}, 403},
      {"foreign origin null", {"-H", "Origin: null", "-H", secret, "--data-binary", "[\"x\"]"}, 403},
      {"forged host", {"-H", "Host: attacker.example:" + std::to_string(door->port()), "-H", origin, "-H", secret, "--data-binary", "[\"x\"]"}, 421},
      {"localhost host", {"-H", "Host: localhost:" + std::to_string(door->port()), "-H", origin, "-H", secret, "--data-binary", "[\"x\"]"}, 421},
      {"preflight", {"-X", "OPTIONS", "-H", "Origin: http://evil.example", "-H", "Access-Control-Request-Method: POST", "-H", "Access-Control-Request-Headers: x-wintrope-bridge"}, 405},
  };
  for (const Case& c : cases) {
    CurlAnswer a = Curl(door->url() + "rpc/Demo.Echo", c.args);
    EXPECT_EQ(a.status, c.status) << c.what << "\n" << a.headers;
    // A refusal must carry neither a call's result nor a header that would admit another origin.
    EXPECT_EQ(a.body.find("\"ok\":true"), std::string::npos) << c.what;
    EXPECT_EQ(base::AsciiLower(a.headers).find("access-control-allow"), std::string::npos) << c.what;
  }
  CurlAnswer forged_page = Curl(door->url(), {"-H", "Host: attacker.example"});
  EXPECT_EQ(forged_page.status, 421);
  // Reading events needs the secret just as calls do.
  CurlAnswer events = Curl(door->url() + "events", {"-H", origin});
  EXPECT_EQ(events.status, 403);
}

TEST_F(HttpDoorTest, StopEndsTheRunWhileACallWaits) {
  auto answer = std::async(std::launch::async, [this] { return Curl(door->url() + "rpc/Demo.Wait", Good("w1", "[]")); });
  // By the time the service runs, the request is already in the door's pending set, so the Quit
  // below is sure to meet it there.
  waiting.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  app.Quit();
  runner.join();
  // The call would sleep for 60 s; a short run shows that the door did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(run_error) << run_error.Text();
  CurlAnswer a = answer.get();
  // This is the refusal that Stop puts into the Pending, not an answer from the call.
  EXPECT_EQ(a.status, 503) << a.headers << a.body;
  EXPECT_EQ(a.body, "stopping\n");
}

// "abd" shows that the last byte counts; the two pairs after it already fail on their length.
TEST(SameSecretTest, ComparesWholeSecrets) {
  EXPECT_TRUE(SameSecret("abc", "abc"));
  EXPECT_FALSE(SameSecret("abc", "abd"));
  EXPECT_FALSE(SameSecret("abc", "abcd"));
  EXPECT_FALSE(SameSecret("", "a"));
}

}  // namespace
}  // namespace wl::shell
