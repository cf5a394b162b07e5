/*
 * Keeps the launcher's update status and moves it through checking, downloading and restarting,
 * while the slow work is left to the runtime. Each operation changes the status under mu_ and sets
 * active_, releases the lock for the runtime call, then locks again to record the outcome. The
 * listener is given copies, outside the lock. While active_ is set, a second check, download or
 * channel change is refused. A download needs an available release and a restart needs a
 * downloaded one, so the usual order is check, download, restart.
 */
#include "launcher/launcherupdates/owner.h"

#include <algorithm>
#include <cstdint>

#include "base/log.h"
#include "base/text.h"
#include "base/version.h"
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

void SetPhase(Status& s, std::string_view phase) {
  s.phase = std::string(phase);
  s.message = std::string(PhaseMessage(phase));
}

// Channel, phase and the offered channels are left alone; a caller that needs another phase sets
// it itself.
void ClearRelease(Status& s) {
  s.latest_version.clear();
  s.release_name.clear();
  s.release_notes.clear();
  s.failure.clear();
  s.progress = 0;
  s.progress_known = false;
  s.manual_install = false;
}

}  // namespace

Owner::Owner(Runtime& runtime, Listener listener, const Config& config)
    : channels_(config.channels), runtime_(runtime), notify_(std::move(listener)) {
  // The helpers below expect mu_ to be held, as their names say. The listener is not told of this
  // first status.
  std::lock_guard lock(mu_);
  status_.enabled = config.enabled;
  status_.current_version = config.current_version;
  SetPhase(status_, kPhaseIdle);
  RefreshChannelsLocked();
  RefreshViewLocked();
}

// Callers release mu_ first and pass a copy, so that a listener may call back into the owner, for
// instance into Snapshot.
void Owner::notify(const Status& s) {
  if (notify_) notify_(s);
}

bool Owner::ChannelAllowed(std::string_view channel) const { return ChannelOffered(status_.current_version, channel); }

void Owner::RefreshChannelsLocked() {
  status_.available_channels = OfferedChannels(status_.current_version);
  // A version that does not read is a release's: stable.
  std::string wanted = base::VersionChannel(status_.current_version).value_or(std::string(kStable));
  // The stored choice is read anew each time, so a change made elsewhere is picked up. An empty
  // choice, or one this version is not offered, leaves the version's own channel; a failed read
  // falls back to stable.
  if (channels_ && channels_->read) {
    auto stored = channels_->read();
    if (!stored) {
      base::Logf("launcherupdates: read release channel; using Stable: {}",
                 base::EscapeForLog(stored.error().Text()));
      wanted = std::string(kStable);
    } else if (!stored->empty() && ChannelAllowed(*stored)) {
      wanted = *stored;
    }
  }
  // A downloaded update belongs to the channel it came from, so the channel is locked from ready
  // onwards as well as during any operation.
  status_.can_change_channel =
      status_.enabled && !active_ && status_.phase != kPhaseReady && status_.phase != kPhaseRestarting;
  // While an operation runs or an update is ready, a changed choice waits. Callers therefore clear
  // active_ before they refresh, or the change would go unseen. Taking it up drops the found
  // release, which came from the old channel.
  if (wanted != status_.channel && !active_ && status_.phase != kPhaseReady) {
    status_.channel = wanted;
    ClearCandidateLocked();
  }
}

void Owner::ClearCandidateLocked() {
  kept_failure_.clear();
  ClearRelease(status_);
  // A disabled owner keeps its phase; only its release and failure texts are cleared.
  if (status_.enabled) SetPhase(status_, kPhaseIdle);
  RefreshViewLocked();
}

void Owner::RefreshViewLocked() { RefreshView(status_, active_); }

Status Owner::Snapshot() {
  std::lock_guard lock(mu_);
  RefreshChannelsLocked();
  return status_;
}

Channel Owner::EffectiveChannel() {
  std::lock_guard lock(mu_);
  return ChannelAllowed(status_.channel) ? status_.channel : std::string(kStable);
}

StatusReply Owner::SetChannel(const std::string& channel) {
  Status out;
  {
    std::lock_guard lock(mu_);
    RefreshChannelsLocked();
    if (!status_.can_change_channel) return {status_, BusyRefusal()};
    if (!ChannelAllowed(channel)) return {status_, ChannelRefusal()};
    if (!channels_ || !channels_->write) return {status_, ChannelRefusal()};
    // Stored before the status changes, so a failed write leaves the old channel both on show and
    // in use.
    if (base::Error err = channels_->write(channel)) return {status_, err};
    status_.channel = channel;
    ClearCandidateLocked();
    out = status_;
  }
  notify(out);
  return {out, base::Error()};
}

