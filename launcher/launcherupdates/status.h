// The update status the interface polls, and the result of a check.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "launcher/launcherupdates/channels.h"
#include "launcher/launcherupdates/dialog.h"

namespace wl::launcherupdates {

// Phases are compared as text by PhaseMessage and RefreshView and go into the status JSON
// unchanged, so a new phase needs a branch in both.
inline constexpr std::string_view kPhaseIdle = "idle";
inline constexpr std::string_view kPhaseChecking = "checking";
inline constexpr std::string_view kPhaseCurrent = "current";
inline constexpr std::string_view kPhaseAvailable = "available";
inline constexpr std::string_view kPhaseDownloading = "downloading";
inline constexpr std::string_view kPhaseVerifying = "verifying";
inline constexpr std::string_view kPhaseInstalling = "installing";
inline constexpr std::string_view kPhaseReady = "ready";
inline constexpr std::string_view kPhaseRestarting = "restarting";

// The one sentence shown for a phase ("downloading" gives the text shown
// before progress arrives); "" for an unknown phase.
std::string_view PhaseMessage(std::string_view phase);
// Kept apart from PhaseMessage because the downloading phase has two sentences and the phase alone
// can't tell which one applies.
inline constexpr std::string_view kDownloadProgressMessage = "Downloading the Launcher release…";

struct Status {
  std::string channel;
  std::vector<std::string> available_channels;
  // RefreshView derives this field, notice and dialog from the others; values set by hand are lost
  // at its next call.
  bool can_change_channel = false;
  bool enabled = false;
  std::string current_version;
  std::string latest_version;
  std::string release_name;
  std::string release_notes;
  std::string phase;
  std::string message;
  // Empty means no failure. A text here changes the view in the idle, available and ready phases;
  // the views of the other phases don't read it.
  std::string failure;
  // Left out of the JSON at 0, so a reader must take a missing value as 0.
  int progress = 0;
  bool progress_known = false;
  bool manual_install = false;
  std::optional<launcherupdates::Notice> notice;
  launcherupdates::Dialog dialog;
};

inline constexpr std::string_view kOutcomeCurrent = "current";
inline constexpr std::string_view kOutcomeUpdateFound = "update_found";
inline constexpr std::string_view kOutcomeFailed = "failed";

// Has a dialog of its own beside status.dialog, and both are written to the JSON.
struct CheckResult {
  launcherupdates::Status status;
  std::string outcome;
  launcherupdates::Dialog dialog;
  bool reveal_notice = false;
};

void to_json(base::OrderedJson& j, const Status& s);
void to_json(base::OrderedJson& j, const CheckResult& r);

}  // namespace wl::launcherupdates
