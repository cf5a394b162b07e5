// Server updates over temporary folders: the availability rule, the checks
// and guards of an update and a revert, release notes, and a revert cycle on
// the records. The release service and the notes are strict fakes. A setup
// worker begun here dials a fake server that holds the dial until the test
// lets it go, then refuses it at the host key, which ends the worker for good.
#include "launcher/remotedeployment/updates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "launcher/remotedeployment/key_test_tools.h"
#include "launcher/remotedeployment/manager.h"
#include "testing/support/field_errors.h"
#include "testing/support/temp_dir.h"

namespace wl::remotedeployment {

// Goes behind the Manager's public calls, so a test can plant any setup record, read it back and
// find the worker without running a real setup.
class ManagerTestAccess {
 public:
  // Replaces the whole record inside UpdateSetup's callback. Fields the test leaves at their
  // defaults overwrite what was stored before.
  static base::Error Put(Manager& m, std::string_view id, const SetupStatus& record) {
    return m.UpdateSetup(id, [&](SetupStatus& s) { s = record; });
  }
  static SetupStatus Stored(const Manager& m, std::string_view id) { return m.SetupRecord(id); }
  // The end of the worker registered for id, or none.
  static std::optional<std::shared_future<void>> Worker(Manager& m, std::string_view id) {
    // The lock covers the lookup alone. The shared future is copied out, so EndWorker can block on
    // it without holding mu_.
    std::lock_guard lock(m.mu_);
    auto it = m.workers_.find(id);
    if (it == m.workers_.end()) return std::nullopt;
    return it->second.done;
  }
};

namespace {

using Access = ManagerTestAccess;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

constexpr std::string_view kAddress = "192.0.2.10";
// The two versions come from managed_by in the guard test's record and launcher_version in Bed's
// options. Change them together.
constexpr std::string_view kNewerMessage =
    "Launcher 1.5.0 last set up this server, which is newer than this Launcher (1.4.0). Update Launcher to change "
    "Wintrope on it.";
constexpr std::string_view kUpToDate = "Wintrope on your server is up to date.";
constexpr std::string_view kNoEarlier = "There is no earlier release on your server to go back to.";
constexpr std::string_view kWait = "Wait for setup on your server to finish first.";

Release R(std::string version, char digit, std::string architecture = "amd64") {
  // The digit is repeated 64 times, the length of a SHA-256 digest in hex, so it stands for the
  // image: R("1.2.0", 'a') and R("1.3.0", 'a') differ in version but share one image, while 'b' is
  // another image.
  return Release{std::move(version), std::move(architecture),
                 "127.0.0.1:5000/wintrope/headless@sha256:" + std::string(64, digit)};
}

// A ready server running release on channel.
SetupStatus Running(const Release& release, std::string channel = "") {
  // With no channel given, channel stays empty while running_channel becomes "latest"; "beta" goes
  // into both. release equals running, so the record has no pending change, and previous stays
  // empty.
  return SetupStatus{.state = "ready", .release = release, .installed = true, .running = release,
                     .running_channel = channel.empty() ? "latest" : channel, .channel = channel};
}

// Dials wait until the test lets them go, or until their context ends.
class HeldServer {
 public:
  // The returned function keeps a pointer to this object, so the server must outlive the manager
  // that dials through it.
  Dial AsDial() {
    return [this](const base::Context& ctx, const Request& r, const HostKeyCallback& check,
                  const std::optional<PublicKey>&) -> base::Result<std::unique_ptr<Connection>> {
      std::unique_lock lock(mu_);
      // Dials are numbered from 0 and each passes once released_ exceeds its number: the first
      // needs one Release, the second needs two. A Release that comes before its dial still
      // counts, so the test need not wait for the dial to begin.
      const int index = dials_++;
      ctx.Wait(lock, cv_, [&] { return released_ > index; });
      // The wait also ends with the context. If the count has not passed this dial's number by
      // then, no Release was meant for it and the context's error is the result.
      if (released_ <= index) return base::Fail(ctx.Err());
      // The host-key check is the caller's code, so it runs without mu_; Release and other dials
      // are not held up by it.
      lock.unlock();
      if (base::Error err = check(r.address, Endpoint(r), stranger_)) return base::Fail(err);
      ADD_FAILURE() << "the host-key check took a key it does not trust";
      return base::Fail("unexpected");
    };
  }
  void Release() {
    std::lock_guard lock(mu_);
    ++released_;
    // Waiting dials share one condition variable but wait for different counts, so all are woken
    // and each tests its own number.
    cv_.notify_all();
  }

