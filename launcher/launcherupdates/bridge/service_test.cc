// The update service over a real shell application (its start hook, events
// and bound calls), a strict fake of the shell's self-updater, a clock the
// test ticks, and the release notes from a loopback HTTPS release service.
#include "launcher/launcherupdates/bridge/service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "shell/testing_util.h"
#include "testing/support/https_fixture.h"
#include "testing/support/gate.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

namespace wl::launcherupdates::bridge {
namespace {

// Ends in the stable channel's name. ChannelManifestUrl replaces only that last segment to form
// the beta and alpha addresses.
constexpr char kManifestPath[] = "/api/launcher/v1/updates/stable";
// Must name the version that Found() returns by default; the notes of another version would not
// reach the fixture's handler.
constexpr char kNotesPath[] = "/api/launcher/v1/changelog/1.3.0";
constexpr char kChangelog[] = "## 1.3.0\n\n- Faster start\n";
// Compared in full behind two log prefixes, that of a refused manual check and that of a refused
// automatic one.
constexpr char kBusy[] = "Another Launcher update action is still running. Try again when it finishes.";

// Has no artifact, signature or metadata: FakeUpdater hands it straight to the service, so
// ChannelProvider never verifies it. Its notes differ from kChangelog, which lets a test tell
// which source the status took.
UpdaterRelease Found(std::string version = "1.3.0") {
  UpdaterRelease r;
  r.version = std::move(version);
  r.channel = "stable";
  r.name = "Wintrope Launcher " + r.version;
  r.notes = "manifest notes";
  return r;
}

using test::Gate;

// Strict: an operation the test did not script fails the test.
class FakeUpdater final : public SelfUpdater {
 public:
  // Succeeds by default, unlike the other operations, so tests that are not about configuring need
  // no script for it. It is called with mu_ held and must not call checks(), configured() or
  // settings(), which lock the same mutex.
  std::function<base::Error(const SelfUpdaterSettings&)> configure = [](const SelfUpdaterSettings&) { return base::Error(); };
  // Empty means not expected. Check reads it without the lock, so a test may replace it only while
  // no check is running.
  std::function<base::Result<std::optional<UpdaterRelease>>()> check;
  std::function<base::Error(const InstallObserver&)> install;
  std::function<base::Error()> restart;
  // Why the last replacement was not applied, given once at start.
  std::string not_applied;
  // Has no lock: tests read it after ServiceStartup has returned, by which time Recover is
  // expected to have run.
  int recovered = 0;

  // The exchange empties not_applied, so a second call would get no reason, and recovered would
  // show that it was made.
  std::string Recover() override {
    ++recovered;
    return std::exchange(not_applied, "");
  }

  // Counts the attempt and keeps the settings even when the script refuses them. The move comes
  // last because the script reads s first.
  base::Error Configure(SelfUpdaterSettings s) override {
    std::lock_guard lock(mu_);
    ++configured_;
    base::Error err = configure(s);
    settings_ = std::move(s);
    return err;
  }
  // The call is counted in a scope of its own, so mu_ is free while the script runs and a script
  // may block or read the counters.
  base::Result<std::optional<UpdaterRelease>> Check(const base::Context&) override {
    {
      std::lock_guard lock(mu_);
      ++checks_;
      cv_.notify_all();
    }
    // ADD_FAILURE marks the test as failed and goes on, since a fatal assertion cannot be used in
    // a function that returns a value. The error then gives the service an ordinary failure to
    // handle.
    if (!check) {
      ADD_FAILURE() << "unexpected Check";
      return base::Fail("unexpected");
    }
    return check();
  }
  // Runs the script on the caller's thread without mu_, so a script can hold a download open while
  // another thread uses the service.
  base::Error DownloadAndInstall(const base::Context&, const InstallObserver& observer) override {
    if (!install) {
      ADD_FAILURE() << "unexpected DownloadAndInstall";
      return base::New("unexpected");
    }
    return install(observer);
  }
  base::Error Restart(const base::Context&) override {
    if (!restart) {
      ADD_FAILURE() << "unexpected Restart";
      return base::New("unexpected");
    }
    return restart();
  }

