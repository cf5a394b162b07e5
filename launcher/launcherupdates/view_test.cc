/*
 * Checks the update view by its exact output. Helpers build a status for a phase, refresh it and
 * dump the derived parts as JSON, which a table then compares for the phases with and without a
 * failure. Further tests cover the phase sentences, a second refresh of the same status, and how a
 * failed check picks its description. Key order, missing keys and typographic quotes all count, so
 * a change of wording in the view must be repeated here.
 */
#include "launcher/launcherupdates/view.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "launcher/launcherupdates/channels.h"

namespace wl::launcherupdates {
namespace {

// An enabled launcher at 1.2.0 with 1.3.0 on offer. The message comes from PhaseMessage, and
// progress stays 0 and unknown unless the test sets it.
Status StatusIn(std::string_view phase, std::string failure = "") {
  Status s;
  s.channel = "stable";
  s.available_channels = {"stable"};
  s.enabled = true;
  s.current_version = "1.2.0";
  s.latest_version = "1.3.0";
  s.phase = std::string(phase);
  s.message = std::string(PhaseMessage(phase));
  s.failure = std::move(failure);
  return s;
}

// Takes the status by value, so the refresh works on a copy. Only what RefreshView derives is
// dumped; a wrong message or version shows up only where the view repeats it.
std::string ViewJson(Status s, bool active = false) {
  RefreshView(s, active);
  base::OrderedJson j = base::OrderedJson::object();
  if (s.notice) j["notice"] = *s.notice;
  j["dialog"] = s.dialog;
  j["canChangeChannel"] = s.can_change_channel;
  return base::Dump(j);
}

// Every phase's sentence, exactly: the table above builds its statuses from
// these, so a changed sentence would pass there unseen.
TEST(View, PhaseMessages) {
  // The last row pins the empty answer for a phase that isn't known.
  struct Case {
    std::string_view phase;
    const char* message;
  } cases[] = {
      {kPhaseIdle, "Wintrope Launcher checks periodically for new Launcher releases."},
      {kPhaseChecking, "Checking for a new Launcher release…"},
      {kPhaseCurrent, "Wintrope Launcher is up to date."},
      {kPhaseAvailable, "A new Launcher release is available."},
      {kPhaseDownloading, "Downloading and verifying the Launcher release…"},
      {kPhaseVerifying, "Verifying the Launcher release…"},
      {kPhaseInstalling, "Preparing the Launcher release…"},
      {kPhaseReady, "The update is ready. Restart Wintrope Launcher to apply it."},
      {kPhaseRestarting, "Restarting Wintrope Launcher…"},
      {"unknown", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PhaseMessage(c.phase), c.message) << c.phase;
  // PhaseMessage doesn't return this sentence, so the table above can't cover it.
  EXPECT_EQ(kDownloadProgressMessage, "Downloading the Launcher release…");
}

TEST(View, ByPhase) {
  // Stands for a download whose progress has arrived: the message is replaced and 40 is marked as
  // known, so the feedback carries both progress keys. The verifying row leaves both at their
  // defaults and expects neither key.
  Status downloading = StatusIn(kPhaseDownloading);
  downloading.message = std::string(kDownloadProgressMessage);
  downloading.progress = 40;
  downloading.progress_known = true;
  // A progress of 100 must still reach the feedback while restarting, next to a Close action that
  // is disabled.
  Status restarting = StatusIn(kPhaseRestarting);
  restarting.progress = 100;
  restarting.progress_known = true;
  // The plain idle row has no release on offer. The idle row with a failure keeps 1.3.0, and its
  // expected view doesn't mention it.
  Status idle = StatusIn(kPhaseIdle);
  idle.latest_version.clear();

  // The active flag is set as it would be in each phase: true while checking, downloading,
  // verifying or restarting. The ready rows pass false and still expect canChangeChannel to be
  // false, which proves that the phase alone locks it.
  struct Case {
    const char* name;
    Status status;
    bool active;
    const char* want;
  } cases[] = {
      {"idle", idle, false, R"({"dialog":{"kind":"","open":false,"title":"","description":""},"canChangeChannel":true})"},
      {"idle after channel change",
       StatusIn(kPhaseIdle, "Your release channel changed. Check again for available updates."), false,
       R"({"notice":{"title":"Wintrope Launcher wasn’t updated","message":"Your release channel changed. Check again for available updates."},"dialog":{"kind":"failed","open":false,"title":"Couldn’t update Wintrope Launcher","description":"Your release channel changed. Check again for available updates.","primaryAction":{"kind":"check","label":"Check for updates","enabled":true},"secondaryAction":{"kind":"close","label":"Close","enabled":true}},"canChangeChannel":true})"},
      {"checking", StatusIn(kPhaseChecking), true,
       R"({"dialog":{"kind":"checking","open":true,"title":"Checking for updates…","description":"Wintrope Launcher is checking for a newer signed Launcher release.","feedback":{"kind":"working","message":"Checking…"}},"canChangeChannel":false})"},
      {"current", StatusIn(kPhaseCurrent), false,
       R"({"dialog":{"kind":"current","open":false,"title":"Wintrope Launcher is up to date","description":"You’re running the newest available Launcher release.","secondaryAction":{"kind":"close","label":"Close","enabled":true}},"canChangeChannel":true})"},
      {"available", StatusIn(kPhaseAvailable), false,
       R"({"notice":{"title":"Wintrope Launcher 1.3.0 is available","message":"A new Launcher release is available."},"dialog":{"kind":"update","open":false,"title":"What’s new in Wintrope Launcher 1.3.0","description":"Review this Launcher release, then update when you’re ready.","primaryAction":{"kind":"download","label":"Update","enabled":true},"secondaryAction":{"kind":"close","label":"Cancel","enabled":true}},"canChangeChannel":true})"},
      {"available after failure", StatusIn(kPhaseAvailable, "F."), false,
       R"({"notice":{"title":"Wintrope Launcher 1.3.0 is available","message":"A new Launcher release is available."},"dialog":{"kind":"update","open":false,"title":"What’s new in Wintrope Launcher 1.3.0","description":"Review this Launcher release, then update when you’re ready.","feedback":{"kind":"failure","message":"F."},"primaryAction":{"kind":"download","label":"Retry update","enabled":true},"secondaryAction":{"kind":"close","label":"Cancel","enabled":true}},"canChangeChannel":true})"},
      {"downloading at 40", downloading, true,
       R"({"notice":{"title":"Updating Wintrope Launcher to 1.3.0","message":"Downloading the Launcher release…"},"dialog":{"kind":"update","open":false,"title":"What’s new in Wintrope Launcher 1.3.0","description":"Review this Launcher release, then update when you’re ready.","feedback":{"kind":"working","message":"Downloading the Launcher release…","progress":40,"progressKnown":true},"secondaryAction":{"kind":"close","label":"Close","enabled":true}},"canChangeChannel":false})"},
      {"verifying", StatusIn(kPhaseVerifying), true,
       R"({"notice":{"title":"Updating Wintrope Launcher to 1.3.0","message":"Verifying the Launcher release…"},"dialog":{"kind":"update","open":false,"title":"What’s new in Wintrope Launcher 1.3.0","description":"Review this Launcher release, then update when you’re ready.","feedback":{"kind":"working","message":"Verifying the Launcher release…"},"secondaryAction":{"kind":"close","label":"Close","enabled":true}},"canChangeChannel":false})"},
      {"ready", StatusIn(kPhaseReady), false,
       R"({"notice":{"title":"Wintrope Launcher 1.3.0 is ready to install","message":"The update is ready. Restart Wintrope Launcher to apply it."},"dialog":{"kind":"update","open":false,"title":"What’s new in Wintrope Launcher 1.3.0","description":"Review this Launcher release, then update when you’re ready.","feedback":{"kind":"success","message":"The update is ready. Restart Wintrope Launcher to apply it."},"primaryAction":{"kind":"restart","label":"Restart to update","enabled":true},"secondaryAction":{"kind":"close","label":"Later","enabled":true}},"canChangeChannel":false})"},
      {"ready after failed restart", StatusIn(kPhaseReady, "R."), false,
       R"({"notice":{"title":"Wintrope Launcher 1.3.0 is ready to install","message":"The update is ready. Restart Wintrope Launcher to apply it."},"dialog":{"kind":"update","open":false,"title":"What’s new in Wintrope Launcher 1.3.0","description":"Review this Launcher release, then update when you’re ready.","feedback":{"kind":"failure","message":"R."},"primaryAction":{"kind":"restart","label":"Retry restart","enabled":true},"secondaryAction":{"kind":"close","label":"Later","enabled":true}},"canChangeChannel":false})"},
      {"restarting", restarting, true,
       R"({"notice":{"title":"Restarting Wintrope Launcher…","message":"Restarting Wintrope Launcher…"},"dialog":{"kind":"update","open":false,"title":"What’s new in Wintrope Launcher 1.3.0","description":"Review this Launcher release, then update when you’re ready.","feedback":{"kind":"working","message":"Restarting Wintrope Launcher…","progress":100,"progressKnown":true},"secondaryAction":{"kind":"close","label":"Close","enabled":false}},"canChangeChannel":false})"},
  };
  // The row's name is printed on a mismatch, since the long JSON texts are hard to tell apart.
  for (const auto& c : cases) EXPECT_EQ(ViewJson(c.status, c.active), c.want) << c.name;
}

// Refreshes one status twice, which the table can't show because each of its rows starts from a
// fresh view.
TEST(View, RebuildDropsTheOldView) {
  Status s = StatusIn(kPhaseAvailable);
  RefreshView(s, false);
  // Makes sure there was a notice to drop; otherwise its absence later would prove nothing.
  ASSERT_TRUE(s.notice);
  // Only the phase changes. The message still holds the old sentence, which the current view
  // doesn't read.
  s.phase = std::string(kPhaseCurrent);
  RefreshView(s, false);
  EXPECT_FALSE(s.notice);
  // The current phase offers only Close, so the Update action of the first view must be gone.
  EXPECT_FALSE(s.dialog.primary_action);
  EXPECT_FALSE(s.dialog.feedback);
}

// The error's identity, not its text, picks the description. A refusal wrapped with more context
// is still recognised, while a new error that copies the refusal's words gets the general
// sentence.
TEST(FailedCheckDialog, DescriptionByIdentity) {
  // The middle row passes false for manual, so both values of the open flag are covered.
  struct Case {
    base::Error err;
    bool manual;
    const char* description;
  } cases[] = {
      {BusyRefusal(), true, "Another Launcher update operation is already in progress."},
      {base::Wrap(ChannelRefusal(), "check"), false,
       "Your release channel access changed. Check again for available updates."},
      // The same text is not the same error.
      {base::New(ChannelRefusal().Text()), true,
       "Wintrope Launcher couldn’t check for updates. Check your connection and try again."},
  };
  for (const auto& c : cases) {
    // The assignment converts the dialog through its to_json overload, so the test covers the
    // writer as well.
    base::OrderedJson j = FailedCheckDialog(c.manual, c.err);
    // The nested braces of key and value pairs become JSON objects in the order written, which
    // must match the order of the writer. There is no feedback key, because this dialog sets none.
    base::OrderedJson want = {
        {"kind", "failed"},
        {"open", c.manual},
        {"title", "Couldn’t check for updates"},
        {"description", c.description},
        {"primaryAction", {{"kind", "check"}, {"label", "Try again"}, {"enabled", true}}},
        {"secondaryAction", {{"kind", "close"}, {"label", "Close"}, {"enabled", true}}},
    };
    // Comparing dumps makes key order count, as in the phase table.
    EXPECT_EQ(base::Dump(j), base::Dump(want)) << c.description;
  }
}

}  // namespace
}  // namespace wl::launcherupdates