 private:
  // Comes from a different MakeHostKey call than the key Bed writes to the trust file, so the
  // host-key check has a known server presenting the wrong key.
  const PublicKey stranger_ = MakeHostKey();
  std::mutex mu_;
  std::condition_variable cv_;
  int dials_ = 0;
  int released_ = 0;
};

// A manager over its own folders with one saved, trusted server, a release
// service that answers what the test sets (and records what it was asked),
// and release notes by version.
class Bed {
 public:
  // change runs after the defaults are filled in and before the manager is built, so a test can
  // remove a hook by setting it to nullptr.
  explicit Bed(std::function<void(Options&)> change = nullptr) {
    dir_.Write("remote-host-trust.json",
               base::OrderedJson{{std::string(kAddress) + ":22", MakeHostKey().KeyLine()}}.dump());
    Options o{
        .trust_path = dir_.Join("remote-host-trust.json"),
        .auth_path = dir_.Join("state/server_auth.json"),
        .dial = server_.AsDial(),
        .logger =
            [this](std::string_view line) {
              std::lock_guard lock(mu_);
              log_.emplace_back(line);
            },
        .launcher_version = "1.4.0",
        .key_directory = dir_.Join("ssh"),
        .resolve_release = [this](const base::Context&, std::string_view channel,
                                  std::string_view architecture) -> base::Result<Release> {
          std::lock_guard lock(mu_);
          // Recorded before the answer is looked up, so TakeAsked also shows requests that end in
          // an error.
          asked_.emplace_back(channel, architecture);
          // A test that sets no answer thereby claims that the service is not asked; a request
          // then fails the test instead of passing as an ordinary error.
          if (!answer_) {
            ADD_FAILURE() << "the release service was asked for " << channel << " " << architecture;
            return base::Fail("no release service");
          }
          return *answer_;
        },
        .changelog = [this](const base::Context&, std::string_view version) -> base::Result<std::string> {
          std::lock_guard lock(mu_);
          notes_asked_.emplace_back(version);
          auto it = notes_.find(version);
          if (it == notes_.end()) {
            ADD_FAILURE() << "release notes asked for " << version;
            return base::Fail("no notes");
          }
          return it->second;
        },
    };
    if (change) change(o);
    base::Result<std::unique_ptr<Manager>> m = Manager::New(std::move(o));
    // The ASSERT macros return from the function and cannot be used in a constructor, so a failure
    // is recorded here and the next line leaves early.
    EXPECT_TRUE(m) << m.error().Text();
    if (!m) return;
    m_ = std::move(*m);
    base::Result<std::string> id = m_->Register(
        "", Request{.address = std::string(kAddress), .port = "22", .user = "admin", .method = "password",
                    .password = "ssh-pw-1", .dedicated = true});
    EXPECT_TRUE(id) << id.error().Text();
    id_ = id.value_or("");
  }

  Manager& m() { return *m_; }
  const std::string& id() const { return id_; }
  // A failed ASSERT returns from Put alone; the calling test is marked as failed but goes on.
  void Put(const SetupStatus& record) { ASSERT_FALSE(Access::Put(*m_, id_, record)); }
  SetupStatus Stored() const { return Access::Stored(*m_, id_); }