  int checks() {
    std::lock_guard lock(mu_);
    return checks_;
  }
  int configured() {
    std::lock_guard lock(mu_);
    return configured_;
  }
  // Valid while the fake lives; read once the start has configured it.
  const SelfUpdaterSettings& settings() {
    // The lock covers only the taking of the reference. The caller reads after it is released, so
    // no Configure may run at that time.
    std::lock_guard lock(mu_);
    return settings_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int checks_ = 0;
  int configured_ = 0;
  SelfUpdaterSettings settings_;
};

// The automatic checks' clock: a tick comes when the test gives one.
class FakeClock {
 public:
  // The factory and its tickers refer to this clock, so it must outlive the service. Each ticker
  // made adds one period, and an empty periods() therefore shows that no loop asked for a ticker.
  TickerFactory Factory() {
    return [this](std::chrono::nanoseconds period) -> std::unique_ptr<Ticker> {
      std::lock_guard lock(mu_);
      periods_.push_back(period);
      return std::make_unique<FakeTicker>(*this);
    };
  }
  // Ticks are counted, so one given before the loop waits is kept for its next Wait. SteadyTicker
  // drops such ticks instead.
  void Tick() {
    std::lock_guard lock(mu_);
    ++ticks_;
    cv_.notify_all();
  }
  // Waits until the check loop has waited for a tick n times: the checks
  // before have ended.
  void WaitForWaits(int n) {
    // n counts from the clock's creation, not from the last call: 1 means that the check at start
    // has ended, 2 that the check after the first tick has too.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waits_ >= n; });
  }
  std::vector<std::chrono::nanoseconds> periods() {
    std::lock_guard lock(mu_);
    return periods_;
  }

 private:
  class FakeTicker final : public Ticker {
   public:
    explicit FakeTicker(FakeClock& clock) : clock_(clock) {}
    // Announces the wait before it blocks, which is what WaitForWaits looks for. With ticks_ at 1
    // it returns at once and leaves 0.
    base::Error Wait(const base::Context& ctx) override {
      std::unique_lock lock(clock_.mu_);
      ++clock_.waits_;
      clock_.cv_.notify_all();
      // Waiting through ctx lets the check loop end although no tick comes. In that case no tick
      // is used up.
      if (!ctx.Wait(lock, clock_.cv_, [&] { return clock_.ticks_ > 0; })) return ctx.Err();
      --clock_.ticks_;
      return {};
    }

   private:
    FakeClock& clock_;
  };

