/*
 * Derives what the interface shows from an update status and writes it as JSON. RefreshView clears
 * the old notice and dialog, then fills them from the phase, failure, message, version and
 * progress, so those must be set before it runs. A failed check gets its dialog from a separate
 * function that works from the error and needs no status. The JSON writers build on one another,
 * from actions and feedback up to the check result, and leave out optional values that are unset.
 */
#include "launcher/launcherupdates/view.h"

#include <string>

#include "launcher/launcherupdates/channels.h"

namespace wl::launcherupdates {
namespace {

// Ends in a space because the version is appended directly.
constexpr std::string_view kUpdateTitle = "What’s new in Wintrope Launcher ";
constexpr std::string_view kUpdateDescription = "Review this Launcher release, then update when you’re ready.";

// Leaves the disabled reason empty, so the JSON of these actions has no such key.
Action action(std::string kind, std::string label, bool enabled = true) {
  return Action{std::move(kind), std::move(label), enabled, ""};
}

// Sets the part shared by the phases that have a release to show. Feedback, actions and the open
// flag are left to the caller.
void UpdateDialog(Dialog& d, const Status& s) {
  d.kind = "update";
  d.title = std::string(kUpdateTitle) + s.latest_version;
  d.description = std::string(kUpdateDescription);
}

}  // namespace

// The results point at string literals, so they stay valid after the phase text is gone.
std::string_view PhaseMessage(std::string_view phase) {
  if (phase == kPhaseIdle) return "Wintrope Launcher checks periodically for new Launcher releases.";
  if (phase == kPhaseChecking) return "Checking for a new Launcher release…";
  if (phase == kPhaseCurrent) return "Wintrope Launcher is up to date.";
  if (phase == kPhaseAvailable) return "A new Launcher release is available.";
  if (phase == kPhaseDownloading) return "Downloading and verifying the Launcher release…";
  if (phase == kPhaseVerifying) return "Verifying the Launcher release…";
  if (phase == kPhaseInstalling) return "Preparing the Launcher release…";
  if (phase == kPhaseReady) return "The update is ready. Restart Wintrope Launcher to apply it.";
  if (phase == kPhaseRestarting) return "Restarting Wintrope Launcher…";
  return "";
}

void RefreshView(Status& s, bool active) {
  // Ready and restarting lock the channel even when no operation runs: an update is then waiting
  // for, or going through, its restart.
  s.can_change_channel = s.enabled && !active && s.phase != kPhaseReady && s.phase != kPhaseRestarting;
  // Cleared first because the branches below set only what they show. Without this, going from
  // available to current would keep the old notice. An unknown phase ends with an empty view.
  s.notice.reset();
  s.dialog = Dialog{};
  Dialog& d = s.dialog;
  const std::string& p = s.phase;
  const bool failed = !s.failure.empty();
  if (p == kPhaseIdle) {
    // Plain idle shows nothing: no notice, and a closed dialog of empty texts.
    if (!failed) return;
    // Outside the dialog too: an update that was not applied, or a download
    // that the channel change made void, would otherwise go unseen.
    s.notice = Notice{"Wintrope Launcher wasn’t updated", s.failure};
    d.kind = "failed";
    d.title = "Couldn’t update Wintrope Launcher";
    d.description = s.failure;
    d.primary_action = action("check", "Check for updates");
    d.secondary_action = action("close", "Close");
  } else if (p == kPhaseChecking) {
    d.kind = "checking";
    // The only phase that opens the dialog from here; the others leave it closed in the status.
    d.open = true;
    d.title = "Checking for updates…";
    d.description = "Wintrope Launcher is checking for a newer signed Launcher release.";
    d.feedback = Feedback{"working", "Checking…", 0, false};
  } else if (p == kPhaseCurrent) {
    d.kind = "current";
    d.title = "Wintrope Launcher is up to date";
    d.description = "You’re running the newest available Launcher release.";
    d.secondary_action = action("close", "Close");
  } else if (p == kPhaseAvailable) {
    s.notice = Notice{"Wintrope Launcher " + s.latest_version + " is available", s.message};
    UpdateDialog(d, s);
    // The release stays on offer after a failure. The action kind is still "download"; only its
    // label and the feedback change.
    if (failed) d.feedback = Feedback{"failure", s.failure, 0, false};
    d.primary_action = action("download", failed ? "Retry update" : "Update");
    d.secondary_action = action("close", "Cancel");
  } else if (p == kPhaseDownloading || p == kPhaseVerifying || p == kPhaseInstalling) {
    s.notice = Notice{"Updating Wintrope Launcher to " + s.latest_version, s.message};
    UpdateDialog(d, s);
    // The three working phases differ only in message and progress. There is no primary action, as
    // nothing can be started meanwhile.
    d.feedback = Feedback{"working", s.message, s.progress, s.progress_known};
    d.secondary_action = action("close", "Close");
  } else if (p == kPhaseReady) {
    s.notice = Notice{"Wintrope Launcher " + s.latest_version + " is ready to install", s.message};
    UpdateDialog(d, s);
    // There is room for one feedback, so a failed restart replaces the success text. The notice
    // still says that the release is ready.
    d.feedback = failed ? Feedback{"failure", s.failure, 0, false} : Feedback{"success", s.message, 0, false};
    d.primary_action = action("restart", failed ? "Retry restart" : "Restart to update");
    d.secondary_action = action("close", "Later");
  } else if (p == kPhaseRestarting) {
    s.notice = Notice{"Restarting Wintrope Launcher…", s.message};
    UpdateDialog(d, s);
    d.feedback = Feedback{"working", s.message, s.progress, s.progress_known};
    // Close is shown but disabled, so the dialog offers no usable action during a restart.
    d.secondary_action = action("close", "Close", false);
  }
}

// The caller receives the dialog; no status is changed. Whether it opens depends only on manual.
Dialog FailedCheckDialog(bool manual, const base::Error& err) {
  Dialog d;
  d.kind = "failed";
  d.open = manual;
  d.title = "Couldn’t check for updates";
  // Matches a wrapped refusal too, but not a new error with the same text.
  if (base::Is(err, BusyRefusal())) {
    d.description = "Another Launcher update operation is already in progress.";
  } else if (base::Is(err, ChannelRefusal())) {
    d.description = "Your release channel access changed. Check again for available updates.";
  } else {
    d.description = "Wintrope Launcher couldn’t check for updates. Check your connection and try again.";
  }
  d.primary_action = action("check", "Try again");
  d.secondary_action = action("close", "Close");
  return d;
}

void to_json(base::OrderedJson& j, const Action& a) {
  // Keys keep the order in which they are set, and the tests compare the dumped text, so moving a
  // line here changes the expected output.
  j = base::OrderedJson::object();
  j["kind"] = a.kind;
  j["label"] = a.label;
  j["enabled"] = a.enabled;
  if (!a.disabled_reason.empty()) j["disabledReason"] = a.disabled_reason;
}

void to_json(base::OrderedJson& j, const Feedback& f) {
  j = base::OrderedJson::object();
  j["kind"] = f.kind;
  j["message"] = f.message;
  // A known progress of 0 writes only progressKnown, without a number.
  if (f.progress != 0) j["progress"] = f.progress;
  if (f.progress_known) j["progressKnown"] = true;
}

void to_json(base::OrderedJson& j, const Dialog& d) {
  j = base::OrderedJson::object();
  j["kind"] = d.kind;
  j["open"] = d.open;
  j["title"] = d.title;
  j["description"] = d.description;
  // An unset optional leaves its key out instead of writing null.
  if (d.feedback) j["feedback"] = *d.feedback;
  if (d.primary_action) j["primaryAction"] = *d.primary_action;
  if (d.secondary_action) j["secondaryAction"] = *d.secondary_action;
}

void to_json(base::OrderedJson& j, const Notice& n) {
  j = base::OrderedJson::object();
  j["title"] = n.title;
  j["message"] = n.message;
}

void to_json(base::OrderedJson& j, const Status& s) {
  j = base::OrderedJson::object();
  j["channel"] = s.channel;
  j["availableChannels"] = s.available_channels;
  j["canChangeChannel"] = s.can_change_channel;
  j["enabled"] = s.enabled;
  j["currentVersion"] = s.current_version;
  // Empty texts, zero progress and false flags are left out from here on, while the fields above
  // are written even when empty or false.
  if (!s.latest_version.empty()) j["latestVersion"] = s.latest_version;
  if (!s.release_name.empty()) j["releaseName"] = s.release_name;
  if (!s.release_notes.empty()) j["releaseNotes"] = s.release_notes;
  j["phase"] = s.phase;
  j["message"] = s.message;
  if (!s.failure.empty()) j["failure"] = s.failure;
  if (s.progress != 0) j["progress"] = s.progress;
  if (s.progress_known) j["progressKnown"] = true;
  if (s.manual_install) j["manualInstall"] = true;
  if (s.notice) j["notice"] = *s.notice;
  // Written for each status, even when its dialog is empty, unlike the notice.
  j["dialog"] = s.dialog;
}

void to_json(base::OrderedJson& j, const CheckResult& r) {
  j = base::OrderedJson::object();
  j["status"] = r.status;
  j["outcome"] = r.outcome;
  j["dialog"] = r.dialog;
  j["revealNotice"] = r.reveal_notice;
}

}  // namespace wl::launcherupdates