  // The answer stays until it is replaced, so a check and the update after it get the same
  // release.
  void Answer(base::Result<Release> answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  void Notes(std::string version, base::Result<std::string> notes) {
    std::lock_guard lock(mu_);
    notes_.insert_or_assign(std::move(version), std::move(notes));
  }
  // Hands over the requests and empties the list, so the next call returns just those made since.
  // The other Take methods work the same way.
  std::vector<std::pair<std::string, std::string>> TakeAsked() {
    std::lock_guard lock(mu_);
    return std::exchange(asked_, {});
  }
  std::vector<std::string> TakeNotesAsked() {
    std::lock_guard lock(mu_);
    return std::exchange(notes_asked_, {});
  }
  std::vector<std::string> TakeLog() {
    std::lock_guard lock(mu_);
    return std::exchange(log_, {});
  }

  // Lets the setup worker begun for the server end, and waits for it.
  void EndWorker() {
    // The future is fetched before the dial is released, since afterwards the worker may end and
    // no longer be found. One Release is enough because the refused host key ends the worker; the
    // wait has no time limit.
    std::optional<std::shared_future<void>> done = Access::Worker(*m_, id_);
    ASSERT_TRUE(done) << "no worker runs";
    server_.Release();
    done->wait();
  }
  bool WorkerRuns() { return Access::Worker(*m_, id_).has_value(); }

 private:
  test::TempDir dir_;
  HeldServer server_;
  // Guards the answers, notes and recorded calls that the hooks share with the test. The hooks
  // lock it themselves, so it must not be held while calling the manager.
  std::mutex mu_;
  std::optional<base::Result<Release>> answer_;
  // std::less<> lets the changelog hook look up a string_view without building a string.
  std::map<std::string, base::Result<std::string>, std::less<>> notes_;
  std::vector<std::pair<std::string, std::string>> asked_;
  std::vector<std::string> notes_asked_;
  std::vector<std::string> log_;
  std::unique_ptr<Manager> m_;  // before the server and the folder go
  std::string id_;
};

TEST(UpdatesTest, AvailabilityIsTheSignedReleaseRuleOnAnotherImage) {
  struct Case {
    std::string name;
    Release running;
    Release candidate;
    bool available;
  };
  const Release running = R("1.2.0", 'a');
  // As text "1.10.0" sorts before "1.9.0", but 10 ranks above 9 as a number. By semantic
  // versioning "1.2.0-rc.1" ranks below "1.2.0" and "+build.7" does not affect rank, so neither is
  // offered. An empty running version gives way to a release, whereas "1.2", which does not parse,
  // blocks it.
  const std::vector<Case> cases = {
      {"a higher version", running, R("1.3.0", 'b'), true},
      {"versions ranked as numbers, not as text", R("1.9.0", 'a'), R("1.10.0", 'b'), true},
      {"a release of a running image without a version", R("", 'a'), R("1.0.0", 'b'), true},
      {"the same reference", running, running, false},
      {"the same image under a higher version", running, R("1.3.0", 'a'), false},
      {"a lower version", running, R("1.1.9", 'b'), false},
      {"a prerelease of the running version", running, R("1.2.0-rc.1", 'b'), false},
      {"the same version under a new digest", running, R("1.2.0", 'b'), false},
      {"the same precedence under another text", running, R("1.2.0+build.7", 'b'), false},
      {"a version that does not parse", running, R("next", 'b'), false},
      {"a running version that does not parse", R("1.2", 'a'), R("1.3.0", 'b'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Available(c.candidate, c.running), c.available);

    // The manager decides by the same rule, and never pins what it refuses.
    Bed bed;
    bed.Put(Running(c.running));
    bed.Answer(c.candidate);
    // Notes exist for refused candidates too, so the empty changelog expected below shows that
    // they are left out, not that none were found.
    bed.Notes(c.candidate.version, "notes");
    base::Result<remotedeployment::Update> check = bed.m().CheckForUpdates(base::Context::Background(), bed.id());
    ASSERT_TRUE(check) << check.error().Text();
    EXPECT_EQ(*check, (remotedeployment::Update{.release = c.candidate,
                                                .available = c.available,
                                                .changelog = c.available ? "notes" : ""}));
    base::Error update = bed.m().Update(base::Context::Background(), bed.id());
    if (!c.available) {
      EXPECT_EQ(test::FormMessage(update), kUpToDate);
      // Compares the whole record, so a refused update that altered even one field would fail
      // here.
      EXPECT_EQ(bed.Stored(), Running(c.running));
      EXPECT_FALSE(bed.WorkerRuns());
      continue;
    }
    ASSERT_FALSE(update) << update.Text();
    // Read while the worker is still held at its dial, so this is the record as Update pinned it,
    // before the failed setup can change it. Only the target moves to the candidate; running keeps
    // the old release.
    const SetupStatus pinned = bed.Stored();
    EXPECT_EQ(pinned.release, c.candidate);
    EXPECT_EQ(pinned.running, c.running);
    EXPECT_EQ(pinned.action, "update");
    EXPECT_EQ(pinned.state, "running");
    bed.EndWorker();
  }
}

TEST(UpdatesTest, TheNewestReleaseOfTheRecordsChannelForTheRunningArchitecture) {
  // Each pair is the record's channel and the name the service must be asked for: an empty channel
  // and "latest" both become "stable", while "beta" passes unchanged.
  const std::vector<std::pair<std::string, std::string>> channels = {
      {"", "stable"}, {"latest", "stable"}, {"beta", "beta"}};
  for (const auto& [channel, asked] : channels) {
    SCOPED_TRACE(channel);
    Bed bed;
    bed.Put(Running(R("1.2.0", 'a', "arm64"), channel));
    // Answering with the running release itself makes the check end as not available, so no notes
    // have to be set up.
    bed.Answer(R("1.2.0", 'a', "arm64"));
    base::Result<remotedeployment::Update> check = bed.m().CheckForUpdates(base::Context::Background(), bed.id());
    ASSERT_TRUE(check) << check.error().Text();
    EXPECT_FALSE(check->available);
    // "arm64" differs from R's default "amd64", so the match shows that the architecture comes
    // from the running release.
    EXPECT_THAT(bed.TakeAsked(), ElementsAre(Pair(asked, "arm64")));
  }
}

TEST(UpdatesTest, WhatTheReleaseServiceGetsWrongIsReturnedAndPinsNothing) {
  const base::Context& bg = base::Context::Background();
  Bed bed;
  const SetupStatus record = Running(R("1.2.0", 'a', "arm64"));
  bed.Put(record);

  // Its own errors come back unchanged.
  const base::Error refused = base::New("release manifest signature is invalid");
  bed.Answer(base::Fail(refused));
  base::Result<remotedeployment::Update> check = bed.m().CheckForUpdates(bg, bed.id());
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), refused);
  // Update asks the service itself rather than relying on the earlier check, so it meets the same
  // error.
  EXPECT_EQ(bed.m().Update(bg, bed.id()), refused);
  EXPECT_EQ(bed.Stored(), record);

