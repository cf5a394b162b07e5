// The launcher's one manager of Wintrope on this computer: one Docker
// container on the local engine, its settings record and its readiness.
//
// Locks: `operation_` serialises the long operations by refusal (try_lock
// only, never a blocking lock); `mu_` guards the state fields below and is
// held only for short copies and swaps, never across Docker, file or network
// work. When both are held, `operation_` is taken first. Every method may be
// called from any thread; Docker is reached anew at every call, nothing is
// kept connected.
//
// Start-up builds the options with DefaultOptions() and opens the manager
// with Open(options); both fail only for reasons that make the start fatal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http.h"
#include "base/json.h"
#include "launcher/deployment/container.h"
#include "launcher/deployment/failures.h"
#include "launcher/deployment/hostuser.h"
#include "launcher/deployment/record.h"
#include "launcher/docker/client.h"
#include "launcher/docker/command.h"
#include "launcher/docker/container.h"
#include "launcher/headlessreleases/client.h"
#include "launcher/terminalsession/process.h"

namespace wl::deployment {

struct Options {
  // The settings record. Default: <configuration folder>/wintrope-launcher/deployment.json.
  std::string state_path;
  // Default: "version" of the embedded build configuration.
  std::string launcher_version;
  // Default: from the embedded build configuration; all empty turns
  // downloads off.
  headlessreleases::Config headless_releases;
  // The HTTP client for release manifests. Default: none (the release
  // client's own).
  std::optional<base::http::Client> release_http;
  // Default: the current user.
  deployment::HostUser host_user;
  // Reads the machine identity. Default: set by Open to readHostIdentity.
  IdentityReader read_identity;
  // Finds the Docker client. Default: docker::Discover. Required by Open.
  std::function<base::Result<docker::Command>()> discover;
  // Replaces the browser probe when set. Default: unset.
  std::function<bool(const base::Context&)> check_http;
  // Describes the host system for the support report. Default: unset.
  std::function<base::Result<std::string>(const base::Context&)> read_host_system;
  // Replaces the support report's probe when set. Default: unset.
  std::function<base::Result<std::string>(const base::Context&)> probe_http;
  // Starts the container terminal from the client's arguments and a size.
  // Default: unset.
  std::function<base::Result<std::unique_ptr<terminalsession::Process>>(const std::vector<std::string>& args,
                                                                        int columns, int rows)>
      start_terminal;
  // The oldest Docker engine major version accepted. Default: 28. Only tests
  // lower it, for the older engine of the test machines.
  int minimum_engine_major = 28;
};

// Fills the options from the user's folders, the current host user and the
// embedded build configuration. Errors: the system's for the folders;
// "read bundled launcher release configuration: %w" for the configuration.
base::Result<Options> DefaultOptions();

// Sets LauncherVersion and HeadlessReleases from a build configuration
// document; on failure the options are unchanged.
base::Error ApplyBuildConfiguration(std::string_view document, Options& options);

// A server-image release channel offered to the user.
struct Channel {
  std::string name;         // "name"
  std::string label;        // "label"
  std::string description;  // "description"
  bool available = false;   // "available"
  bool build = false;       // "build"

  friend bool operator==(const Channel&, const Channel&) = default;
};
void to_json(base::OrderedJson& j, const Channel& c);

// Disk use in bytes; -1 where unknown.
struct DiskUsage {
  int64_t home_volume = -1;  // "homeVolume"
  int64_t data_folder = -1;  // "dataFolder"
  int64_t images = -1;      // "images"
  int image_count = 0;       // "imageCount"

  friend bool operator==(const DiskUsage&, const DiskUsage&) = default;
};
void to_json(base::OrderedJson& j, const DiskUsage& d);

// A measurement and why part of it is unknown: what was measured still counts.
struct [[nodiscard]] DiskUsageReport {
  deployment::DiskUsage usage;
  base::Error error;
};

class Deployment;
struct Status;  // status.h

// The mount check and the runtime check of a reported container against a
// definition; Deployment::checkMounts and checkRuntime apply them to its own.
base::Error CheckContainerMounts(const ContainerConfig& container, const docker::Container& c);
base::Error CheckContainerRuntime(const ContainerConfig& container, const docker::Container& c);

// Checks the options, builds the container definition, fills the missing
// hooks, reads the settings record and makes the release client when the
// release settings are complete. Starts nothing and connects to nothing.
// Errors: "launcher state path and Docker discovery are required", or those
// of the definition, the record and the release settings.
base::Result<std::unique_ptr<Deployment>> Open(Options options);

// One GET of a browser address over plain HTTP: a limit of 1 second, a
// connection of its own, redirects not followed and the body not read.
// Status 200 gives the status text ("200 OK"); another status fails with
// "unexpected HTTP status: %s".
base::Result<std::string> ProbeBrowser(const base::Context& ctx, const std::string& address);

class Deployment {
 public:
  Deployment(const Deployment&) = delete;
  Deployment& operator=(const Deployment&) = delete;

  // The application identifier of the single-instance lock.
  static std::string_view InstanceID() { return kInstanceID; }

