// The one keeper of the launcher's self-update: the status the interface
// polls, one runtime operation (check, download, restart) at a time, and the
// channel the user follows.
//
// Thread-safe. mu_ guards status_ and active_; it is never held across a
// runtime call or the listener (which may call back into the owner), and a
// second operation is refused with the busy refusal instead of queued.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "launcher/launcherupdates/channels.h"
#include "launcher/launcherupdates/status.h"

namespace wl::launcherupdates {

struct Release {
  std::string version;
  std::string name;
  std::string notes;  // Markdown
};

inline constexpr std::string_view kStageDownloading = "downloading";
inline constexpr std::string_view kStageVerifying = "verifying";
inline constexpr std::string_view kStageInstalling = "installing";

struct Progress {
  std::string stage;
  int64_t written = 0;
  int64_t total = 0;  // 0 or less: the size is not reported
};

using ProgressFunc = std::function<void(const Progress&)>;

// What a check gives the page, and why it failed: the page shows both.
struct [[nodiscard]] CheckReply {
  CheckResult result;
  base::Error error;
};

// The status after a request, and why the request was refused or failed: the
// page shows the status either way.
struct [[nodiscard]] StatusReply {
  launcherupdates::Status status;
  base::Error error;
};

// The update runtime over the shell's updater. Calls come from the owner's
// callers' threads, one at a time.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // A newer release, or none.
  virtual base::Result<std::optional<Release>> Check(const base::Context& ctx) = 0;
  virtual base::Error Download(const base::Context& ctx, const ProgressFunc& progress) = 0;
  virtual base::Error Restart(const base::Context& ctx) = 0;
};

class Owner {
 public:
  using Listener = std::function<void(const Status&)>;

  // runtime must outlive the owner; listener may be empty.
  Owner(Runtime& runtime, Listener listener, const Config& config);
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  Status Snapshot();
  CheckReply Check(const base::Context& ctx);
  CheckReply CheckAutomatically(const base::Context& ctx);
  StatusReply Download(const base::Context& ctx);
  base::Error Restart(const base::Context& ctx);

  StatusReply SetChannel(const std::string& channel);
  // The channel checks use; handed to the runtime as a function value.
  Channel EffectiveChannel();
  // An earlier run's replacement was not applied, for the reason why: the
  // failure shows until the user acts again (a manual check, a download, a
  // channel change); an automatic check keeps it.
  void ShowNotApplied(std::string_view why);

 private:
  CheckReply check(const base::Context& ctx, bool manual);
  void ReportProgress(const Progress& p);

  bool ChannelAllowed(std::string_view channel) const;
  void RefreshChannelsLocked();
  void ClearCandidateLocked();
  void RefreshViewLocked();
  void notify(const Status& s);

  const std::optional<ChannelPreferences> channels_;
  std::mutex mu_;
  Runtime& runtime_;
  Status status_;
  const Listener notify_;
  bool active_ = false;
  // The failure ShowNotApplied keeps; "" when none.
  std::string kept_failure_;
};

}  // namespace wl::launcherupdates