  std::mutex mu_;
  // Serves both directions, the test waiting for waits_ and the ticker for ticks_, so each change
  // wakes all waiters.
  std::condition_variable cv_;
  int ticks_ = 0;
  int waits_ = 0;
  std::vector<std::chrono::nanoseconds> periods_;
};

// The events the application sent, as they come.
class EventLog {
 public:
  // The handlers keep this, so the log must outlive the last event. Both names go into one list,
  // which keeps the order of arrival.
  explicit EventLog(shell::App& app) {
    for (std::string_view name : {kChangedEvent, kCheckResultEvent}) {
      // Events can come from the automatic-check thread as well as from the test's own calls,
      // hence the lock.
      app.events().On(std::string(name), [this, name = std::string(name)](const base::Json& data) {
        std::lock_guard lock(mu_);
        events_.push_back({name, data});
        cv_.notify_all();
      });
    }
  }
  std::vector<base::Json> Of(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<base::Json> out;
    for (const auto& [n, d] : events_) {
      if (n == name) out.push_back(d);
    }
    return out;
  }
  // Counts from the application's first event, so earlier ones can satisfy it at once. It returns
  // the latest payload of that name, which is not the one numbered count if more have come.
  base::Json WaitFor(std::string_view name, size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      size_t n = 0;
      for (const auto& e : events_) n += e.first == name;
      return n >= count;
    });
    base::Json last;
    for (const auto& [n, d] : events_) {
      if (n == name) last = d;
    }
    return last;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, base::Json>> events_;
};

// Matches any part of a line, so a caller can leave out a prefix or a tail that varies.
bool Logged(const test::LogCapture& log, std::string_view text) {
  for (const std::string& line : log.Lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Never ends by itself: automatic checks started under it stop only when the service is destroyed.
const base::Context bg = base::Context::Background();

// Each test's Service is a local of the test body, so it goes, with its check thread joined,
// before the updater, clock and application it uses.
class UpdateServiceTest : public test::HttpsFixture {
 protected:
  void SetUp() override {
    // A fatal failure returns only from the function it happens in; the wrapper makes this SetUp
    // stop as well, before it uses server_.
    ASSERT_NO_FATAL_FAILURE(HttpsFixture::SetUp());
    // The body is the same for each status, so with 404 it is the status alone that makes the
    // service keep the manifest's notes.
    server_->Handle("GET", kNotesPath, [this](const httplib::Request&, httplib::Response& res) {
      // The server answers on its own threads while the test may call AnswerNotes.
      std::lock_guard lock(mu_);
      res.status = notes_status_;
      res.set_content(kChangelog, "text/markdown");
    });
  }

  // automatic: the start also starts the automatic checks.
  Options MakeOptions(std::string version = "1.2.0", bool automatic = false) {
    Config c;
    // With zero no check loop starts, and checks come only from the test's own calls.
    c.check_interval = automatic ? std::chrono::hours(6) : std::chrono::nanoseconds::zero();
    c.enabled = true;
    c.manifest_url = server_->Url(kManifestPath);
    // Only has to be accepted as a key at start: the fake updater verifies no signature, so no
    // private key needs to match it.
    c.public_key = std::string(32, 'k');
    c.current_version = std::move(version);
    // Until a channel is stored here, the version decides: 1.2.0 gives stable and 1.3.0-alpha.1
    // gives alpha.
    c.channels = StoredChannels(dir_.Join("updates.json"));
    return Options{.config = c,
                   .updater = &updater_,
                   .manifest_http = TrustingClient(),
                   .changelog_http = TrustingClient(),
                   .ticker = clock_.Factory()};
  }
  void AnswerNotes(int status) {
    std::lock_guard lock(mu_);
    notes_status_ = status;
  }

  std::mutex mu_;
  int notes_status_ = 200;
  test::TempDir dir_;
  FakeUpdater updater_;
  FakeClock clock_;
  test::LogCapture log_;
  shell::App app_{shell::AppOptions{}};
  EventLog events_{app_};
};

TEST_F(UpdateServiceTest, ChecksAtStartAndAtEveryTick) {
  updater_.check = [] { return std::optional(Found()); };
  Service service(MakeOptions("1.2.0", true));
  // An Error converts to true when it holds a failure, so ASSERT_FALSE asserts success.
  ASSERT_FALSE(service.ServiceStartup(app_.context(), &app_));

  // The check at start found an update: its result asks to reveal the
  // notice, with the dialog closed, and the notes are the release service's.
  base::Json result = events_.WaitFor(kCheckResultEvent, 1);
  EXPECT_EQ(result["outcome"], "update_found");
  EXPECT_EQ(result["revealNotice"], true);
  EXPECT_EQ(result["dialog"]["open"], false);
  EXPECT_EQ(result["status"]["phase"], "available");
  EXPECT_EQ(result["status"]["releaseNotes"], kChangelog);
  EXPECT_EQ(result["status"]["notice"]["title"], "Wintrope Launcher 1.3.0 is available");
  EXPECT_EQ(clock_.periods(), std::vector<std::chrono::nanoseconds>{std::chrono::hours(6)});

  // The updater was given the channel provider, and nothing of its own.
  ASSERT_EQ(updater_.configured(), 1);
  const SelfUpdaterSettings& s = updater_.settings();
  EXPECT_EQ(s.current_version, "1.2.0");
  ASSERT_EQ(s.providers.size(), 1u);
  EXPECT_EQ(s.providers[0]->Name(), "wintrope-launcher-channels");
  EXPECT_EQ(s.public_key, std::string(32, 'k'));
  // The shell's updater gets no interval although the service has one of six hours: the service's
  // own loop does the periodic checks.
  EXPECT_EQ(s.check_interval, std::chrono::nanoseconds::zero());
  EXPECT_EQ(s.channel, "stable");
  EXPECT_FALSE(s.update_window);

  // The provider reads this service's manifest address with its client.
  std::string asked;
  server_->Handle("GET", kManifestPath, [&](const httplib::Request& req, httplib::Response& res) {
    asked = req.target;
    res.status = 204;
  });
  // Asks the provider directly, since the fake updater never does. On stable only the stable
  // manifest is read, so one handler is enough. Its 204 comes back as a success that holds no
  // release.
  auto none = s.providers[0]->Check(bg, {.current_version = "1.2.0", .platform = "linux", .arch = "amd64"});
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);
  EXPECT_EQ(asked, std::string(kManifestPath) + "?arch=amd64&channel=stable&platform=linux&version=1.2.0");

  // A tick checks again; a check that reveals nothing sends no result.
  clock_.WaitForWaits(1);
  // Replaced only after the first wait has shown that the check at start is over; before that, the
  // check thread could be reading it.
  updater_.check = [] { return std::optional<UpdaterRelease>(); };
  clock_.Tick();
  // Shows that the ticked check has ended, so the counts below are final: two checks, but still
  // one result.
  clock_.WaitForWaits(2);
  EXPECT_EQ(updater_.checks(), 2);
  EXPECT_EQ(events_.Of(kCheckResultEvent).size(), 1u);
  EXPECT_EQ(service.GetStatus().phase, "current");
  EXPECT_EQ(events_.Of(kChangedEvent).back()["phase"], "current");
}

// The start asks the updater, once, why the last replacement was not applied,
// before the first check; the first status says it and the log has it.
TEST_F(UpdateServiceTest, TheStartShowsAReplacementThatWasNotApplied) {
  updater_.not_applied = "the staged launcher's digest changed";
  updater_.check = [] { return std::optional(Found()); };
  Service service(MakeOptions("1.2.0", true));
  ASSERT_FALSE(service.ServiceStartup(app_.context(), &app_));
  // Read right after the start and without waiting, so Recover has to run within ServiceStartup
  // and not later on the check thread.
  EXPECT_EQ(updater_.recovered, 1);
  const std::string text =
      "Wintrope Launcher could not install the update: the staged launcher's digest changed. Your current app is "
      "unchanged.";
  EXPECT_EQ(service.GetStatus().failure, text);
  EXPECT_TRUE(Logged(log_, "launcherupdates: the last update was not applied: the staged launcher's digest changed"));
  // The check at start finds the release again and keeps the failure beside it.
  base::Json result = events_.WaitFor(kCheckResultEvent, 1);
  EXPECT_EQ(result["status"]["phase"], "available");
  EXPECT_EQ(result["status"]["failure"], text);
}

TEST_F(UpdateServiceTest, KeepsTheManifestNotesWhenTheReleaseServiceHasNone) {
  AnswerNotes(404);
  updater_.check = [] { return std::optional(Found()); };
  Service service(MakeOptions());
  ASSERT_FALSE(service.ServiceStartup(bg, &app_));
  auto result = service.CheckForUpdates(bg);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->status.release_notes, "manifest notes");
  EXPECT_EQ(result->outcome, "update_found");
  // A manual check opens the dialog, while the check at start leaves it closed and asks to reveal
  // the notice.
  EXPECT_TRUE(result->dialog.open);
  int lines = 0;
  // Adds 1 for each matching line. The tail is left out because it holds the reader's own error
  // text.
  for (const std::string& line : log_.Lines()) lines += line.starts_with("launcherupdates: read changelog for 1.3.0: ");
  EXPECT_EQ(lines, 1);
}

TEST_F(UpdateServiceTest, ADownloadReportsProgressAndRefusesChecksMeanwhile) {
  updater_.check = [] { return std::optional(Found()); };
  Service service(MakeOptions());
  ASSERT_FALSE(service.ServiceStartup(bg, &app_));
  ASSERT_TRUE(service.CheckForUpdates(bg));

  // Holds the install between its progress and its verification, so the status and both refusals
  // are tested while the phase is certainly downloading. It must be opened before download.get(),
  // which waits for the install.
  Gate gate;
  updater_.install = [&](const InstallObserver& o) {
    // 10 of 40 is the 25 per cent expected below.
    o.progress(10, 40);
    gate.Wait();
    o.verifying();
    o.installing();
    return base::Error();
  };
  // Needs a thread of its own: DownloadUpdate does not return until the install does, and the
  // install waits for the gate.
  auto download = std::async(std::launch::async, [&] { return service.DownloadUpdate(bg); });
  gate.WaitEntered();
  Status during = service.GetStatus();
  EXPECT_EQ(during.phase, "downloading");
  EXPECT_EQ(during.progress, 25);
  EXPECT_TRUE(during.progress_known);

  // A manual check is refused, logged and reported as a failed result.
  size_t results = events_.Of(kCheckResultEvent).size();
  // Must add exactly one result to those counted above, whatever the first check has sent.
  auto refused = service.CheckForUpdates(bg);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), BusyRefusal()));
  EXPECT_TRUE(Logged(log_, std::string("action=\"check-launcher-updates\" rejected: ") + kBusy));
  ASSERT_EQ(events_.Of(kCheckResultEvent).size(), results + 1);
  EXPECT_EQ(events_.Of(kCheckResultEvent).back()["outcome"], "failed");

  // An automatic one only logs.
  service.CheckInBackground(bg);
  EXPECT_TRUE(Logged(log_, std::string("launcherupdates: automatic check: ") + kBusy));
  EXPECT_EQ(events_.Of(kCheckResultEvent).size(), results + 1);

  gate.Open();
  auto done = download.get();
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(done->phase, "ready");
  std::vector<std::string> phases;
  for (const base::Json& s : events_.Of(kChangedEvent)) phases.push_back(s["phase"]);
  // Takes only the last four, because the check and the start of the download sent changes before
  // them. There must be at least four changes for end() - 4 to be valid.
  std::vector<std::string> tail(phases.end() - 4, phases.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"downloading", "verifying", "installing", "ready"}));
}