  // The channels offered for server images (none of them is build-only).
  std::vector<Channel> ReleaseChannels() const;

  // The data folder's disk use, then Docker's for the home volume and the
  // launcher's own images, under a limit of 60 seconds. Without Docker the
  // data folder's size still comes back, with the error.
  DiskUsageReport DiskUsage(const base::Context& ctx);

  // Shows the data folder (created 0700 when missing) through opener.
  // Errors: "prepare Wintrope folder: %w", or the opener's.
  base::Error OpenFiles(const std::function<base::Error(const std::string& folder)>& opener);

  // The browser address of the running container. Errors: those of the
  // engine and the container checks; "Wintrope is not running; choose Start
  // to try again".
  base::Result<std::string> BrowserURL(const base::Context& ctx);

  // One snapshot of the engine, the container, the browser address, the
  // running operation and the images, with the view to draw (status.h).
  // Never fails: problems become its message and view. Takes no operation
  // lock, so it runs beside an action.
  deployment::Status GetStatus(const base::Context& ctx);

  // The rest is the package's own: the later operations of this manager and
  // the tests call it.

  const Options& options() const { return options_; }
  const ContainerConfig& container() const { return container_; }

  // Every channel, in order; the default one for a first install ("alpha" or
  // "beta" on a pre-release launcher, else "latest"); whether name is listed.
  std::vector<Channel> channels() const;
  std::string DefaultChannel() const;
  bool AllowsChannel(std::string_view name) const;
  bool HasReleaseClient() const { return releases_.has_value(); }

  // Finds the client and connects to the selected engine; once the record
  // names an endpoint, any other engine is refused with a field error.
  base::Result<docker::Client> connect(const base::Context& ctx);

  // The running operation's progress text, logged when not empty; "" when
  // the operation ends.
  void SetBusy(const std::string& text);
  std::string busy() const;

  // A copy of the settings record.
  Record CurrentRecord() const;
  // The staged write of the record: stage beside the target, publish by
  // rename (then the copy in memory becomes next), discard the temporary
  // file on every way out. retain does all three. Callers hold the
  // operation lock, so writes never overlap.
  base::Result<RecordWrite> PrepareRecord(Record next) const;
  base::Error PublishRecord(RecordWrite& write);
  base::Error retain(Record next);

  // Makes the host-identity file hold this computer's identity; running tells
  // whether the container exists and runs.
  base::Error PrepareIdentity(const base::Context& ctx, bool running) const;

  // The container of the managed name, or nothing when there is none:
  // checked for the ownership label; and the mounts; and the runtime
  // settings.
  base::Result<std::optional<docker::Container>> InspectManaged(const base::Context& ctx,
                                                                const docker::Client& client) const;
  base::Result<std::optional<docker::Container>> InspectOwned(const base::Context& ctx,
                                                              const docker::Client& client) const;
  base::Result<std::optional<docker::Container>> InspectRunnable(const base::Context& ctx,
                                                                 const docker::Client& client) const;
  base::Error CheckMounts(const docker::Container& c) const;
  base::Error CheckRuntime(const docker::Container& c) const;

  // Follows a started container once a second, for at most 6 minutes, until
  // Docker reports it healthy and Wintrope answers at its browser address;
  // otherwise the reason as a field error.
  base::Error WaitForBrowser(const base::Context& ctx, const docker::Client& client);
  // The error of a failed start: stops the container when its log shows that
  // another program holds the data folder.
  base::Error StartupFailure(const base::Context& ctx, const docker::Client& client,
                             const std::optional<docker::Container>& container, const std::string& message);
  // Logs a status failure when it differs from the last one: the failure's
  // text, or the recovery when text is empty.
  void LogStatusFailure(const std::string& text);

  // Keeps the outcome of an action that started at started: a failure
  // replaces the last one; a success clears it when the action starts
  // Wintrope or is "setup", else only when it was the same action's.
  void RecordActionResult(std::string_view action, std::chrono::system_clock::time_point started,
                          const base::Error& err);
  // Clears the last failure when it was one of the actions that start
  // Wintrope; the browser address answering shows it is over.
  void ForgetFailedStart();
  std::shared_ptr<const ActionFailure> LastFailure() const;

  // The readiness test of an address, and the support report's probe.
  bool CheckHttp(const base::Context& ctx, const std::string& address) const;
  base::Result<std::string> ProbeHttp(const base::Context& ctx, const std::string& address) const;

 private:
  friend base::Result<std::unique_ptr<Deployment>> Open(Options options);
  Deployment() = default;

  Options options_;
  ContainerConfig container_;
  std::mutex operation_;

  mutable std::mutex mu_;
  // Guarded by mu_:
  std::string status_failure_;  // the last status failure that was logged
  std::string busy_;           // progress text of the running operation
  std::string build_output_;    // the last 65,536 bytes of the image download's output
  Record record_;
  std::shared_ptr<const ActionFailure> last_failure_;

  std::optional<headlessreleases::Client> releases_;
};

}  // namespace wl::deployment