void Owner::ShowNotApplied(std::string_view why) {
  Status copy;
  {
    std::lock_guard lock(mu_);
    // Kept apart from the status, because a finished check clears the status's failure. This copy
    // lets the message outlast automatic checks until the user checks or downloads.
    kept_failure_ = fmt::format("Wintrope Launcher could not install the update: {}. Your current app is unchanged.", why);
    status_.failure = kept_failure_;
    RefreshViewLocked();
    copy = status_;
  }
  notify(copy);
}

CheckReply Owner::Check(const base::Context& ctx) { return check(ctx, true); }

CheckReply Owner::CheckAutomatically(const base::Context& ctx) { return check(ctx, false); }

CheckReply Owner::check(const base::Context& ctx, bool manual) {
  Status saved;
  {
    std::unique_lock lock(mu_);
    RefreshChannelsLocked();
    if (active_) {
      return {CheckResult{status_, std::string(kOutcomeFailed), FailedCheckDialog(manual, BusyRefusal()), false},
              BusyRefusal()};
    }
    // A downloaded update is the answer already, so the runtime is not asked. The dialog opens
    // only for a manual check.
    if (status_.phase == kPhaseReady) {
      Dialog d = status_.dialog;
      d.open = manual;
      return {CheckResult{status_, std::string(kOutcomeUpdateFound), d, manual}, base::Error()};
    }
    // Taken before the phase changes, so that a failed check can put back what was shown, such as
    // a release found earlier.
    saved = status_;
    active_ = true;
    // An automatic check does not show the checking phase and leaves an earlier failure in place.
    if (manual) {
      SetPhase(status_, kPhaseChecking);
      status_.failure.clear();
      // The user acted: the earlier run's failure has been seen.
      if (!kept_failure_.empty() && saved.failure == kept_failure_) saved.failure.clear();
      kept_failure_.clear();
    }
    RefreshViewLocked();
    Status copy = status_;
    // The lock must not be held through the listener or the runtime's check, or Snapshot would
    // block for as long as the check takes.
    lock.unlock();
    notify(copy);
  }

  auto found = runtime_.Check(ctx);

  Status out;
  CheckResult result;
  base::Error err;
  {
    std::lock_guard lock(mu_);
    std::string before = saved.channel;
    // The status goes back to the one from before the check, and active_ ends before the refresh
    // so that a changed channel can take effect.
    status_ = std::move(saved);
    active_ = false;
    RefreshChannelsLocked();
    // The stored channel changed during the check, so whatever was found belongs to the old one
    // and is dropped. The refresh has already cleared the status.
    if (status_.channel != before) {
      err = ChannelRefusal();
      result = CheckResult{status_, std::string(kOutcomeFailed), FailedCheckDialog(manual, err), false};
    } else if (!found) {
      // The status is the one from before the check; only the view follows
      // active_ having ended.
      RefreshViewLocked();
      err = found.error();
      result = CheckResult{status_, std::string(kOutcomeFailed), FailedCheckDialog(manual, err), false};
    } else {
      ClearRelease(status_);
      // ClearRelease has just emptied the failure, so a kept install failure is put back. After a
      // manual check it is empty.
      status_.failure = kept_failure_;
      bool is_new = found->has_value();
      if (is_new) {
        SetPhase(status_, kPhaseAvailable);
        status_.latest_version = (*found)->version;
        status_.release_name = (*found)->name;
        status_.release_notes = (*found)->notes;
      } else {
        SetPhase(status_, kPhaseCurrent);
      }
      RefreshViewLocked();
      Dialog d = status_.dialog;
      d.open = manual;
      result = CheckResult{status_, std::string(is_new ? kOutcomeUpdateFound : kOutcomeCurrent), d, is_new};
    }
    out = status_;
  }
  notify(out);
  return {result, err};
}