TEST_F(UpdateServiceTest, ARestartThatFailsKeepsTheUpdateReady) {
  updater_.check = [] { return std::optional(Found()); };
  updater_.install = [](const InstallObserver&) { return base::Error(); };
  Service service(MakeOptions("1.2.0", true));
  // Registered, not started by hand: Run calls the bound start hook, and the calls below go by
  // name with JSON arguments as the interface's do.
  ASSERT_FALSE(app_.Register(service.Bind(app_)));
  shell::testing::FakeFrontend frontend;
  frontend.during = [&](shell::App& app) {
    // The start hook ran before the front end: the check at start is done or
    // under way; wait for its result.
    events_.WaitFor(kCheckResultEvent, 1);
    // The result can arrive while its check is still finishing, and a download asked for then
    // could be refused as busy. The loop's first wait shows that the check is over.
    clock_.WaitForWaits(1);
    shell::CallReply ready = app.Call("", "UpdateService.DownloadUpdate", "[]");
    ASSERT_EQ(ready.status, 200) << ready.body.dump();
    EXPECT_EQ(ready.body["result"]["phase"], "ready");

    // The failed restart must leave the phase at ready, so the second attempt below needs no new
    // download.
    updater_.restart = [] { return base::New("spawn the replacement: no such file"); };
    shell::CallReply failed = app.Call("", "UpdateService.RestartToUpdate", "[]");
    EXPECT_EQ(failed.body["ok"], false);
    EXPECT_TRUE(Logged(log_, "action=\"restart-to-update\" failed: spawn the replacement: no such file"));
    Status after = service.GetStatus();
    EXPECT_EQ(after.phase, "ready");
    EXPECT_EQ(after.failure, "Wintrope Launcher could not restart into the update. The verified update is still ready.");

    // As the shell's updater does once the replacement process runs.
    updater_.restart = [&app] {
      app.Quit();
      return base::Error();
    };
    shell::CallReply restarted = app.Call("", "UpdateService.RestartToUpdate", "[]");
    EXPECT_EQ(restarted.body["ok"], true) << restarted.body.dump();
  };
  // Run returns once the successful restart has quit the application.
  ASSERT_FALSE(app_.Run(frontend));
  // A restart that succeeds leaves the phase as it is, even after the application has ended.
  EXPECT_EQ(service.GetStatus().phase, "restarting");
}

