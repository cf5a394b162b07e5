// The job that sets Wintrope up on a server: a root-owned systemd unit
// running the install script to its end, whatever happens to the SSH
// connection, and the two small scripts that start it and read its status.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "launcher/headlessreleases/release.h"
#include "launcher/remotedeployment/root_runner.h"

namespace wl::remotedeployment {

// The unit's ActiveState values the status script reports.
inline constexpr std::string_view kUnitActive = "active";
inline constexpr std::string_view kUnitFailed = "failed";
inline constexpr std::string_view kUnitInactive = "inactive";
inline constexpr std::string_view kUnitActivating = "activating";
inline constexpr std::string_view kUnitDeactivating = "deactivating";

// First 24 lower-case hex digits of SHA-256(id): marks what this record of
// the server owns there.
std::string OwnerLabel(std::string_view server_id);

// An embedded server script with its "# launcher values" line replaced by
// values (shell assignments, each ending in a line feed).
std::string WithLauncherValues(std::string_view script, std::string_view values);

struct JobStatus {
  std::string state;  // one of kUnit*
  std::string phase;  // empty when the job wrote none
  std::string log;    // the tail of setup.log
};

// A final failure of a setup attempt: the worker stops and records the
// attempt as failed. Its text and its cause are the wrapped error's.
class SetupFailure final : public base::ErrorNode {
 public:
  explicit SetupFailure(base::Error cause) : cause_(std::move(cause)) {}
  std::string Text() const override { return cause_.Text(); }
  base::Error Cause() const override { return cause_; }

 private:
  base::Error cause_;
};

// err marked as final; no error stays no error.
base::Error FinalError(base::Error err);
base::Error FinalError(std::string text);

// The job-status script's output; "invalid server setup status" or
// "unknown setup service state %q", both final setup failures.
base::Result<JobStatus> ParseJobStatus(std::string_view output);

struct SetupJob {
  std::string work;      // "/var/lib/wintrope-launcher/" + attempt hash
  std::string unit;      // "wintrope-setup-" + attempt hash
  std::string owner;     // OwnerLabel
  std::string launcher;  // this launcher's version
  std::string keep;      // the reference of the release running now, or empty
  headlessreleases::Release release;
  bool repair = false;

  // Runs the job-status script; the runner's errors come back unchanged.
  base::Result<JobStatus> Status(const RootRunner& root) const;
  // The job-start script with the install script inside, for the root runner.
  std::string StartCommand() const;
  // The scripts as they are generated, for checks of their own.
  std::string StatusScript() const;
  std::string InstallScript() const;
};

// The work folder and the unit are named by the first 24 hex digits of
// SHA-256(server id ":" attempt): the same attempt finds the same job again.
SetupJob NewSetupJob(std::string_view server_id, std::string_view attempt, bool repair, std::string launcher,
                     std::string keep, headlessreleases::Release release);

}  // namespace wl::remotedeployment
