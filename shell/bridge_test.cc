/*
 * Drives a Bridge directly, with no transport in between. The fixture's Send gives Handle a
 * callback that fills a promise and then waits for it, so that a request reads like a plain
 * function call. Where a call or a poll must still be running while the test cancels or emits, the
 * test calls Handle itself and keeps the future for later.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <future>

namespace wl::shell {
namespace {

using namespace std::chrono_literals;

// Names are compared exactly, case included. A missing header gives an empty string, the same as a
// header with an empty value.
std::string Header(const Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

// The bridge holds references to app and assets, so it is declared last: members are destroyed in
// reverse order, and it goes first.
struct BridgeTest : ::testing::Test {
  const Asset files[2] = {{"/index.html", "<!doctype html><p>héllo</p>"}, {"/assets/app.js", "export{}"}};
  Assets assets{files};
  App app{AppOptions{}};
  Bridge bridge{app, assets, BridgeOptions{.events_wait = 2s}};

  Response Send(Request r) {
    // std::function needs a callable that can be copied and a promise cannot be, so the callback
    // holds it through a shared pointer.
    auto p = std::make_shared<std::promise<Response>>();
    auto f = p->get_future();
    bridge.Handle(std::move(r), [p](Response resp) { p->set_value(std::move(resp)); });
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }
};

TEST_F(BridgeTest, ServesFilesWithTypeCharsetAndPolicy) {
  Response index = Send({.method = "GET", .path = "/"});
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(index.body, "<!doctype html><p>héllo</p>");
  EXPECT_EQ(Header(index, "Content-Security-Policy"), kContentSecurityPolicy);
  EXPECT_EQ(Header(index, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Send({.method = "GET", .path = "/assets/app.js"}).content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(Send({.method = "GET", .path = "/nothing.js"}).status, 404);
  EXPECT_EQ(Send({.method = "POST", .path = "/index.html"}).status, 405);
}

TEST_F(BridgeTest, CallsAndCancelsByTheProtocol) {
  Service s("Demo");
  s.Add("Echo", {"text"}, [](std::string t) { return t; });
  // The sleep's outcome is returned as text, so a cancelled call still answers as a success, with
  // "context canceled" as its result.
  s.Add("Wait", [](const base::Context& ctx) { return ctx.SleepFor(20s).Text(); });
  ASSERT_FALSE(app.Register(std::move(s)));

  Response ok = Send({.method = "POST", .path = "/rpc/Demo.Echo", .call_id = "a1", .body = "[\"hi\"]"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(base::Parse(ok.body).value(), (base::Json{{"ok", true}, {"result", "hi"}}));
  EXPECT_EQ(Header(ok, "Cache-Control"), "no-store");

  EXPECT_EQ(Send({.method = "POST", .path = "/rpc/Demo.Nope", .call_id = "a2"}).status, 404);
  EXPECT_EQ(Send({.method = "GET", .path = "/rpc/Demo.Echo", .call_id = "a3"}).status, 405);
  EXPECT_EQ(Send({.method = "POST", .path = "/rpc/Demo.Echo", .call_id = "bad id", .body = "[\"x\"]"}).status, 400);

  auto p = std::make_shared<std::promise<Response>>();
  auto waiting = p->get_future();
  bridge.Handle({.method = "POST", .path = "/rpc/Demo.Wait", .call_id = "w-1", .body = "[]"},
                [p](Response r) { p->set_value(std::move(r)); });
  // The call runs on a thread of its own; this lets it get under way before the cancel names its
  // id.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Send({.method = "POST", .path = "/cancel", .body = "w-1"}).status, 204);
  // One second against a sleep of 20: only the cancel can end the call in time.
  ASSERT_EQ(waiting.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(base::Parse(waiting.get().body).value()["result"], "context canceled");
  EXPECT_EQ(Send({.method = "POST", .path = "/cancel", .body = ""}).status, 400);
}

TEST_F(BridgeTest, EventsArriveByLongPoll) {
  Response now = Send({.method = "GET", .path = "/events"});
  auto first = base::Parse(now.body).value();
  EXPECT_EQ(first, (base::Json{{"next", 0}, {"events", base::Json::array()}}));

  auto p = std::make_shared<std::promise<Response>>();
  auto polled = p->get_future();
  bridge.Handle({.method = "GET", .path = "/events", .query = "after=0"}, [p](Response r) { p->set_value(std::move(r)); });
  // The emit needs no sleep before it. If the poll is not waiting yet, it finds event 1 already
  // kept, and since 1 > 0 it answers at once.
  app.events().Emit("launcherupdates:changed", base::Json{{"n", 1}});
  ASSERT_EQ(polled.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(base::Parse(polled.get().body).value(),
            (base::Json{{"next", 1}, {"events", {{{"name", "launcherupdates:changed"}, {"data", {{"n", 1}}}}}}}));
  EXPECT_EQ(Send({.method = "GET", .path = "/events", .query = "after=x"}).status, 400);
}

}  // namespace
}  // namespace wl::shell