TEST_F(UpdateServiceTest, TheBoundStatusIsTheStatusRecord) {
  updater_.check = [] { return std::optional(Found()); };
  Service service(MakeOptions());
  ASSERT_FALSE(service.ServiceStartup(bg, &app_));
  ASSERT_TRUE(service.CheckForUpdates(bg));
  shell::Service bound = service.Bind(app_);
  // Calls find methods by text, so a missing or misspelt name would otherwise show only when the
  // interface made the call.
  for (const char* method : {"GetStatus", "CheckForUpdates", "CheckInBackground", "DownloadUpdate", "RestartToUpdate",
                             "SetChannel"}) {
    EXPECT_TRUE(bound.Find(method)) << method;
  }
  auto got = bound.Find("GetStatus")->call(bg, base::Json::array());
  ASSERT_TRUE(got) << got.error().Text();
  // The record converts to ordered JSON; its dump is parsed again to compare it in the same type
  // as the call's result.
  base::OrderedJson want = service.GetStatus();
  EXPECT_EQ(*got, base::Json::parse(want.dump()));
  EXPECT_EQ((*got)["latestVersion"], "1.3.0");
  // Without a failure the member is absent, so a reader has to test for it.
  EXPECT_FALSE(got->contains("failure"));
}

TEST_F(UpdateServiceTest, SetChannelStoresThenChecks) {
  struct Case {
    std::string name;
    bool check_fails;
    std::string phase;
  };
  for (const Case& c : std::vector<Case>{{"the check finds nothing", false, "current"},
                                         {"the check fails", true, "idle"}}) {
    SCOPED_TRACE(c.name);
    // Both rounds use the same folder. Without this the second would start on the beta stored by
    // the first, not on the version's own alpha.
    std::filesystem::remove(dir_.Join("updates.json"));
    updater_.check = [&]() -> base::Result<std::optional<UpdaterRelease>> {
      if (c.check_fails) return base::Fail("manifest: 500 Internal Server Error");
      return std::nullopt;
    };
    // Keeps one round's log lines from answering the other round's search.
    log_.Clear();
    Service service(MakeOptions("1.3.0-alpha.1"));
    ASSERT_FALSE(service.ServiceStartup(bg, &app_));
    EXPECT_EQ(service.GetStatus().channel, "alpha");
    auto set = service.SetChannel(bg, "beta");
    // The channel is stored, so the switch succeeds even when the check fails.
    ASSERT_TRUE(set) << set.error().Text();
    EXPECT_EQ(set->channel, "beta");
    // A check that finds nothing ends in current, a failed one in idle, yet the channel is beta in
    // both.
    EXPECT_EQ(set->phase, c.phase);
    EXPECT_EQ(*base::ReadFile(dir_.Join("updates.json")), R"({"channel":"beta"})");
    EXPECT_EQ(Logged(log_, "action=\"check-launcher-updates\" failed: manifest: 500"), c.check_fails);
  }

  // A channel this build does not offer is refused, logged with the channel.
  Service release(MakeOptions("1.2.0"));
  // The loop has left beta stored in updates.json, and the start still succeeds; it is the switch
  // to beta that this stable version refuses.
  ASSERT_FALSE(release.ServiceStartup(bg, &app_));
  auto refused = release.SetChannel(bg, "beta");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ChannelRefusal()));
  EXPECT_TRUE(Logged(log_, "action=\"set-launcher-channel\" channel=\"beta\" rejected: "));
}

