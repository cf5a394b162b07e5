/*
 * Runs StatusWatch against a stream, clock and client mark that the test sets by hand, so that
 * each reason to keep or drop answers can be tried alone. A round goes through Begin, Connect, the
 * two further queries and Finish, and a counter in the ask callbacks tells whether an answer was
 * asked or given again. The tests prime a watch, change one input and read that counter after the
 * next round. The last test leaves the watch aside and checks the mark of the context files on
 * real files in a temporary folder.
 */
#include "launcher/deployment/status_watch.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include "launcher/deployment/testutil.h"
#include "launcher/docker/context_files.h"

namespace wl::deployment {
namespace {

using namespace testutil;

// The engine's stream as the test sets it; Follow calls are recorded.
class TestEvents final : public docker::EngineEvents {
 public:
  // The command is dropped, so no stream runs. StatusRound::Connect calls this only after a
  // connection that was asked afresh and succeeded; a reused one adds nothing to the list.
  void Follow(const std::string& endpoint, docker::Command) override {
    std::lock_guard<std::mutex> lock(mu);
    followed.push_back(endpoint);
  }
  State state() const override {
    std::lock_guard<std::mutex> lock(mu);
    return now;
  }
  mutable std::mutex mu;
  // Live from the start, since Finish keeps good answers only when the stream was live at Begin.
  State now{.generation = 1, .live = true};
  std::vector<std::string> followed;
};

// A watch over a test stream and a client folder of the test's own.
class Rounds {
 public:
  Rounds() {
    Engine(script_);
    dir_.Write("docker/config.json", R"({"currentContext":"default"})");
    auto events = std::make_unique<TestEvents>();
    // Taken before the pointer moves into the options: the watch owns the stream from then on, and
    // events_ is valid only as long as watch_ lives.
    events_ = events.get();
    // Both ages stay at their defaults, 60 s and 30 s, which the clock steps in the tests count
    // on. The callbacks capture this, so a Rounds must stay where it was built.
    watch_ = std::make_unique<StatusWatch>(StatusWatchOptions{.client_config = dir_.Join("docker"),
                                                              .events = std::move(events),
                                                              .now = [this] { return clock_; },
                                                              .client_files = [this] { return client_files_; }});
    launcher_.record.image_id = TestImageId('a');
  }

  // One status's round: the three answers, each counted when asked.
  bool Round(const base::Context& ctx = Bg(), bool fail = false) {
    StatusRound round = watch_->Begin(launcher_);
    base::Result<docker::Client> c = round.Connect([&](std::string* endpoint) -> base::Result<docker::Client> {
      // Counted inside the callback, which runs only when the round holds no kept answer for this
      // query.
      ++asked_;
      *endpoint = endpoint_;
      // The endpoint is written before the failure returns, because a resting failure is tied to
      // the socket of the endpoint it reached.
      if (fail) return base::Fail("Docker is not available: Cannot connect to the Docker daemon");
      return docker::Connect(Bg(), script_.command());
    });
    // After a failed connection nothing more is asked: a round with a container or image answer no
    // longer counts as a failed connection and would not rest.
    if (c && fail_inspection_) {
      (void)round.InspectManaged([&]() -> base::Result<std::optional<docker::Container>> {
        ++asked_;
        return base::Fail("Docker command failed: exit status 1");
      });
    } else if (c) {
      (void)round.InspectManaged([&]() -> base::Result<std::optional<docker::Container>> {
        ++asked_;
        return std::optional<docker::Container>();
      });
      (void)round.ImageIDs([&]() -> base::Result<std::vector<std::string>> {
        ++asked_;
        return std::vector<std::string>{TestImageId('a')};
      });
    }
    // Read before Finish, which may move the round's contents into the kept copy.
    const bool reused = round.reused();
    watch_->Finish(std::move(round), ctx);
    return reused;
  }

