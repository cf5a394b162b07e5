/*
 * Exercises the Owner against a scripted runtime and a real preference file in a temporary folder.
 * A test builds an owner through the fixture, scripts the runtime call it expects, runs an
 * operation, then compares the reply, a fresh Snapshot and the statuses recorded by the listener.
 * Scripts run inside the owner's operation, so they can rewrite the preference file, report
 * progress or read the owner midway. Where the test itself must act during an operation, the
 * operation runs under std::async and a gate holds the scripted call until the test opens it.
 */
#include "launcher/launcherupdates/owner.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "testing/support/gate.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

namespace wl::launcherupdates {
namespace {

// Strict: a call the test did not script fails the test. A scripted call may
// block on a gate the test opens, so the test can act while it runs.
class FakeRuntime : public Runtime {
 public:
  // An empty function means the call is not expected. Scripts often capture locals of a test by
  // reference, so they may only be called while those locals live.
  std::function<base::Result<std::optional<Release>>()> check;
  std::function<base::Error(const ProgressFunc&)> download;
  std::function<base::Error()> restart;
  // A plain int without a lock: read it only when no operation is running on another thread, for
  // example after the future's get().
  int calls = 0;

  base::Result<std::optional<Release>> Check(const base::Context&) override {
    ++calls;
    if (!check) {
      // ADD_FAILURE records the failure and carries on, so a value still has to be returned to the
      // owner.
      ADD_FAILURE() << "unexpected Check";
      return std::nullopt;
    }
    return check();
  }
  base::Error Download(const base::Context&, const ProgressFunc& progress) override {
    ++calls;
    if (!download) {
      ADD_FAILURE() << "unexpected Download";
      return base::New("unexpected");
    }
    return download(progress);
  }
  base::Error Restart(const base::Context&) override {
    ++calls;
    if (!restart) {
      ADD_FAILURE() << "unexpected Restart";
      return base::New("unexpected");
    }
    return restart();
  }
};

using test::Gate;

const base::Context ctx = base::Context::Background();

// The owner is a local of each test body, so it is destroyed before runtime_, which it refers to,
// and before the fixture its listener captures.
class OwnerTest : public ::testing::Test {
 protected:
  // An owner of a build of version over the preference file in a temp folder.
  std::unique_ptr<Owner> make(const std::string& version) {
    Config config;
    config.enabled = true;
    config.current_version = version;
    // The owner gets the path rather than a channel name, so a later store() also reaches an owner
    // that already exists.
    config.channels = StoredChannels(PrefPath());
    return std::make_unique<Owner>(runtime_, [this](const Status& s) { record(s); }, config);
  }
  std::string PrefPath() const { return dir_.path() + "/updates.json"; }
  // An ASSERT in a helper leaves only the helper: after a failed write the test goes on with the
  // old file.
  void store(const std::string& text) { ASSERT_FALSE(base::WriteFileAtomic(PrefPath(), text)); }

  void record(const Status& s) {
    // An operation started with std::async can notify from its own thread while the test thread
    // reads, so both sides take this lock. It is the fixture's own mutex, not the owner's.
    std::lock_guard lock(mu_);
    notified_.push_back(s);
  }
  std::vector<Status> notified() {
    std::lock_guard lock(mu_);
    // Returns a copy, so callers inspect it without the lock. In an expression such as
    // notified().back().phase the copy lives only until the end of that statement, so don't keep a
    // reference into it.
    return notified_;
  }

  // An owner in phase "available" with release 1.3.0 found.
  std::unique_ptr<Owner> available(const std::string& version = "1.2.0") {
    auto owner = make(version);
    runtime_.check = [] { return std::optional<Release>(Release{"1.3.0", "Spring", "## Notes"}); };
    auto [result, err] = owner->Check(ctx);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_FALSE(err);
    EXPECT_EQ(result.status.phase, "available");
    // Takes the script away again, so a later check the test did not plan fails it instead of
    // quietly finding 1.3.0 once more.
    runtime_.check = nullptr;
    return owner;
  }