TEST_F(UpdateServiceTest, StartFailures) {
  struct Case {
    std::string name;
    std::function<void(Options&)> change;
    bool with_app;
    std::string error;
  };
  // Each error is a prefix, so a case can leave out the cause that follows it, as the missing
  // updater's does.
  const std::vector<Case> cases = {
      {"no application", [](Options&) {}, false, "the shell's application is unavailable"},
      {"no public key", [](Options& o) { o.config.public_key = "not a key"; }, true,
       "configure Launcher update endpoint: invalid Launcher release identity public key"},
      {"no updater", [](Options& o) { o.updater = nullptr; }, true, "configure the shell's updater: "},
      {"the updater refuses", [](Options&) {}, true, "configure the shell's updater: no staging folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew in each round because it refers to that round's case. Only the last case makes the
    // updater refuse.
    updater_.configure = [&](const SelfUpdaterSettings&) {
      return c.name == "the updater refuses" ? base::New("no staging folder") : base::Error();
    };
    // Automatic checks are asked for, so the empty event log and periods after the loop show that
    // a failed start begins none.
    Options o = MakeOptions("1.2.0", true);
    c.change(o);
    Service service(std::move(o));
    base::Error err = service.ServiceStartup(bg, c.with_app ? &app_ : nullptr);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with(c.error)) << err.Text();
  }
  EXPECT_TRUE(events_.Of(kCheckResultEvent).empty());
  EXPECT_TRUE(clock_.periods().empty());
}

