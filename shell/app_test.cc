/*
 * Exercises App through its public methods, mostly with small services made on the spot and called
 * directly or through CallAsync. Promises and latches fix the order of events between the threads,
 * so that a test acts when a call is known to be running. RecordingHandler shows what was logged,
 * and FakeFrontend stands in for the window where Run is tested. A base::Error is true when it
 * holds a failure, so EXPECT_FALSE on Register or Run means success.
 */
#include "shell/app.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <latch>
#include <optional>

#include "shell/testing_util.h"
#include "testing/support/log_capture.h"

namespace demo {

// Two separate members whose description below gives both the same key.
struct TwoKeys {
  int a = 0;
  int b = 0;
};
struct SameName {
  int a = 0;
};
struct AlsoSameName {
  std::string a;
};

}  // namespace demo

// Uses the key "a" for both members; as JSON one value would hide the other, so Register has to
// refuse it.
template <>
struct wl::shell::Record<demo::TwoKeys> {
  static constexpr std::string_view kName = "TwoKeys";
  static constexpr auto kKeys = std::tuple(Key("a", &demo::TwoKeys::a), Key("a", &demo::TwoKeys::b));
};
// Shares the name "Same" with the next description while the type of "a" differs, so one
// declaration could not serve both.
template <>
struct wl::shell::Record<demo::SameName> {
  static constexpr std::string_view kName = "Same";
  static constexpr auto kKeys = std::tuple(Key("a", &demo::SameName::a));
};
template <>
struct wl::shell::Record<demo::AlsoSameName> {
  static constexpr std::string_view kName = "Same";
  static constexpr auto kKeys = std::tuple(Key("a", &demo::AlsoSameName::a));
};

