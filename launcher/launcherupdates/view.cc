#include "launcher/launcherupdates/view.h"

#include <string>

#include "launcher/launcherupdates/channels.h"

namespace wl::launcherupdates {
namespace {

constexpr std::string_view kUpdateTitle = "What’s new in Wintrope Launcher ";
constexpr std::string_view kUpdateDescription = "Review this Launcher release, then update when you’re ready.";

Action action(std::string kind, std::string label, bool enabled = true) {
  return Action{std::move(kind), std::move(label), enabled, ""};
}

void updateDialog(Dialog& d, const Status& s) {
  d.Kind = "update";
  d.Title = std::string(kUpdateTitle) + s.LatestVersion;
  d.Description = std::string(kUpdateDescription);
}

}  // namespace

std::string_view phaseMessage(std::string_view phase) {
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

void refreshView(Status& s, bool active) {
  s.CanChangeChannel = s.Enabled && !active && s.Phase != kPhaseReady && s.Phase != kPhaseRestarting;
  s.Notice.reset();
  s.Dialog = Dialog{};
  Dialog& d = s.Dialog;
  const std::string& p = s.Phase;
  const bool failed = !s.Failure.empty();
  if (p == kPhaseIdle) {
    if (!failed) return;
    d.Kind = "failed";
    d.Title = "Couldn’t update Wintrope Launcher";
    d.Description = s.Failure;
    d.PrimaryAction = action("check", "Check for updates");
    d.SecondaryAction = action("close", "Close");
  } else if (p == kPhaseChecking) {
    d.Kind = "checking";
    d.Open = true;
    d.Title = "Checking for updates…";
    d.Description = "Wintrope Launcher is checking for a newer signed Launcher release.";
    d.Feedback = Feedback{"working", "Checking…", 0, false};
  } else if (p == kPhaseCurrent) {
    d.Kind = "current";
    d.Title = "Wintrope Launcher is up to date";
    d.Description = "You’re running the newest available Launcher release.";
    d.SecondaryAction = action("close", "Close");
  } else if (p == kPhaseAvailable) {
    s.Notice = Notice{"Wintrope Launcher " + s.LatestVersion + " is available", s.Message};
    updateDialog(d, s);
    if (failed) d.Feedback = Feedback{"failure", s.Failure, 0, false};
    d.PrimaryAction = action("download", failed ? "Retry update" : "Update");
    d.SecondaryAction = action("close", "Cancel");
  } else if (p == kPhaseDownloading || p == kPhaseVerifying || p == kPhaseInstalling) {
    s.Notice = Notice{"Updating Wintrope Launcher to " + s.LatestVersion, s.Message};
    updateDialog(d, s);
    d.Feedback = Feedback{"working", s.Message, s.Progress, s.ProgressKnown};
    d.SecondaryAction = action("close", "Close");
  } else if (p == kPhaseReady) {
    s.Notice = Notice{"Wintrope Launcher " + s.LatestVersion + " is ready to install", s.Message};
    updateDialog(d, s);
    d.Feedback = failed ? Feedback{"failure", s.Failure, 0, false} : Feedback{"success", s.Message, 0, false};
    d.PrimaryAction = action("restart", failed ? "Retry restart" : "Restart to update");
    d.SecondaryAction = action("close", "Later");
  } else if (p == kPhaseRestarting) {
    s.Notice = Notice{"Restarting Wintrope Launcher…", s.Message};
    updateDialog(d, s);
    d.Feedback = Feedback{"working", s.Message, s.Progress, s.ProgressKnown};
    d.SecondaryAction = action("close", "Close", false);
  }
}

Dialog failedCheckDialog(bool manual, const base::Error& err) {
  Dialog d;
  d.Kind = "failed";
  d.Open = manual;
  d.Title = "Couldn’t check for updates";
  if (base::Is(err, BusyRefusal())) {
    d.Description = "Another Launcher update operation is already in progress.";
  } else if (base::Is(err, ChannelRefusal())) {
    d.Description = "Your release channel access changed. Check again for available updates.";
  } else {
    d.Description = "Wintrope Launcher couldn’t check for updates. Check your connection and try again.";
  }
  d.PrimaryAction = action("check", "Try again");
  d.SecondaryAction = action("close", "Close");
  return d;
}

void to_json(base::OrderedJson& j, const Action& a) {
  j = base::OrderedJson::object();
  j["kind"] = a.Kind;
  j["label"] = a.Label;
  j["enabled"] = a.Enabled;
  if (!a.DisabledReason.empty()) j["disabledReason"] = a.DisabledReason;
}

void to_json(base::OrderedJson& j, const Feedback& f) {
  j = base::OrderedJson::object();
  j["kind"] = f.Kind;
  j["message"] = f.Message;
  if (f.Progress != 0) j["progress"] = f.Progress;
  if (f.ProgressKnown) j["progressKnown"] = true;
}

void to_json(base::OrderedJson& j, const Dialog& d) {
  j = base::OrderedJson::object();
  j["kind"] = d.Kind;
  j["open"] = d.Open;
  j["title"] = d.Title;
  j["description"] = d.Description;
  if (d.Feedback) j["feedback"] = *d.Feedback;
  if (d.PrimaryAction) j["primaryAction"] = *d.PrimaryAction;
  if (d.SecondaryAction) j["secondaryAction"] = *d.SecondaryAction;
}

void to_json(base::OrderedJson& j, const Notice& n) {
  j = base::OrderedJson::object();
  j["title"] = n.Title;
  j["message"] = n.Message;
}

void to_json(base::OrderedJson& j, const Status& s) {
  j = base::OrderedJson::object();
  j["channel"] = s.Channel;
  j["availableChannels"] = s.AvailableChannels;
  j["canChangeChannel"] = s.CanChangeChannel;
  j["enabled"] = s.Enabled;
  j["currentVersion"] = s.CurrentVersion;
  if (!s.LatestVersion.empty()) j["latestVersion"] = s.LatestVersion;
  if (!s.ReleaseName.empty()) j["releaseName"] = s.ReleaseName;
  if (!s.ReleaseNotes.empty()) j["releaseNotes"] = s.ReleaseNotes;
  j["phase"] = s.Phase;
  j["message"] = s.Message;
  if (!s.Failure.empty()) j["failure"] = s.Failure;
  if (s.Progress != 0) j["progress"] = s.Progress;
  if (s.ProgressKnown) j["progressKnown"] = true;
  if (s.ManualInstall) j["manualInstall"] = true;
  if (s.Notice) j["notice"] = *s.Notice;
  j["dialog"] = s.Dialog;
}

void to_json(base::OrderedJson& j, const CheckResult& r) {
  j = base::OrderedJson::object();
  j["status"] = r.Status;
  j["outcome"] = r.Outcome;
  j["dialog"] = r.Dialog;
  j["revealNotice"] = r.RevealNotice;
}

}  // namespace wl::launcherupdates