TEST_F(UpdateServiceTest, BeforeStartNothingRunsAndNothingIsSent) {
  Service service(MakeOptions());
  auto check = service.CheckForUpdates(bg);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().Text(), "Launcher update runtime has not started");
  EXPECT_EQ(updater_.checks(), 0);
  EXPECT_TRUE(events_.Of(kCheckResultEvent).empty());
  EXPECT_TRUE(events_.Of(kChangedEvent).empty());

  // Updates turned off: the start configures nothing and checks nothing.
  Options off = MakeOptions("1.2.0", true);
  // The options still ask for automatic checks, so this flag alone has to keep the loop from
  // starting.
  off.config.enabled = false;
  Service disabled(std::move(off));
  ASSERT_FALSE(disabled.ServiceStartup(bg, &app_));
  // Returns without asking the updater and without a log line, unlike a background check that is
  // refused as busy.
  disabled.CheckInBackground(bg);
  EXPECT_EQ(updater_.configured(), 0);
  EXPECT_EQ(updater_.checks(), 0);
  EXPECT_TRUE(clock_.periods().empty());
  EXPECT_FALSE(Logged(log_, "launcherupdates: automatic check"));
}

TEST(SteadyTicker, EndsWithItsContext) {
  auto ticker = NewSteadyTicker(std::chrono::hours(6));
  base::ScopedContext ctx = base::WithCancel(base::Context::Background());
  // Cancelled before the wait, so even a six-hour period returns at once, with the context's error
  // and not a tick.
  ctx.Cancel();
  EXPECT_TRUE(base::Is(ticker->Wait(ctx.ctx()), base::Canceled()));

  // A period this short is over almost at once, so the wait ends with a tick, which is reported as
  // no error.
  auto quick = NewSteadyTicker(std::chrono::nanoseconds(1));
  EXPECT_FALSE(quick->Wait(base::Context::Background()));
}

}  // namespace
}  // namespace wl::launcherupdates::bridge