  Scripted script_;
  TempDir dir_;
  TestEvents* events_ = nullptr;
  // Stands still unless a test moves it, so a slow run does not age the answers.
  base::Clock::time_point clock_ = base::Clock::now();
  std::unique_ptr<StatusWatch> watch_;
  LauncherState launcher_;
  int asked_ = 0;
  // What a failing connection reached, and the client programs' mark.
  std::string endpoint_;
  std::string client_files_ = "client 1";
  bool fail_inspection_ = false;
};

TEST(StatusWatch, GivesTheAnswersAgainWhileNothingChanges) {
  Rounds w;
  EXPECT_FALSE(w.Round());
  EXPECT_EQ(w.asked_, 3);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(w.Round());
  EXPECT_EQ(w.asked_, 3);
  EXPECT_EQ(w.watch_->counts().rounds, 6u);
  EXPECT_EQ(w.watch_->counts().reused, 5u);
  // The engine that answered is the one followed, once.
  EXPECT_EQ(w.events_->followed, std::vector<std::string>{kSock});
}

TEST(StatusWatch, AsksAgainAfterEveryKindOfChange) {
  struct Case {
    const char* name;
    std::function<void(Rounds&)> change;
    // The change lasts: the round after it is not kept either.
    bool lasting = false;
  };
  // A passing change is part of the new round's key or age, so its answers are kept and the round
  // after reuses them. A stream not live or a busy launcher also forbids keeping, hence lasting.
  // The age limit is strict: at exactly 60 s the answers are too old.
  const Case cases[] = {
      {"an engine event", [](Rounds& w) { ++w.events_->now.generation; }},
      {"the stream not followed", [](Rounds& w) { w.events_->now.live = false; }, true},
      {"the stream restarted",
       [](Rounds& w) {
         w.events_->now.generation += 2;  // an end and a start
       }},
      {"the current context chosen",
       [](Rounds& w) {
         // Written beside and renamed over, as the client does.
         w.dir_.Write("docker/config.json.new", R"({"currentContext":"other"})");
         ASSERT_EQ(::rename(w.dir_.Join("docker/config.json.new").c_str(), w.dir_.Join("docker/config.json").c_str()),
                   0);
       }},
      {"a context added", [](Rounds& w) { w.dir_.Write("docker/contexts/meta/0a1b/meta.json", "{}"); }},
      {"the record written", [](Rounds& w) { w.launcher_.record.image_id = TestImageId('b'); }},
      {"a failed action",
       [](Rounds& w) {
         // The key compares the pointer, not the contents, so a new failure object counts as a
         // change even if its text is the same.
         w.launcher_.last_failure = std::make_shared<ActionFailure>(ActionFailure{.action = "start"});
       }},
      {"an action running", [](Rounds& w) { w.launcher_.busy = true; }, true},
      {"a busy text set or cleared", [](Rounds& w) { w.watch_->Invalidate(); }},
      {"a minute passed", [](Rounds& w) { w.clock_ += std::chrono::seconds(60); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rounds w;
    (void)w.Round();
    // Proves that answers were being reused before the change; without it, the asking afterwards
    // would show nothing.
    ASSERT_TRUE(w.Round());
    c.change(w);
    const int before = w.asked_;
    EXPECT_FALSE(w.Round());
    EXPECT_EQ(w.asked_, before + 3);
    EXPECT_EQ(w.Round(), !c.lasting);
  }
}

TEST(StatusWatch, KeepsNoFailedQueryBeyondTheConnectionAndNothingOfAStatusCutShort) {
  Rounds w;
  w.fail_inspection_ = true;
  EXPECT_FALSE(w.Round());
  EXPECT_FALSE(w.Round());
  // Two rounds of two asks each: the connection succeeds, the inspection fails, and the image
  // listing is not reached.
  EXPECT_EQ(w.asked_, 4);
  w.fail_inspection_ = false;
  {
    base::ScopedContext cut = base::WithCancel(Bg());
    cut.Cancel();
    EXPECT_FALSE(w.Round(cut.ctx()));
    // This failure would rest if its context were not cancelled. Had either cut round been kept,
    // this round or the next would be reused.
    EXPECT_FALSE(w.Round(cut.ctx(), /*fail=*/true));
  }
  EXPECT_FALSE(w.Round());
  EXPECT_TRUE(w.Round());
}

// A failed connection rests while nothing it depends on changes, though no
// stream follows an engine then; each of these ends the rest at the next
// round.
TEST(StatusWatch, AFailedConnectionRestsUntilWhatItDependsOnChanges) {
  struct Case {
    std::string name;
    std::function<void(Rounds&)> change;
  };
  const std::vector<Case> cases = {
      {"the socket appears", [](Rounds& w) { w.dir_.Write("engine/docker.sock", ""); }},
      {"a client program appears", [](Rounds& w) { w.client_files_ = "client 2"; }},
      {"the context files change", [](Rounds& w) { w.dir_.Write("docker/config.json", R"({"currentContext":"x"})"); }},
      {"thirty seconds pass", [](Rounds& w) { w.clock_ += std::chrono::seconds(30); }},
      {"an action runs", [](Rounds& w) { w.launcher_.busy = true; }},
      {"the launcher changed something", [](Rounds& w) { w.watch_->Invalidate(); }},
      {"the record changes", [](Rounds& w) { w.launcher_.record.image_id = TestImageId('b'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rounds w;
    w.events_->now.live = false;
    w.endpoint_ = "unix://" + w.dir_.Join("engine/docker.sock");
    // The first failure names an endpoint not watched yet: asked once more.
    EXPECT_FALSE(w.Round(Bg(), /*fail=*/true));
    // The first failure was kept with its mark set to "unknown", which differs from the mark taken
    // now, so the connection is asked again. This time the watched and reached endpoints agree and
    // the real mark stays.
    EXPECT_FALSE(w.Round(Bg(), /*fail=*/true));
    EXPECT_EQ(w.asked_, 2);
    w.events_->now.generation += 5;  // an old stream's events say nothing here
    // 29 s is still under the 30 s limit. Reuse does not renew the age, so the case that adds 30 s
    // arrives at 59 s.
    w.clock_ += std::chrono::seconds(29);
    EXPECT_TRUE(w.Round(Bg(), /*fail=*/true));
    EXPECT_EQ(w.asked_, 2);
    c.change(w);
    EXPECT_FALSE(w.Round(Bg(), /*fail=*/true));
    // One ask, not three: a round whose connection fails stops there.
    EXPECT_EQ(w.asked_, 3);
  }
}

// Without a client there is no endpoint: the failure rests at once.
TEST(StatusWatch, NoClientRestsFromTheFirstFailure) {
  Rounds w;
  // The endpoint reached equals the one watched at Begin, so Finish leaves the mark as it is and
  // no second ask is needed.
  EXPECT_FALSE(w.Round(Bg(), /*fail=*/true));
  EXPECT_TRUE(w.Round(Bg(), /*fail=*/true));
  EXPECT_EQ(w.asked_, 1);
  // The engine answers again once its client is found: good answers follow.
  w.client_files_ = "client 2";
  EXPECT_FALSE(w.Round());
  EXPECT_TRUE(w.Round());
}

TEST(StatusWatch, AnswersMissingFromTheKeptOnesAreAskedAndKeepNothing) {
  Rounds w;
  // Keeps a connection alone, leaving the container and image slots unfilled for the next round.
  StatusRound first = w.watch_->Begin(w.launcher_);
  (void)first.Connect([&] { return docker::Connect(Bg(), w.script_.command()); });
  w.watch_->Finish(std::move(first), Bg());

  StatusRound second = w.watch_->Begin(w.launcher_);
  // This callback would fail, so a good result can only be the kept one.
  EXPECT_TRUE(second.Connect([]() -> base::Result<docker::Client> { return base::Fail("not asked"); }));
  EXPECT_TRUE(second.reused());
  base::Result<std::vector<std::string>> ids =
      second.ImageIDs([]() -> base::Result<std::vector<std::string>> { return std::vector<std::string>{"x"}; });
  EXPECT_EQ(ids.value_or(std::vector<std::string>{}), std::vector<std::string>{"x"});
  // One query asked is enough to end reused(), though the connection was a kept answer.
  EXPECT_FALSE(second.reused());
}

TEST(ContextFiles, TheFingerprintChangesWithEveryFileThatChoosesTheEngine) {
  TempDir dir;
  const std::string folder = dir.Join("docker");
  std::string last = docker::ContextFilesFingerprint(folder);
  // Moves last forward at each call, so it tells of changes since the previous call, not since the
  // start.
  auto changed = [&] {
    std::string now = docker::ContextFilesFingerprint(folder);
    bool differs = now != last;
    last = now;
    return differs;
  };
  EXPECT_FALSE(changed());
  dir.Write("docker/config.json", "{}");
  EXPECT_TRUE(changed());
  dir.Write("docker/contexts/meta/abc/meta.json", R"({"Name":"a"})");
  EXPECT_TRUE(changed());
  EXPECT_FALSE(changed());
  // The new text is as long as the old, so the file's size alone could not show the change.
  dir.Write("docker/contexts/meta/abc/meta.json", R"({"Name":"b"})");
  EXPECT_TRUE(changed());
  ASSERT_EQ(::unlink(dir.Join("docker/contexts/meta/abc/meta.json").c_str()), 0);
  EXPECT_TRUE(changed());
  // The client's folder: DOCKER_CONFIG, else the home's .docker.
  docker::Environ env;
  env.environment = std::vector<std::string>{"HOME=/home/u"};
  EXPECT_EQ(docker::ClientConfigFolder(env), "/home/u/.docker");
  // HOME stays set and comes first in the list, yet DOCKER_CONFIG wins.
  env.environment->push_back("DOCKER_CONFIG=/etc/dc");
  EXPECT_EQ(docker::ClientConfigFolder(env), "/etc/dc");
}

}  // namespace
}  // namespace wl::deployment