  // A release for another machine would never start there.
  bed.Answer(R("1.3.0", 'b', "amd64"));
  check = bed.m().CheckForUpdates(bg, bed.id());
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().Text(), "the release service answered for \"amd64\" instead of arm64");
  EXPECT_EQ(bed.m().Update(bg, bed.id()).Text(), check.error().Text());
  EXPECT_EQ(bed.Stored(), record);
  EXPECT_FALSE(bed.WorkerRuns());
}

TEST(UpdatesTest, GuardsOfCheckUpdateAndRevert) {
  const base::Context& bg = base::Context::Background();
  {
    // Nothing installed (no record, or one that runs nothing): nothing to
    // check, and the release service is not asked.
    Bed bed;
    // The records run through one Bed in turn: none, then a failed setup that has a target
    // release, then a ready one marked installed. All three lack a running release, and that
    // decides the outcome, not the state or the installed flag.
    for (const std::optional<SetupStatus>& record :
         {std::optional<SetupStatus>(), std::optional(SetupStatus{.state = "failed", .release = R("1.2.0", 'a')}),
          std::optional(SetupStatus{.state = "ready", .installed = true})}) {
      if (record) bed.Put(*record);
      base::Result<remotedeployment::Update> check = bed.m().CheckForUpdates(bg, bed.id());
      ASSERT_TRUE(check) << check.error().Text();
      // With nothing running, the check succeeds with an empty result, whereas Update and Revert
      // below return messages for the user.
      EXPECT_EQ(*check, remotedeployment::Update{});
      EXPECT_EQ(test::FormMessage(bed.m().Update(bg, bed.id())),
                "Set up Wintrope on your server before updating it.");
      EXPECT_EQ(test::FormMessage(bed.m().Revert(bed.id())), kNoEarlier);
    }
    EXPECT_THAT(bed.TakeAsked(), IsEmpty());
  }
  {
    Bed bed([](Options& o) { o.resolve_release = nullptr; });
    bed.Put(Running(R("1.2.0", 'a')));
    base::Result<remotedeployment::Update> check = bed.m().CheckForUpdates(bg, bed.id());
    ASSERT_FALSE(check);
    EXPECT_EQ(test::FormMessage(check.error()), "Published Wintrope releases aren't configured.");
    EXPECT_EQ(test::FormMessage(bed.m().Update(bg, bed.id())), "Published Wintrope releases aren't configured.");
  }
  {
    // A newer launcher set the server up: nothing is pinned.
    Bed bed;
    SetupStatus record = Running(R("1.2.0", 'a'));
    // An earlier release is set so that Revert cannot stop at the "no earlier release" message;
    // the newer launcher must be what stops it. Likewise the 1.3.0 answer below would otherwise be
    // a valid update.
    record.previous = R("1.1.0", 'c');
    record.previous_channel = "latest";
    record.managed_by = "1.5.0";
    bed.Put(record);
    bed.Answer(R("1.3.0", 'b'));
    EXPECT_EQ(test::FormMessage(bed.m().Update(bg, bed.id())), kNewerMessage);
    EXPECT_EQ(test::FormMessage(bed.m().Revert(bed.id())), kNewerMessage);
    EXPECT_EQ(bed.Stored(), record);
    EXPECT_FALSE(bed.WorkerRuns());
  }
  {
    // While a setup worker runs, neither an update nor a revert changes the
    // record; the first update's pin stays.
    Bed bed;
    SetupStatus record = Running(R("1.2.0", 'a'));
    record.previous = R("1.1.0", 'c');
    bed.Put(record);
    bed.Answer(R("1.3.0", 'b'));
    // The worker begun here stays at its held dial, so the calls below meet a running worker
    // without depending on timing.
    ASSERT_FALSE(bed.m().Update(bg, bed.id()));
    ASSERT_TRUE(bed.WorkerRuns());
    const SetupStatus pinned = bed.Stored();
    // 1.4.0 ranks above both the running 1.2.0 and the pinned 1.3.0, so a refusal cannot come from
    // being up to date.
    bed.Answer(R("1.4.0", 'd'));
    EXPECT_EQ(test::FormMessage(bed.m().Update(bg, bed.id())), kWait);
    EXPECT_EQ(test::FormMessage(bed.m().Revert(bed.id())), kWait);
    EXPECT_EQ(bed.Stored(), pinned);
    EXPECT_EQ(pinned.release, R("1.3.0", 'b'));
    bed.EndWorker();
  }
}

TEST(UpdatesTest, ReleaseNotesThatFailToLoadNeverFailTheCheck) {
  const base::Context& bg = base::Context::Background();
  Bed bed;
  bed.Put(Running(R("1.2.0", 'a')));
  bed.Answer(R("1.3.0", 'b'));
  bed.Notes("1.3.0", base::Fail("changelog: HTTP 503"));
  (void)bed.TakeLog();
  base::Result<remotedeployment::Update> check = bed.m().CheckForUpdates(bg, bed.id());
  ASSERT_TRUE(check) << check.error().Text();
  EXPECT_EQ(*check, (remotedeployment::Update{.release = R("1.3.0", 'b'), .available = true}));
  // The log was emptied just before the check, so this one line must be all that the check logged.
  EXPECT_THAT(bed.TakeLog(), ElementsAre("launcher: remote deployment=\"" + bed.id() +
                                         "\" release notes for 1.3.0 unavailable: changelog: HTTP 503"));
  // Taking the list also empties it, which lets the next check expect no requests at all.
  EXPECT_THAT(bed.TakeNotesAsked(), ElementsAre("1.3.0"));

  // Nothing available: no notes asked for.
  bed.Answer(R("1.2.0", 'a'));
  check = bed.m().CheckForUpdates(bg, bed.id());
  ASSERT_TRUE(check) << check.error().Text();
  EXPECT_FALSE(check->available);
  EXPECT_THAT(bed.TakeNotesAsked(), IsEmpty());

  // Without a notes reader the update is offered without them.
  Bed plain([](Options& o) { o.changelog = nullptr; });
  plain.Put(Running(R("1.2.0", 'a')));
  plain.Answer(R("1.3.0", 'b'));
  check = plain.m().CheckForUpdates(bg, plain.id());
  ASSERT_TRUE(check) << check.error().Text();
  EXPECT_EQ(*check, (remotedeployment::Update{.release = R("1.3.0", 'b'), .available = true}));
}

// The records through an update, a revert to the release it replaced (with
// that release's channel) and a second revert; the worker's moves of Running
// and Previous are written as a successful setup leaves them.
TEST(UpdatesTest, RevertCycleOnTheRecords) {
  const base::Context& bg = base::Context::Background();
  Bed bed;
  const Release old = R("1.2.0", 'a');
  const Release next = R("1.3.0", 'b');
  bed.Put(Running(old));
  bed.Answer(next);
  bed.Notes("1.3.0", "- faster");
  base::Result<remotedeployment::Update> check = bed.m().CheckForUpdates(bg, bed.id());
  ASSERT_TRUE(check) << check.error().Text();
  EXPECT_EQ(*check, (remotedeployment::Update{.release = next, .available = true, .changelog = "- faster"}));
  ASSERT_FALSE(bed.m().Update(bg, bed.id()));
  EXPECT_EQ(bed.Stored().release, next);
  EXPECT_EQ(bed.Stored().action, "update");
  // The refused host key keeps this setup from succeeding, so the record of a finished update is
  // written by hand below. Ending the worker first keeps it from overwriting that record.
  bed.EndWorker();

  // Updated, then switched to "beta" whose newest is the same release.
  SetupStatus updated = Running(next, "beta");
  updated.previous = old;
  updated.previous_channel = "latest";
  bed.Put(updated);
  // The service still answers 1.3.0 with image 'b', now the running reference, so nothing is
  // available although the channel changed.
  check = bed.m().CheckForUpdates(bg, bed.id());
  ASSERT_TRUE(check) << check.error().Text();
  EXPECT_FALSE(check->available);

  ASSERT_FALSE(bed.m().Revert(bed.id()));
  SetupStatus reverting = bed.Stored();
  EXPECT_EQ(reverting.release, old);
  // Revert takes the channel from previous_channel: the record goes from "beta" back to "latest"
  // together with release 1.2.0.
  EXPECT_EQ(reverting.channel, "latest");
  EXPECT_EQ(reverting.action, "revert");
  EXPECT_EQ(reverting.state, "running");
  // Running and Previous stay until the setup succeeds.
  EXPECT_EQ(reverting.running, next);
  EXPECT_EQ(reverting.previous, old);
  bed.EndWorker();

  // Running leaves previous empty, as after a finished revert, so a second revert has nothing to
  // go back to.
  SetupStatus reverted = Running(old, "latest");
  bed.Put(reverted);
  EXPECT_EQ(test::FormMessage(bed.m().Revert(bed.id())), kNoEarlier);
  EXPECT_EQ(bed.Stored(), reverted);
  check = bed.m().CheckForUpdates(bg, bed.id());
  ASSERT_TRUE(check) << check.error().Text();
  EXPECT_EQ(*check, (remotedeployment::Update{.release = next, .available = true, .changelog = "- faster"}));
  // The four requests are the first check, the update, the check on "beta" and the last check.
  // Neither Revert call adds one: the earlier release comes from the record.
  EXPECT_THAT(bed.TakeAsked(), ElementsAre(Pair("stable", "amd64"), Pair("stable", "amd64"), Pair("beta", "amd64"),
                                           Pair("stable", "amd64")));
}

// The record as the interface receives it: its keys in this order.
TEST(UpdatesTest, JsonForm) {
  const auto json = [](const remotedeployment::Update& u) {
    return shell::ToJson<remotedeployment::Update, base::OrderedJson>(u).dump();
  };
  // The reference is taken from R, so the expected text follows its format; the version passed
  // there plays no part in it.
  EXPECT_EQ(json({.release = R("1.3.0", 'b'), .available = true, .changelog = "- faster"}),
            R"({"release":{"version":"1.3.0","architecture":"amd64","reference":")" + R("", 'b').reference +
                R"("},"available":true,"changelog":"- faster"})");
  // An empty result still has every key, with empty strings and false rather than missing fields.
  EXPECT_EQ(json({}),
            R"({"release":{"version":"","architecture":"","reference":""},"available":false,"changelog":""})");
}

}  // namespace
}  // namespace wl::remotedeployment