  test::TempDir dir_;
  FakeRuntime runtime_;
  std::mutex mu_;
  std::vector<Status> notified_;
};

// A plain version such as 0.2.2 is offered stable only and ignores a stored "beta". A prerelease
// version is offered all three channels and follows the stored one if it is an exact, lower-case
// name. For "nightly", "" or "Beta" it falls back to the channel in its own version, so
// 0.3.0-alpha.1 gives alpha.
TEST_F(OwnerTest, ChannelFollowsBuildAndStoredChoice) {
  struct Case {
    const char* version;
    const char* stored;  // nullptr: no file
    const char* want;
    std::vector<std::string> offered;
  } cases[] = {
      {"0.2.2", nullptr, "stable", {"stable"}},
      {"0.2.2", R"({"channel":"beta"})", "stable", {"stable"}},
      {"0.3.0-alpha.1", nullptr, "alpha", {"stable", "beta", "alpha"}},
      {"0.3.0-alpha.1", R"({"channel":"beta"})", "beta", {"stable", "beta", "alpha"}},
      {"0.3.0-alpha.1", R"({"channel":"nightly"})", "alpha", {"stable", "beta", "alpha"}},
      {"0.3.0-alpha.1", R"({"channel":""})", "alpha", {"stable", "beta", "alpha"}},
      {"0.3.0-alpha.1", R"({"channel":"Beta"})", "alpha", {"stable", "beta", "alpha"}},
      {"0.3.0-beta.1", R"({"channel":"stable"})", "stable", {"stable", "beta", "alpha"}},
  };
  for (const auto& c : cases) {
    // Clears the file of the case before, since a null stored means that no file exists. Removing
    // a missing file is not an error.
    std::filesystem::remove(PrefPath());
    if (c.stored) store(c.stored);
    auto owner = make(c.version);
    Status s = owner->Snapshot();
    EXPECT_EQ(s.channel, c.want) << c.version << " " << (c.stored ? c.stored : "-");
    EXPECT_EQ(s.available_channels, c.offered) << c.version;
    EXPECT_EQ(owner->EffectiveChannel(), c.want) << c.version;
    EXPECT_TRUE(s.can_change_channel);
    EXPECT_EQ(s.phase, "idle");
  }
}

TEST_F(OwnerTest, UnreadablePreferenceFollowsStableAndLogs) {
  test::LogCapture log;
  // A folder in the file's place exists but cannot be read as a file. That differs from a missing
  // file: missing gives this build alpha, unreadable gives stable.
  std::filesystem::create_directory(PrefPath());
  auto owner = make("0.3.0-alpha.1");
  EXPECT_EQ(owner->Snapshot().channel, "stable");
  EXPECT_EQ(owner->EffectiveChannel(), "stable");
  // Only the fixed start of the line is compared, because the error text after it depends on the
  // system.
  EXPECT_NE(log.Text().find("launcherupdates: read release channel; using Stable: "), std::string::npos);

  // Readable again: the build's own channel comes back at the next refresh.
  std::filesystem::remove(PrefPath());
  EXPECT_EQ(owner->Snapshot().channel, "alpha");
}

// No owner method announces the change here: Snapshot reads the preference again, sees beta
// instead of alpha, and drops the found release along with its notice.
TEST_F(OwnerTest, PreferenceChangeOnDiskForgetsCandidate) {
  auto owner = available("1.3.0-alpha.1");
  store(R"({"channel":"beta"})");
  Status s = owner->Snapshot();
  EXPECT_EQ(s.channel, "beta");
  EXPECT_EQ(s.phase, "idle");
  EXPECT_EQ(s.message, "Wintrope Launcher checks periodically for new Launcher releases.");
  EXPECT_EQ(s.latest_version, "");
  EXPECT_FALSE(s.notice);
}

TEST_F(OwnerTest, SetChannelStoresAndClearsCandidate) {
  auto owner = available("1.2.0-beta.1");
  ASSERT_EQ(owner->Snapshot().channel, "beta");
  // The count is taken after the setup's own notifications, so the check below proves that one
  // SetChannel call notifies exactly once.
  size_t before = notified().size();

  // The same channel still forgets the found release.
  auto [s, err] = owner->SetChannel("beta");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(s.phase, "idle");
  EXPECT_EQ(s.latest_version, "");
  ASSERT_EQ(notified().size(), before + 1);
  EXPECT_EQ(notified().back().phase, "idle");

  auto [s2, err2] = owner->SetChannel("alpha");
  ASSERT_FALSE(err2);
  EXPECT_EQ(s2.channel, "alpha");
  auto bytes = base::ReadFile(PrefPath());
  ASSERT_TRUE(bytes);
  // Compared byte for byte, so a change in key, spacing or a trailing newline fails here.
  EXPECT_EQ(*bytes, R"({"channel":"alpha"})");
  // The folder must hold nothing else: a temporary file left over from the atomic write would show
  // up in this list.
  EXPECT_EQ(test::FolderNames(dir_.path()), std::vector<std::string>{"updates.json"});
}

// Three ways to fail: a channel the build is not offered, no preference store at all, and a write
// that fails. The first two share one refusal, while the third hands back the error of the write.
TEST_F(OwnerTest, SetChannelRefusals) {
  auto release = make("0.2.2");
  auto [s, err] = release->SetChannel("beta");
  EXPECT_EQ(err, ChannelRefusal());
  EXPECT_EQ(s.channel, "stable");
  EXPECT_EQ(release->SetChannel("nightly").error, ChannelRefusal());
  // A refused channel must not reach the disk, or a later prerelease build could pick it up as the
  // user's choice.
  EXPECT_FALSE(std::filesystem::exists(PrefPath()));

  // No writer.
  Config config;
  config.enabled = true;
  config.current_version = "0.3.0-alpha.1";
  // config.channels stays unset, so even an alpha build, which would otherwise be offered beta,
  // has nowhere to store the choice. The empty listener is allowed.
  Owner unstored(runtime_, nullptr, config);
  EXPECT_EQ(unstored.SetChannel("beta").error, ChannelRefusal());

  // A failed write keeps the status.
  auto owner = make("0.3.0-alpha.1");
  // The folder blocks the write and the read alike, so the status that comes back shows stable and
  // not the build's alpha.
  std::filesystem::create_directory(PrefPath());
  auto [kept, werr] = owner->SetChannel("beta");
  ASSERT_TRUE(werr);
  EXPECT_NE(werr, ChannelRefusal());
  EXPECT_EQ(kept.channel, "stable");  // unreadable file: stable
}

TEST_F(OwnerTest, SetChannelBusyWhileDownloadingOrReady) {
  auto owner = available("1.2.0-beta.1");
  Gate gate;
  runtime_.download = [&](const ProgressFunc&) {
    gate.Wait();
    return base::Error();
  };
  // Until the gate opens, use only EXPECT. An ASSERT would leave the test early, and the
  // destructor of a std::async future waits for its thread, which would still be blocked on the
  // gate.
  auto done = std::async(std::launch::async, [&] { return owner->Download(ctx); });
  gate.WaitEntered();
  EXPECT_EQ(owner->SetChannel("alpha").error, BusyRefusal());
  gate.Open();
  auto [s, err] = done.get();
  ASSERT_FALSE(err);
  EXPECT_EQ(s.phase, "ready");
  // No operation is running any more: the ready phase alone is enough for the refusal, because a
  // channel change would forget the downloaded release.
  EXPECT_EQ(owner->SetChannel("alpha").error, BusyRefusal());
  // A stored change while ready does not drop the downloaded update.
  store(R"({"channel":"alpha"})");
  EXPECT_EQ(owner->Snapshot().channel, "beta");
  EXPECT_EQ(owner->Snapshot().phase, "ready");
}

TEST_F(OwnerTest, ManualCheckFindsRelease) {
  auto owner = make("1.2.0");
  Gate gate;
  runtime_.check = [&]() -> base::Result<std::optional<Release>> {
    gate.Wait();
    return Release{"1.3.0", "Spring", "## Notes"};
  };
  auto done = std::async(std::launch::async, [&] { return owner->Check(ctx); });
  // Waits until the runtime call has begun. Without this the Snapshot could run before the check
  // and still see idle.
  gate.WaitEntered();
  Status during = owner->Snapshot();
  EXPECT_EQ(during.phase, "checking");
  EXPECT_EQ(during.message, "Checking for a new Launcher release…");
  EXPECT_TRUE(during.dialog.open);
  EXPECT_FALSE(during.can_change_channel);
  // A second operation is refused at once, never queued.
  auto [busy, busyErr] = owner->Check(ctx);
  EXPECT_EQ(busyErr, BusyRefusal());
  EXPECT_EQ(busy.outcome, "failed");
  EXPECT_EQ(busy.dialog.description, "Another Launcher update operation is already in progress.");
  // Download answers busy here although no release is known yet, so the running operation counts
  // before the question of what there is to download.
  EXPECT_EQ(owner->Download(ctx).error, BusyRefusal());
  gate.Open();

  auto [r, err] = done.get();
  ASSERT_FALSE(err);
  EXPECT_EQ(r.outcome, "update_found");
  EXPECT_TRUE(r.reveal_notice);
  EXPECT_TRUE(r.dialog.open);
  EXPECT_EQ(r.dialog.kind, "update");
  // The open dialog belongs to the reply of a manual check. The status that is polled keeps it
  // closed, so a later poll does not open it again.
  EXPECT_FALSE(r.status.dialog.open);
  EXPECT_EQ(r.status.phase, "available");
  EXPECT_EQ(r.status.latest_version, "1.3.0");
  EXPECT_EQ(r.status.release_name, "Spring");
  EXPECT_EQ(r.status.release_notes, "## Notes");
  EXPECT_TRUE(r.status.can_change_channel);
  // One call in total: the refused check and download never reached the runtime.
  EXPECT_EQ(runtime_.calls, 1);
  EXPECT_EQ(notified().back().phase, "available");
}

TEST_F(OwnerTest, AutomaticCheckKeepsPhaseWhileRunning) {
  auto owner = make("1.2.0");
  Gate gate;
  runtime_.check = [&]() -> base::Result<std::optional<Release>> {
    gate.Wait();
    return Release{"1.3.0", "", ""};
  };
  auto done = std::async(std::launch::async, [&] { return owner->CheckAutomatically(ctx); });
  gate.WaitEntered();
  Status during = owner->Snapshot();
  EXPECT_EQ(during.phase, "idle");
  // The phase stays idle during an automatic check, so the locked channel choice is the sign in
  // this status that an operation is running.
  EXPECT_FALSE(during.can_change_channel);
  gate.Open();
  auto [r, err] = done.get();
  ASSERT_FALSE(err);
  EXPECT_EQ(r.outcome, "update_found");
  EXPECT_TRUE(r.reveal_notice);
  EXPECT_FALSE(r.dialog.open);

  // The second check finds nothing, which must also drop the 1.3.0 found by the first: the phase
  // becomes current and the latest version is empty.
  runtime_.check = [] { return std::optional<Release>(); };
  auto [cur, cerr] = owner->CheckAutomatically(ctx);
  ASSERT_FALSE(cerr);
  EXPECT_EQ(cur.outcome, "current");
  EXPECT_FALSE(cur.reveal_notice);
  EXPECT_EQ(cur.status.phase, "current");
  EXPECT_EQ(cur.status.latest_version, "");
}

TEST_F(OwnerTest, FailedCheckRestoresWholeStatus) {
  auto owner = available();
  // A failed download leaves a failure text that the failed check must keep.
  runtime_.download = [](const ProgressFunc& progress) {
    // The stage reached decides the failure text, so this report is what makes it say "verify"
    // instead of "download".
    progress({"verifying", 0, 0});
    return base::New("digest mismatch");
  };
  EXPECT_TRUE(owner->Download(ctx).error);
  Status before = owner->Snapshot();
  ASSERT_EQ(before.failure, "Wintrope Launcher could not verify the update. Your current app is unchanged.");

  const base::Error offline = base::New("connection refused");
  runtime_.check = [&]() -> base::Result<std::optional<Release>> { return base::Fail(offline); };
  // Both kinds of check start from the same status, since the first pass must restore it in full.
  // They differ only in whether the reply's dialog is open.
  for (bool manual : {true, false}) {
    auto [r, err] = manual ? owner->Check(ctx) : owner->CheckAutomatically(ctx);
    EXPECT_EQ(err, offline);
    EXPECT_EQ(r.outcome, "failed");
    EXPECT_FALSE(r.reveal_notice);
    EXPECT_EQ(r.dialog.open, manual);
    EXPECT_EQ(r.dialog.description,
              "Wintrope Launcher couldn’t check for updates. Check your connection and try again.");
    // Comparing the JSON covers each field that is written out, including the failure text left by
    // the download, without naming them one by one.
    base::OrderedJson got = r.status, want = before;
    EXPECT_EQ(base::Dump(got), base::Dump(want));
    EXPECT_EQ(base::Dump(base::OrderedJson(notified().back())), base::Dump(want));
  }
}

// An earlier run's replacement that was not applied shows in the first
// status, as the failed dialog and a notice; an automatic check that finds
// the release again keeps it beside the release; the user's own check ends it.
TEST_F(OwnerTest, ReplacementNotAppliedShowsUntilTheUserActs) {
  auto owner = make("1.2.0");
  // The reason is placed inside a sentence, after "could not install the update: " and before a
  // full stop, so it is passed without a capital or final stop.
  owner->ShowNotApplied("the disk that holds Wintrope Launcher is full, so free up some space");
  const std::string text =
      "Wintrope Launcher could not install the update: the disk that holds Wintrope Launcher is full, so free up "
      "some space. Your current app is unchanged.";
  Status first = owner->Snapshot();
  EXPECT_EQ(first.phase, "idle");
  EXPECT_EQ(first.failure, text);
  EXPECT_EQ(first.dialog.kind, "failed");
  EXPECT_EQ(first.dialog.title, "Couldn’t update Wintrope Launcher");
  EXPECT_EQ(first.dialog.description, text);
  ASSERT_TRUE(first.notice);
  EXPECT_EQ(first.notice->title, "Wintrope Launcher wasn’t updated");
  EXPECT_EQ(notified().back().failure, text);

  runtime_.check = [] { return std::optional<Release>(Release{"1.3.0", "", ""}); };
  auto [automatic, aerr] = owner->CheckAutomatically(ctx);
  ASSERT_FALSE(aerr);
  EXPECT_EQ(automatic.status.phase, "available");
  EXPECT_EQ(automatic.status.failure, text);
  // The primary action is optional, so it is asserted before it is dereferenced on the next line.
  ASSERT_TRUE(automatic.status.dialog.primary_action);
  EXPECT_EQ(automatic.status.dialog.primary_action->label, "Retry update");

  auto [manual, merr] = owner->Check(ctx);
  ASSERT_FALSE(merr);
  EXPECT_EQ(manual.status.phase, "available");
  EXPECT_EQ(manual.status.failure, "");
  // The manual check must discard the kept failure and not just hide it: otherwise this automatic
  // check would bring it back.
  auto [again, gerr] = owner->CheckAutomatically(ctx);
  ASSERT_FALSE(gerr);
  EXPECT_EQ(again.status.failure, "");
}

TEST_F(OwnerTest, ChannelChangedDuringCheck) {
  auto owner = make("1.2.0-alpha.1");
  runtime_.check = [&]() -> base::Result<std::optional<Release>> {
    // The file changes while the runtime is still looking, after the check began on alpha. The
    // release returned next was found for a channel no longer followed, so it is dropped and the
    // check counts as failed.
    store(R"({"channel":"stable"})");
    return Release{"1.3.0-alpha.1", "", ""};
  };
  auto [r, err] = owner->Check(ctx);
  EXPECT_EQ(err, ChannelRefusal());
  EXPECT_EQ(r.outcome, "failed");
  EXPECT_EQ(r.dialog.description, "Your release channel access changed. Check again for available updates.");
  EXPECT_EQ(r.status.channel, "stable");
  EXPECT_EQ(r.status.phase, "idle");
  EXPECT_EQ(r.status.latest_version, "");
}

TEST_F(OwnerTest, CheckWhileReadyCallsNoRuntime) {
  auto owner = available();
  runtime_.download = [](const ProgressFunc&) { return base::Error(); };
  ASSERT_FALSE(owner->Download(ctx).error);
  // Already counts the check made by available() and the download. With an update ready, neither
  // kind of check may add to it.
  int calls = runtime_.calls;
  for (bool manual : {true, false}) {
    auto [r, err] = manual ? owner->Check(ctx) : owner->CheckAutomatically(ctx);
    ASSERT_FALSE(err);
    EXPECT_EQ(r.outcome, "update_found");
    EXPECT_EQ(r.reveal_notice, manual);
    EXPECT_EQ(r.dialog.open, manual);
    EXPECT_EQ(r.dialog.primary_action->label, "Restart to update");
    EXPECT_EQ(r.status.phase, "ready");
  }
  EXPECT_EQ(runtime_.calls, calls);
}

TEST_F(OwnerTest, DownloadProgressAndSuccess) {
  auto owner = available();
  std::vector<Status> seen;
  runtime_.download = [&](const ProgressFunc& progress) {
    // Reading the owner from inside the runtime call would deadlock if the owner held its mutex
    // across that call, as std::mutex cannot be locked twice by one thread.
    Status start = owner->Snapshot();
    EXPECT_EQ(start.message, "Downloading and verifying the Launcher release…");
    // 52428800 of 104857600 bytes is 50 percent.
    progress({"downloading", 52428800, 104857600});
    seen.push_back(owner->Snapshot());
    // With a total of 0 no percentage can be worked out, so the last one, 50, stays and is only
    // marked as not known.
    progress({"downloading", 60000000, 0});
    seen.push_back(owner->Snapshot());
    // 300 of 200 would be 150 percent; the owner caps it at 100.
    progress({"downloading", 300, 200});  // more than announced
    seen.push_back(owner->Snapshot());
    progress({"unpacking", 1, 1});  // not a stage: ignored
    seen.push_back(owner->Snapshot());
    progress({"verifying", 0, 0});
    seen.push_back(owner->Snapshot());
    progress({"installing", 0, 0});
    seen.push_back(owner->Snapshot());
    return base::Error();
  };
  auto [s, err] = owner->Download(ctx);
  ASSERT_FALSE(err);
  // Fatal, because the lines below index seen up to 5.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].phase, "downloading");
  EXPECT_EQ(seen[0].message, "Downloading the Launcher release…");
  EXPECT_EQ(seen[0].progress, 50);
  EXPECT_TRUE(seen[0].progress_known);
  EXPECT_EQ(seen[0].dialog.feedback->progress, 50);
  EXPECT_EQ(seen[1].progress, 50);
  EXPECT_FALSE(seen[1].progress_known);
  EXPECT_EQ(seen[2].progress, 100);
  EXPECT_EQ(seen[3].progress, 100);
  EXPECT_EQ(seen[4].phase, "verifying");
  EXPECT_EQ(seen[4].message, "Verifying the Launcher release…");
  EXPECT_FALSE(seen[4].progress_known);
  EXPECT_EQ(seen[5].phase, "installing");
  EXPECT_EQ(seen[5].message, "Preparing the Launcher release…");

  EXPECT_EQ(s.phase, "ready");
  EXPECT_EQ(s.message, "The update is ready. Restart Wintrope Launcher to apply it.");
  EXPECT_EQ(s.progress, 100);
  EXPECT_TRUE(s.progress_known);
  EXPECT_FALSE(s.can_change_channel);
  EXPECT_EQ(notified().back().phase, "ready");
}

// The text follows the last stage reported, not the first: "verifying" then "installing" gives
// "prepare". With no stage at all the failure counts as a download failure.
TEST_F(OwnerTest, DownloadFailureTextByPhaseReached) {
  struct Case {
    std::vector<std::string> stages;
    const char* failure;
  } cases[] = {
      {{}, "Wintrope Launcher could not download the update. Your current app is unchanged."},
      {{"downloading"}, "Wintrope Launcher could not download the update. Your current app is unchanged."},
      {{"downloading", "verifying"}, "Wintrope Launcher could not verify the update. Your current app is unchanged."},
      {{"verifying", "installing"}, "Wintrope Launcher could not prepare the update. Your current app is unchanged."},
  };
  for (const auto& c : cases) {
    auto owner = available();
    const base::Error failed = base::New("broken");
    runtime_.download = [&](const ProgressFunc& progress) {
      // Each report stands at 10 of 100, so the zero progress expected below shows that the
      // failure resets it.
      for (const auto& stage : c.stages) progress({stage, 10, 100});
      return failed;
    };
    auto [s, err] = owner->Download(ctx);
    EXPECT_EQ(err, failed);
    EXPECT_EQ(s.phase, "available");
    EXPECT_EQ(s.failure, c.failure);
    EXPECT_EQ(s.latest_version, "1.3.0");
    EXPECT_EQ(s.progress, 0);
    EXPECT_FALSE(s.progress_known);
    EXPECT_EQ(s.dialog.primary_action->label, "Retry update");
    EXPECT_TRUE(s.can_change_channel);
  }
}

TEST_F(OwnerTest, DownloadFailsAfterChannelChange) {
  auto owner = available("1.2.0-alpha.1");
  runtime_.download = [&](const ProgressFunc&) {
    // Stored before the refusal is returned, so the owner finds stable when it refreshes after the
    // call. The release is forgotten, which is why the dialog offers a new check here and not
    // "Retry update".
    store(R"({"channel":"stable"})");
    return ChannelRefusal();
  };
  auto [s, err] = owner->Download(ctx);
  EXPECT_EQ(err, ChannelRefusal());
  EXPECT_EQ(s.phase, "idle");
  EXPECT_EQ(s.channel, "stable");
  EXPECT_EQ(s.failure, "Your release channel changed. Check again for available updates.");
  EXPECT_EQ(s.dialog.kind, "failed");
  EXPECT_EQ(s.dialog.primary_action->label, "Check for updates");
}

// A refused download sends the unchanged status once more, so a page that still shows an old
// release is brought up to date.
TEST_F(OwnerTest, DownloadNothingToDownloadStillNotifies) {
  auto owner = make("1.2.0");
  runtime_.check = [] { return std::optional<Release>(); };
  ASSERT_FALSE(owner->Check(ctx).error);
  size_t before = notified().size();
  auto [s, err] = owner->Download(ctx);
  EXPECT_EQ(err, NothingToDownloadRefusal());
  EXPECT_EQ(s.phase, "current");
  ASSERT_EQ(notified().size(), before + 1);
  EXPECT_EQ(notified().back().phase, "current");
}

TEST_F(OwnerTest, ProgressOutsideAnOperationIsIgnored) {
  auto owner = available();
  ProgressFunc kept;
  runtime_.download = [&](const ProgressFunc& progress) {
    // Copies the callback so that it can be called after the download has ended. The owner is
    // still alive then, which the call below relies on.
    kept = progress;
    return base::New("broken");
  };
  EXPECT_TRUE(owner->Download(ctx).error);
  size_t before = notified().size();
  // During a download this would set the phase to downloading at 50 percent. With no operation
  // running it changes nothing and notifies no one.
  kept({"downloading", 50, 100});
  EXPECT_EQ(owner->Snapshot().phase, "available");
  EXPECT_EQ(notified().size(), before);
}

TEST_F(OwnerTest, Restart) {
  auto owner = available();
  // A release has been found but not downloaded, and that is refused without calling the runtime,
  // whose restart is not scripted yet.
  EXPECT_EQ(owner->Restart(ctx), NotDownloadedRefusal());
  runtime_.download = [](const ProgressFunc&) { return base::Error(); };
  ASSERT_FALSE(owner->Download(ctx).error);

  const base::Error failed = base::New("spawn replacement");
  runtime_.restart = [&] {
    Status during = owner->Snapshot();
    EXPECT_EQ(during.phase, "restarting");
    EXPECT_EQ(during.message, "Restarting Wintrope Launcher…");
    EXPECT_FALSE(during.dialog.secondary_action->enabled);
    return failed;
  };
  EXPECT_EQ(owner->Restart(ctx), failed);
  Status s = owner->Snapshot();
  // A failed restart goes back to ready, not available: the downloaded update is kept and the
  // restart can be tried again without another download.
  EXPECT_EQ(s.phase, "ready");
  EXPECT_EQ(s.failure, "Wintrope Launcher could not restart into the update. The verified update is still ready.");
  EXPECT_EQ(s.dialog.primary_action->label, "Retry restart");

  // Success: the process is about to end, so the owner stays busy.
  runtime_.restart = [] { return base::Error(); };
  EXPECT_FALSE(owner->Restart(ctx));
  EXPECT_EQ(owner->Snapshot().phase, "restarting");
  EXPECT_EQ(owner->Check(ctx).error, BusyRefusal());
  // Phase is tested before the busy flag.
  EXPECT_EQ(owner->Restart(ctx), NotDownloadedRefusal());
}

TEST_F(OwnerTest, ListenerMayCallBackIntoOwner) {
  Owner* self = nullptr;
  std::vector<std::string> phases;
  Config config;
  config.enabled = true;
  config.current_version = "1.2.0";
  // The listener captures self before the owner exists, and self is null until the constructor has
  // returned. The test therefore relies on the constructor not notifying.
  Owner owner(
      runtime_, [&](const Status& s) { phases.push_back(s.phase + "/" + self->Snapshot().phase); }, config);
  self = &owner;
  runtime_.check = [] { return std::optional<Release>(Release{"1.3.0", "", ""}); };
  ASSERT_FALSE(owner.Check(ctx).error);
  // Each entry pairs the notified phase with the one read back inside the listener. They match
  // because the owner stores the new status before it notifies, and a listener called under the
  // mutex would deadlock in Snapshot.
  EXPECT_EQ(phases, (std::vector<std::string>{"checking/checking", "available/available"}));
}

// Fixes the key names, their order and which keys are left out: with no failure and no progress to
// show, neither appears in the text. The dialog is closed although the release came from a manual
// check.
TEST_F(OwnerTest, StatusJson) {
  auto owner = available();
  base::OrderedJson j = owner->Snapshot();
  EXPECT_EQ(base::Dump(j),
            R"({"channel":"stable","availableChannels":["stable"],"canChangeChannel":true,"enabled":true,)"
            R"("currentVersion":"1.2.0","latestVersion":"1.3.0","releaseName":"Spring","releaseNotes":"## Notes",)"
            R"("phase":"available","message":"A new Launcher release is available.",)"
            R"("notice":{"title":"Wintrope Launcher 1.3.0 is available",)"
            R"("message":"A new Launcher release is available."},)"
            R"("dialog":{"kind":"update","open":false,"title":"What’s new in Wintrope Launcher 1.3.0",)"
            R"("description":"Review this Launcher release, then update when you’re ready.",)"
            R"("primaryAction":{"kind":"download","label":"Update","enabled":true},)"
            R"("secondaryAction":{"kind":"close","label":"Cancel","enabled":true}}})");
}

}  // namespace
}  // namespace wl::launcherupdates
