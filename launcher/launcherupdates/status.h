// The update status the interface polls, and the result of a check.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "launcher/launcherupdates/channels.h"
#include "launcher/launcherupdates/dialog.h"

namespace wl::launcherupdates {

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
std::string_view phaseMessage(std::string_view phase);
inline constexpr std::string_view kDownloadProgressMessage = "Downloading the Launcher release…";

struct Status {
  std::string Channel;
  std::vector<std::string> AvailableChannels;
  bool CanChangeChannel = false;
  bool Enabled = false;
  std::string CurrentVersion;
  std::string LatestVersion;
  std::string ReleaseName;
  std::string ReleaseNotes;
  std::string Phase;
  std::string Message;
  std::string Failure;
  int Progress = 0;
  bool ProgressKnown = false;
  bool ManualInstall = false;
  std::optional<launcherupdates::Notice> Notice;
  launcherupdates::Dialog Dialog;
};

inline constexpr std::string_view kOutcomeCurrent = "current";
inline constexpr std::string_view kOutcomeUpdateFound = "update_found";
inline constexpr std::string_view kOutcomeFailed = "failed";

struct CheckResult {
  launcherupdates::Status Status;
  std::string Outcome;
  launcherupdates::Dialog Dialog;
  bool RevealNotice = false;
};

void to_json(base::OrderedJson& j, const Status& s);
void to_json(base::OrderedJson& j, const CheckResult& r);

}  // namespace wl::launcherupdates
