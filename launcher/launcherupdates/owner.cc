#include "launcher/launcherupdates/owner.h"

#include <algorithm>
#include <cstdint>

#include "base/log.h"
#include "base/text.h"
#include "launcher/launcherupdates/version.h"
#include "launcher/launcherupdates/view.h"

namespace wl::launcherupdates {
namespace {

constexpr std::string_view kDownloadFailed =
    "Wintrope Launcher could not download the update. Your current app is unchanged.";
constexpr std::string_view kVerifyFailed =
    "Wintrope Launcher could not verify the update. Your current app is unchanged.";
constexpr std::string_view kPrepareFailed =
    "Wintrope Launcher could not prepare the update. Your current app is unchanged.";
constexpr std::string_view kChannelChanged = "Your release channel changed. Check again for available updates.";
constexpr std::string_view kRestartFailed =
    "Wintrope Launcher could not restart into the update. The verified update is still ready.";

void setPhase(Status& s, std::string_view phase) {
  s.Phase = std::string(phase);
  s.Message = std::string(phaseMessage(phase));
}

void clearRelease(Status& s) {
  s.LatestVersion.clear();
  s.ReleaseName.clear();
  s.ReleaseNotes.clear();
  s.Failure.clear();
  s.Progress = 0;
  s.ProgressKnown = false;
  s.ManualInstall = false;
}

}  // namespace

Owner::Owner(Runtime& runtime, Listener listener, const Config& config)
    : channels_(config.Channels), runtime_(runtime), notify_(std::move(listener)) {
  std::lock_guard lock(mu_);
  status_.Enabled = config.Enabled;
  status_.CurrentVersion = config.CurrentVersion;
  setPhase(status_, kPhaseIdle);
  refreshChannelsLocked();
  refreshViewLocked();
}

void Owner::notify(const Status& s) {
  if (notify_) notify_(s);
}

bool Owner::channelAllowed(std::string_view channel) const { return channelOffered(status_.CurrentVersion, channel); }

void Owner::refreshChannelsLocked() {
  status_.AvailableChannels = offeredChannels(status_.CurrentVersion);
  std::string wanted = VersionChannel(status_.CurrentVersion).first;
  if (channels_ && channels_->Read) {
    auto stored = channels_->Read();
    if (!stored) {
      base::Logf("launcherupdates: read release channel; using Stable: {}",
                 base::EscapeLineBreaks(stored.error().Text()));
      wanted = std::string(kStable);
    } else if (!stored->empty() && channelAllowed(*stored)) {
      wanted = *stored;
    }
  }
  status_.CanChangeChannel =
      status_.Enabled && !active_ && status_.Phase != kPhaseReady && status_.Phase != kPhaseRestarting;
  if (wanted != status_.Channel && !active_ && status_.Phase != kPhaseReady) {
    status_.Channel = wanted;
    clearCandidateLocked();
  }
}

void Owner::clearCandidateLocked() {
  clearRelease(status_);
  if (status_.Enabled) setPhase(status_, kPhaseIdle);
  refreshViewLocked();
}

void Owner::refreshViewLocked() { refreshView(status_, active_); }

Status Owner::Snapshot() {
  std::lock_guard lock(mu_);
  refreshChannelsLocked();
  return status_;
}

Channel Owner::EffectiveChannel() {
  std::lock_guard lock(mu_);
  return channelAllowed(status_.Channel) ? status_.Channel : std::string(kStable);
}

std::pair<Status, base::Error> Owner::SetChannel(const std::string& channel) {
  Status out;
  {
    std::lock_guard lock(mu_);
    refreshChannelsLocked();
    if (!status_.CanChangeChannel) return {status_, BusyRefusal()};
    if (!channelAllowed(channel)) return {status_, ChannelRefusal()};
    if (!channels_ || !channels_->Write) return {status_, ChannelRefusal()};
    if (base::Error err = channels_->Write(channel)) return {status_, err};
    status_.Channel = channel;
    clearCandidateLocked();
    out = status_;
  }
  notify(out);
  return {out, base::Error()};
}

std::pair<CheckResult, base::Error> Owner::Check(const base::Context& ctx) { return check(ctx, true); }

std::pair<CheckResult, base::Error> Owner::CheckAutomatically(const base::Context& ctx) { return check(ctx, false); }

std::pair<CheckResult, base::Error> Owner::check(const base::Context& ctx, bool manual) {
  Status saved;
  {
    std::unique_lock lock(mu_);
    refreshChannelsLocked();
    if (active_) {
      return {CheckResult{status_, std::string(kOutcomeFailed), failedCheckDialog(manual, BusyRefusal()), false},
              BusyRefusal()};
    }
    if (status_.Phase == kPhaseReady) {
      Dialog d = status_.Dialog;
      d.Open = manual;
      return {CheckResult{status_, std::string(kOutcomeUpdateFound), d, manual}, base::Error()};
    }
    saved = status_;
    active_ = true;
    if (manual) {
      setPhase(status_, kPhaseChecking);
      status_.Failure.clear();
    }
    refreshViewLocked();
    Status copy = status_;
    lock.unlock();
    notify(copy);
  }

  auto found = runtime_.Check(ctx);

  Status out;
  CheckResult result;
  base::Error err;
  {
    std::lock_guard lock(mu_);
    std::string before = saved.Channel;
    status_ = std::move(saved);
    active_ = false;
    refreshChannelsLocked();
    if (status_.Channel != before) {
      err = ChannelRefusal();
      result = CheckResult{status_, std::string(kOutcomeFailed), failedCheckDialog(manual, err), false};
    } else if (!found) {
      // The status is the one from before the check; only the view follows
      // active_ having ended.
      refreshViewLocked();
      err = found.error();
      result = CheckResult{status_, std::string(kOutcomeFailed), failedCheckDialog(manual, err), false};
    } else {
      clearRelease(status_);
      bool isNew = found->has_value();
      if (isNew) {
        setPhase(status_, kPhaseAvailable);
        status_.LatestVersion = (*found)->Version;
        status_.ReleaseName = (*found)->Name;
        status_.ReleaseNotes = (*found)->Notes;
      } else {
        setPhase(status_, kPhaseCurrent);
      }
      refreshViewLocked();
      Dialog d = status_.Dialog;
      d.Open = manual;
      result = CheckResult{status_, std::string(isNew ? kOutcomeUpdateFound : kOutcomeCurrent), d, isNew};
    }
    out = status_;
  }
  notify(out);
  return {result, err};
}

std::pair<Status, base::Error> Owner::Download(const base::Context& ctx) {
  Status copy;
  {
    std::unique_lock lock(mu_);
    refreshChannelsLocked();
    if (active_) {
      lock.unlock();
      return {Snapshot(), BusyRefusal()};
    }
    if (status_.Phase != kPhaseAvailable) {
      copy = status_;
      lock.unlock();
      notify(copy);
      return {copy, NothingToDownloadRefusal()};
    }
    active_ = true;
    setPhase(status_, kPhaseDownloading);
    status_.Failure.clear();
    status_.Progress = 0;
    status_.ProgressKnown = false;
    status_.ManualInstall = false;
    refreshViewLocked();
    copy = status_;
  }
  notify(copy);

  base::Error err = runtime_.Download(ctx, [this](const Progress& p) { reportProgress(p); });

  {
    std::lock_guard lock(mu_);
    if (err) {
      std::string_view failure = kDownloadFailed;
      if (status_.Phase == kPhaseVerifying) failure = kVerifyFailed;
      if (status_.Phase == kPhaseInstalling) failure = kPrepareFailed;
      setPhase(status_, kPhaseAvailable);
      status_.Progress = 0;
      status_.ProgressKnown = false;
      active_ = false;
      std::string before = status_.Channel;
      refreshChannelsLocked();
      if (status_.Channel != before) failure = kChannelChanged;
      status_.Failure = std::string(failure);
    } else {
      setPhase(status_, kPhaseReady);
      status_.Failure.clear();
      status_.Progress = 100;
      status_.ProgressKnown = true;
      status_.ManualInstall = false;
      active_ = false;
      refreshChannelsLocked();
    }
    refreshViewLocked();
    copy = status_;
  }
  notify(copy);
  return {copy, err};
}

void Owner::reportProgress(const Progress& p) {
  Status copy;
  {
    std::lock_guard lock(mu_);
    if (!active_) return;
    if (p.Stage == kStageDownloading) {
      status_.Phase = std::string(kPhaseDownloading);
      status_.Message = std::string(kDownloadProgressMessage);
      status_.ProgressKnown = p.Total > 0;
      if (p.Total > 0) {
        // A server that sends more than it announced must not show more
        // than 100 percent.
        int64_t written = std::clamp<int64_t>(p.Written, 0, p.Total);
        constexpr int64_t kExact = INT64_MAX / 100;
        status_.Progress = static_cast<int>(written <= kExact ? written * 100 / p.Total : written / (p.Total / 100));
      }
    } else if (p.Stage == kStageVerifying || p.Stage == kStageInstalling) {
      setPhase(status_, p.Stage);
      status_.ProgressKnown = false;
    } else {
      return;
    }
    refreshViewLocked();
    copy = status_;
  }
  notify(copy);
}

base::Error Owner::Restart(const base::Context& ctx) {
  Status copy;
  {
    std::lock_guard lock(mu_);
    if (status_.Phase != kPhaseReady) return NotDownloadedRefusal();
    if (active_) return BusyRefusal();
    active_ = true;
    setPhase(status_, kPhaseRestarting);
    status_.Failure.clear();
    refreshViewLocked();
    copy = status_;
  }
  notify(copy);

  base::Error err = runtime_.Restart(ctx);
  // On success the updater ends the process; active_ stays set until then.
  if (!err) return base::Error();

  {
    std::lock_guard lock(mu_);
    setPhase(status_, kPhaseReady);
    status_.Failure = std::string(kRestartFailed);
    status_.ManualInstall = false;
    active_ = false;
    refreshChannelsLocked();
    refreshViewLocked();
    copy = status_;
  }
  notify(copy);
  return err;
}

}  // namespace wl::launcherupdates