namespace wl::shell {
namespace {

using namespace std::chrono_literals;
using testing::FakeFrontend;
using test::RecordingHandler;

// An error form that tells which marshaller made it.
Marshaller MarshalAs(std::string who) {
  // Puts the maker's name and the error's text in the form, so a test can tell both which
  // marshaller ran and which error it was given.
  return [who](const base::Error& err) -> std::optional<std::string> {
    return base::Dump(base::Json{{"by", who}, {"text", err.Text()}});
  };
}

// A new application for each test, with its log captured and "app" as the marshaller for services
// that bring none. The test keeps its own share of the log handler, so it can read the records the
// application wrote.
struct Fixture : ::testing::Test {
  std::shared_ptr<RecordingHandler> log = std::make_shared<RecordingHandler>();
  std::unique_ptr<App> app = std::make_unique<App>(AppOptions{.log = log, .marshal = MarshalAs("app")});
};

using AppTest = Fixture;

// Covers a method without a context, one that takes it as an extra first parameter not listed
// among the names, and one that returns nothing.
TEST_F(AppTest, CallsTypedMethodsByName) {
  Service s("Calc");
  s.Add("Sum", {"a", "b"}, [](int a, int b) { return a + b; });
  s.Add("Greet", {"name"}, [](const base::Context& ctx, std::string name) -> base::Result<std::string> {
    if (ctx.Done()) return base::Fail("ended");
    return "hello " + name;
  });
  s.Add("Nothing", [] {});
  ASSERT_FALSE(app->Register(std::move(s)));

  EXPECT_EQ(app->Call("", "Calc.Sum", "[2, 40]").body, (base::Json{{"ok", true}, {"result", 42}}));
  EXPECT_EQ(app->Call("", "Calc.Greet", "[\"you\"]").body["result"], "hello you");
  // An empty body counts as no arguments, and a method without a result answers null.
  CallReply nothing = app->Call("", "Calc.Nothing", "");
  EXPECT_EQ(nothing.status, 200);
  EXPECT_EQ(nothing.body, (base::Json{{"ok", true}, {"result", nullptr}}));
}

// Follows a call through its stages: finding the name, parsing the body, converting the arguments.
// Each stage refuses in its own words, with 404 for the first and 400 for the others.
TEST_F(AppTest, BadCallsAnswerWithErrorsAndNeverReachTheMethod) {
  std::atomic<int> ran{0};
  Service s("Calc");
  s.Add("Sum", {"a", "b"}, [&](int a, int b) {
    ++ran;
    return a + b;
  });
  ASSERT_FALSE(app->Register(std::move(s)));

  struct Case {
    std::string name, body;
    int status;
    std::string message;
  };
  // 4294967376 is 2^32 + 80, so cutting it to 32 bits would pass as 80; it must be refused
  // instead. Likewise 1.9 must not be rounded or cut to an integer. "[1," is three bytes long and
  // the error points at byte 4, where the input ends too soon.
  std::vector<Case> cases = {
      {"Calc.Nope", "[]", 404, "no bound method \"Calc.Nope\""},
      {"Nope.Sum", "[]", 404, "no bound method \"Nope.Sum\""},
      {"CalcSum", "[]", 404, "no bound method \"CalcSum\""},
      {"Calc.Sum", "{\"a\":1}", 400, "call Calc.Sum: the arguments are not a JSON array"},
      {"Calc.Sum", "[1,", 400, "call Calc.Sum: the arguments are not valid JSON (at byte 4)"},
      {"Calc.Sum", "[1]", 400, "call Calc.Sum: takes 2 arguments, got 1"},
      {"Calc.Sum", "[1, \"two\"]", 400, "call Calc.Sum: b is not an integer from -2,147,483,648 to 2,147,483,647"},
      {"Calc.Sum", "[4294967376, 1]", 400, "call Calc.Sum: a is not an integer from -2,147,483,648 to 2,147,483,647"},
      {"Calc.Sum", "[1, 1.9]", 400, "call Calc.Sum: b is not an integer from -2,147,483,648 to 2,147,483,647"},
      {"Calc.Sum", "[\"\\ud800\", 1]", 400, "call Calc.Sum: a is not an integer from -2,147,483,648 to 2,147,483,647"},
  };
  for (const Case& c : cases) {
    CallReply r = app->Call("", c.name, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << " " << c.body;
    EXPECT_EQ(r.body["ok"], false) << c.name << " " << c.body;
    EXPECT_EQ(r.body["message"], c.message);
  }
  // The counter shows that no refused call got as far as the method body.
  EXPECT_EQ(ran, 0);
  // These are the shell's own records, which the launcher's filter keeps.
  EXPECT_EQ(log->messages(), std::vector<std::string>(cases.size(), "failed to call binding"));
}

// Half a surrogate pair is valid in a JSON escape but has no UTF-8 form. The call must go through
// with U+FFFD (EF BF BD) in its place, and without an error record, rather than lose the whole
// text.
TEST_F(AppTest, ATextCutInsideASurrogatePairReachesTheMethod) {
  Service s("Terminal");
  s.Add("Write", {"id", "text"}, [](std::string id, std::string text) { return id + ":" + text; });
  ASSERT_FALSE(app->Register(std::move(s)));
  // What JSON.stringify writes for a paste that ends in half an emoji.
  CallReply r = app->Call("", "Terminal.Write", R"(["t1", "paste \ud83d"])");
  EXPECT_EQ(r.body, (base::Json{{"ok", true}, {"result", "t1:paste \xef\xbf\xbd"}}));
  EXPECT_TRUE(log->records().empty());
}

// Three services cover the choice of error form: a marshaller of its own, none so that the
// application's is used, and one that declines.
TEST_F(AppTest, FailedCallCarriesTheServiceMarshallersFormAndIsRecorded) {
  base::Error failure = base::New("disk full");
  Service own("Own");
  own.Add("Fail", [&]() -> base::Error { return base::Wrap(failure, "save"); }).WithMarshaller(MarshalAs("own"));
  Service plain("Plain");
  plain.Add("Fail", [&]() -> base::Result<int> { return std::unexpected(failure); });
  Service none("None");
  // Returns no form. The cause is then null; the application's marshaller is not asked in its
  // stead.
  none.Add("Fail", [&]() -> base::Error { return failure; }).WithMarshaller([](const base::Error&) { return std::nullopt; });
  ASSERT_FALSE(app->Register(std::move(own)));
  ASSERT_FALSE(app->Register(std::move(plain)));
  ASSERT_FALSE(app->Register(std::move(none)));

  // The marshaller gets the whole wrapped error, so its text matches the message.
  EXPECT_EQ(app->Call("", "Own.Fail", "[]").body,
            (base::Json{{"ok", false}, {"message", "save: disk full"}, {"cause", {{"by", "own"}, {"text", "save: disk full"}}}}));
  EXPECT_EQ(app->Call("", "Plain.Fail", "[]").body["cause"]["by"], "app");
  EXPECT_EQ(app->Call("", "None.Fail", "[]").body["cause"], nullptr);

  auto records = log->records();
  ASSERT_EQ(records.size(), 3u);
  // The first 51 characters are the full length of kCallFailedMessage, the start by which the log
  // filter knows these records.
  EXPECT_EQ(records[0].message.substr(0, 51), "Binding call failed: Bound method returned an error");
  EXPECT_EQ(records[0].level, base::Level::kError);
}

// An exception must not leave the call's thread, where it would end the process; it becomes an
// ordinary failed call with the method's name in front.
TEST_F(AppTest, AThrowingMethodBecomesAnError) {
  Service s("Bad");
  s.Add("Throw", []() -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(app->Register(std::move(s)));
  CallReply r = app->Call("", "Bad.Throw", "[]");
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_EQ(r.body["message"], "Bad.Throw failed unexpectedly: boom");
}

// Goes through the refusals of Register in turn. Services refused here leave nothing behind, so
// later ones are judged only against those that were accepted.
TEST_F(AppTest, RegisterRefusesBadAndRepeatedNames) {
  EXPECT_FALSE(app->Register(Service("One")));
  EXPECT_TRUE(app->Register(Service("One")));
  EXPECT_TRUE(app->Register(Service("")));
  EXPECT_TRUE(app->Register(Service("A.B")));
  Service twice("Twice");
  // The service itself takes the second M without complaint; the repetition is found when it is
  // registered.
  twice.Add("M", [] {}).Add("M", [] {});
  EXPECT_TRUE(app->Register(std::move(twice)));

  // Descriptions that would make wrong declarations for the page.
  Service named("Named");
  named.Add("M", {"call"}, [](int) {});
  EXPECT_EQ(app->Register(std::move(named)).Text(), "register Named: M: \"call\" cannot name a parameter");
  Service keys("Keys");
  keys.Add("M", [] { return demo::TwoKeys{}; });
  EXPECT_EQ(app->Register(std::move(keys)).Text(), "register Keys: record TwoKeys lists the key a twice");
  Service first("First");
  first.Add("M", [] { return demo::SameName{}; });
  // Accepted, since the name "Same" is still free; only the second service brings the clash.
  EXPECT_FALSE(app->Register(std::move(first)));
  Service second("Second");
  second.Add("M", [] { return demo::AlsoSameName{}; });
  EXPECT_EQ(app->Register(std::move(second)).Text(), "register Second: two records are named Same");
}

TEST_F(AppTest, CallsRunConcurrentlyOnTheirOwnThreads) {
  // Each call waits until all have started: this ends only when they run at once.
  constexpr int kCalls = 8;
  // Blocks every method until eight have arrived. If the calls ran one after another, the first
  // would wait for ever and the futures below would time out.
  std::latch all_in(kCalls);
  Service s("Wait");
  s.Add("ForAll", [&](const base::Context&) {
    all_in.arrive_and_wait();
    return std::hash<std::thread::id>{}(std::this_thread::get_id()) != 0;
  });
  ASSERT_FALSE(app->Register(std::move(s)));
  std::vector<std::future<CallReply>> replies;
  for (int i = 0; i < kCalls; ++i) {
    // Held by shared_ptr because std::function needs a callable that can be copied, and a promise
    // cannot be.
    auto p = std::make_shared<std::promise<CallReply>>();
    replies.push_back(p->get_future());
    app->CallAsync("c" + std::to_string(i), "Wait.ForAll", "[]", [p](CallReply r) { p->set_value(std::move(r)); });
  }
  for (auto& f : replies) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get().body["ok"], true);
  }
}

// With a cap of two, fills both places, checks that further work is turned away, then frees the
// places and checks that work is taken again.
TEST(AppLimitTest, CallsBeyondTheCapAreAnsweredAtOnceUntilOneHasAnswered) {
  App app(AppOptions{.max_in_flight = 2});
  std::latch both_in(2);
  std::promise<void> release;
  // A shared future lets both held calls wait for the one release.
  std::shared_future<void> released = release.get_future().share();
  Service s("Slow");
  s.Add("Hold", [&] {
    both_in.count_down();
    released.wait();
  });
  s.Add("Quick", [] { return 1; });
  ASSERT_FALSE(app.Register(std::move(s)));

  std::vector<std::future<CallReply>> held;
  for (int i = 0; i < 2; ++i) {
    auto p = std::make_shared<std::promise<CallReply>>();
    held.push_back(p->get_future());
    app.CallAsync("h" + std::to_string(i), "Slow.Hold", "[]", [p](CallReply r) { p->set_value(std::move(r)); });
  }
  // CallAsync returns before its method runs; waiting here makes sure both calls are inside Hold.
  both_in.wait();

  // The excess is answered before CallAsync returns, and event polls count too.
  std::optional<CallReply> excess;
  app.CallAsync("x", "Slow.Quick", "[]", [&](CallReply r) { excess = std::move(r); });
  // Read without any waiting: a refusal calls done on the calling thread, so the local variable is
  // already set.
  ASSERT_TRUE(excess.has_value());
  EXPECT_EQ(excess->status, 429);
  EXPECT_EQ(excess->body["message"], "the launcher is busy with 2 calls at once; try again when one has answered");
  base::Error poll = app.Go([](const base::Context&) {});
  EXPECT_EQ(App::Refusal(poll).status, 429);

  release.set_value();
  // get returns once an answer is delivered, and Start gives the place back before that, so the
  // next call needs no retry.
  for (auto& f : held) EXPECT_EQ(f.get().body["ok"], true);
  // The places are left before the answers go out: the next call runs.
  std::promise<CallReply> next;
  app.CallAsync("n", "Slow.Quick", "[]", [&](CallReply r) { next.set_value(std::move(r)); });
  EXPECT_EQ(next.get_future().get().body, (base::Json{{"ok", true}, {"result", 1}}));
}

// The kernel counts threads against a user's process limit, which binds every
// user but root: the child drops to another user whose limit is spent, so
// that no thread can start.
void CallWithoutThreads() {
  // The group is changed first, because after setuid the process no longer has the right to do so.
  // Each way to fail has an exit code of its own, from 2 to 6, so that a failed run tells which
  // step it was.
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
  rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(3);
  App app(AppOptions{});
  Service s("Any");
  s.Add("Quick", [] { return 1; });
  if (app.Register(std::move(s))) std::_Exit(4);
  std::optional<CallReply> reply;
  app.CallAsync("c", "Any.Quick", "[]", [&](CallReply r) { reply = std::move(r); });
  // The refusal must have come before CallAsync returned, as there is no thread that could bring
  // it later.
  if (!reply) std::_Exit(5);
  std::string message = reply->body["message"];
  std::fprintf(stderr, "%d %s\n", reply->status, message.c_str());
  // _Exit ends the child at once, without running destructors or exit handlers.
  std::_Exit(reply->status == 503 && message.starts_with("start a thread for the call: ") ? 0 : 6);
}

TEST(AppDeathTest, AThreadThatCannotStartIsAnErrorAnswerNotAnAbort) {
  // Runs in a child process, since the dropped user and the spent limit cannot be undone in the
  // test program. The pattern also checks the status and the system's own text on standard error.
  EXPECT_EXIT(CallWithoutThreads(), ::testing::ExitedWithCode(0), "^503 start a thread for the call: Resource temporarily unavailable\n$");
}

// Covers both orders: a cancel that finds its call running and one that comes before the call
// exists.
TEST_F(AppTest, CancelEndsTheCallsContextEvenWhenItArrivesFirst) {
  std::promise<base::Error> ended;
  std::promise<void> started;
  Service s("Slow");
  s.Add("Sleep", [&](const base::Context& ctx) -> base::Error {
    started.set_value();
    // Far longer than the one second allowed below, so a prompt end can only come from the cancel.
    base::Error err = ctx.SleepFor(20s);
    ended.set_value(err);
    return err;
  });
  s.Add("Check", [](const base::Context& ctx) { return ctx.Done(); });
  ASSERT_FALSE(app->Register(std::move(s)));

  std::promise<CallReply> reply;
  app->CallAsync("slow-1", "Slow.Sleep", "[]", [&](CallReply r) { reply.set_value(std::move(r)); });
  // By the time the method runs, its id is in the table, so the cancel below ends a running call
  // and is not kept as an early one.
  started.get_future().wait();
  auto t0 = std::chrono::steady_clock::now();
  app->Cancel("slow-1");
  auto fut = ended.get_future();
  ASSERT_EQ(fut.wait_for(1s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(base::Is(fut.get(), base::Canceled()));
  EXPECT_EQ(reply.get_future().get().body["message"], "context canceled");

  // A cancel that overtakes its call ends the call as it starts; other calls are untouched.
  app->Cancel("early-1");
  // The context is already done when the method looks at it. The method still runs: an early
  // cancel ends the context, not the call itself.
  EXPECT_EQ(app->Call("early-1", "Slow.Check", "[]").body["result"], true);
  EXPECT_EQ(app->Call("other-1", "Slow.Check", "[]").body["result"], false);
}

// The id is taken while the first call is held and free again after its answer.
TEST_F(AppTest, ARunningCallIdCannotBeUsedTwice) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  Service s("Slow");
  s.Add("Hold", [&] {
    started.set_value();
    released.wait();
  });
  s.Add("Quick", [] { return 1; });
  ASSERT_FALSE(app->Register(std::move(s)));
  std::promise<CallReply> first;
  app->CallAsync("same", "Slow.Hold", "[]", [&](CallReply r) { first.set_value(std::move(r)); });
  started.get_future().wait();
  // Made on the test's own thread while Hold still waits; a second entry under the same id would
  // leave Cancel unable to tell the two apart.
  EXPECT_EQ(app->Call("same", "Slow.Quick", "[]").status, 409);
  release.set_value();
  EXPECT_EQ(first.get_future().get().body["ok"], true);
  // Works because Call removes the id before the first reply is delivered.
  EXPECT_EQ(app->Call("same", "Slow.Quick", "[]").body["result"], 1);
}

// Follows the context given to the hooks from the start of the run to its end.
TEST_F(AppTest, StartHooksRunInRegistrationOrderWithAContextThatEndsAtShutdown) {
  std::vector<std::string> order;
  // A background context does not end by itself, so the final check can pass only if a hook has
  // put the application's context here.
  base::Context hook_ctx = base::Context::Background();
  for (std::string name : {"First", "Second", "Third"}) {
    Service s(name);
    s.OnStart([&order, &hook_ctx, name](const base::Context& ctx) -> base::Error {
      order.push_back(name);
      hook_ctx = ctx;
      return {};
    });
    ASSERT_FALSE(app->Register(std::move(s)));
  }
  FakeFrontend front;
  front.during = [&](App& a) {
    EXPECT_FALSE(hook_ctx.Done());
    a.Quit();
  };
  EXPECT_FALSE(app->Run(front));
  EXPECT_EQ(order, (std::vector<std::string>{"First", "Second", "Third"}));
  EXPECT_TRUE(hook_ctx.Done());
  // Run leaves the application marked as having run, so a service cannot be added afterwards
  // either.
  EXPECT_TRUE(app->Register(Service("Late")));
}

// The second of three hooks fails: the first has run, the third must not, and the front end is
// never served.
TEST_F(AppTest, AFailingStartHookFailsTheRunNamingTheService) {
  base::Error cause = base::New("no configuration");
  std::vector<std::string> order;
  base::Context first_ctx = base::Context::Background();
  Service a("Good");
  a.OnStart([&](const base::Context& ctx) -> base::Error {
    order.push_back("Good");
    first_ctx = ctx;
    return {};
  });
  Service b("UpdateService");
  b.OnStart([&](const base::Context&) -> base::Error {
    order.push_back("UpdateService");
    return cause;
  });
  Service c("Never");
  c.OnStart([&](const base::Context&) -> base::Error {
    order.push_back("Never");
    return {};
  });
  ASSERT_FALSE(app->Register(std::move(a)));
  ASSERT_FALSE(app->Register(std::move(b)));
  ASSERT_FALSE(app->Register(std::move(c)));
  FakeFrontend front;
  base::Error err = app->Run(front);
  EXPECT_EQ(err.Text(), "start service UpdateService: no configuration");
  // The wrapping adds the service's name to the text but keeps the original error findable.
  EXPECT_TRUE(base::Is(err, cause));
  EXPECT_FALSE(front.served);
  EXPECT_EQ(order, (std::vector<std::string>{"Good", "UpdateService"}));
  // The first service may have work running on this context, so a failed start has to end it as
  // well.
  EXPECT_TRUE(first_ctx.Done());
}

// The method goes on working for 200 ms after its context ends, and Run has to wait for that too.
TEST_F(AppTest, RunReturnsOnlyAfterCallsInFlightHaveEnded) {
  std::atomic<bool> method_returned{false};
  std::promise<void> started;
  Service s("Slow");
  s.Add("UntilShutdown", [&](const base::Context& ctx) {
    started.set_value();
    (void)ctx.SleepFor(60s);
    // Work after the context ended, as a method that cleans up does.
    std::this_thread::sleep_for(200ms);
    // Set as the very last step, so a Run that merely cancelled the call and did not join its
    // thread would return with this still false.
    method_returned = true;
  });
  ASSERT_FALSE(app->Register(std::move(s)));
  FakeFrontend front;
  front.during = [&](App& a) {
    a.CallAsync("long", "Slow.UntilShutdown", "[]", [](CallReply) {});
    // Quitting before the method runs could get the call refused as a late one, and the test would
    // then show nothing about waiting.
    started.get_future().wait();
    a.Quit();
  };
  EXPECT_FALSE(app->Run(front));
  EXPECT_TRUE(method_returned);
  // Afterwards calls are refused.
  std::promise<CallReply> late;
  app->CallAsync("late", "Slow.UntilShutdown", "[]", [&](CallReply r) { late.set_value(std::move(r)); });
  // The refusal is given inside CallAsync, so this does not block.
  CallReply r = late.get_future().get();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body["message"], "the launcher is stopping");
}

// A Quit from a start hook comes before Run has a front end to stop, so it must be remembered.
TEST_F(AppTest, QuitBeforeServingEndsTheRunAtOnce) {
  Service s("Quitter");
  // A plain pointer, as the fixture goes on owning the application.
  App* a = app.get();
  s.OnStart([a](const base::Context&) -> base::Error {
    a->Quit();
    return {};
  });
  ASSERT_FALSE(app->Register(std::move(s)));
  FakeFrontend front;
  EXPECT_FALSE(app->Run(front));
  // Serve is still called, but Stop has come before it, so it returns at once and the run ends
  // without an error.
  EXPECT_TRUE(front.served);
}

}  // namespace
}  // namespace wl::shell