StatusReply Owner::Download(const base::Context& ctx) {
  Status copy;
  {
    std::unique_lock lock(mu_);
    RefreshChannelsLocked();
    if (active_) {
      // Snapshot takes mu_ itself, so it has to be released first.
      lock.unlock();
      return {Snapshot(), BusyRefusal()};
    }
    if (status_.phase != kPhaseAvailable) {
      copy = status_;
      lock.unlock();
      notify(copy);
      return {copy, NothingToDownloadRefusal()};
    }
    active_ = true;
    SetPhase(status_, kPhaseDownloading);
    status_.failure.clear();
    kept_failure_.clear();
    status_.progress = 0;
    status_.progress_known = false;
    status_.manual_install = false;
    RefreshViewLocked();
    copy = status_;
  }
  notify(copy);

  // ReportProgress locks mu_ for each report, so this call must run without the lock.
  base::Error err = runtime_.Download(ctx, [this](const Progress& p) { ReportProgress(p); });

  {
    std::lock_guard lock(mu_);
    if (err) {
      std::string_view failure = kDownloadFailed;
      // The phase still tells which stage the last report named, so it has to be read before it
      // goes back to available.
      if (status_.phase == kPhaseVerifying) failure = kVerifyFailed;
      if (status_.phase == kPhaseInstalling) failure = kPrepareFailed;
      SetPhase(status_, kPhaseAvailable);
      status_.progress = 0;
      status_.progress_known = false;
      active_ = false;
      std::string before = status_.channel;
      RefreshChannelsLocked();
      // If the refresh switched channels, it also cleared the release and the failure. That is why
      // the message is stored only after it.
      if (status_.channel != before) failure = kChannelChanged;
      status_.failure = std::string(failure);
    } else {
      // The phase becomes ready before active_ ends and the channels are refreshed. In the other
      // order a changed choice would throw away the update just downloaded.
      SetPhase(status_, kPhaseReady);
      status_.failure.clear();
      status_.progress = 100;
      status_.progress_known = true;
      status_.manual_install = false;
      active_ = false;
      RefreshChannelsLocked();
    }
    RefreshViewLocked();
    copy = status_;
  }
  notify(copy);
  return {copy, err};
}

void Owner::ReportProgress(const Progress& p) {
  Status copy;
  {
    std::lock_guard lock(mu_);
    // A report that comes in after the operation has ended must not overwrite its result.
    if (!active_) return;
    if (p.stage == kStageDownloading) {
      status_.phase = std::string(kPhaseDownloading);
      status_.message = std::string(kDownloadProgressMessage);
      // Without a total there is no percentage, so the number is marked as unknown.
      status_.progress_known = p.total > 0;
      if (p.total > 0) {
        // A server that sends more than it announced must not show more
        // than 100 percent.
        int64_t written = std::clamp<int64_t>(p.written, 0, p.total);
        constexpr int64_t kExact = INT64_MAX / 100;
        // 50 of 200 gives 25, and 250 of 200 is first clamped to 200 and gives 100. Above kExact,
        // written * 100 would overflow, so the total is divided instead; it is at least as large
        // as written, so total / 100 cannot be 0.
        status_.progress = static_cast<int>(written <= kExact ? written * 100 / p.total : written / (p.total / 100));
      }
    } else if (p.stage == kStageVerifying || p.stage == kStageInstalling) {
      SetPhase(status_, p.stage);
      status_.progress_known = false;
    } else {
      return;
    }
    RefreshViewLocked();
    copy = status_;
  }
  notify(copy);
}

base::Error Owner::Restart(const base::Context& ctx) {
  Status copy;
  {
    std::lock_guard lock(mu_);
    if (status_.phase != kPhaseReady) return NotDownloadedRefusal();
    if (active_) return BusyRefusal();
    active_ = true;
    SetPhase(status_, kPhaseRestarting);
    status_.failure.clear();
    RefreshViewLocked();
    copy = status_;
  }
  notify(copy);

  base::Error err = runtime_.Restart(ctx);
  // On success the updater ends the process; active_ stays set until then.
  if (!err) return base::Error();

  {
    std::lock_guard lock(mu_);
    // Back to ready, so that the restart can be tried again without another download. As in
    // Download, the phase is set before active_ ends, which keeps the refresh from dropping the
    // update.
    SetPhase(status_, kPhaseReady);
    status_.failure = std::string(kRestartFailed);
    status_.manual_install = false;
    active_ = false;
    RefreshChannelsLocked();
    RefreshViewLocked();
    copy = status_;
  }
  notify(copy);
  return err;
}

}  // namespace wl::launcherupdates
