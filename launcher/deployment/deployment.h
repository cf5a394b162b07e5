// The launcher's one manager of Wintrope on this computer: one Docker
// container on the local engine, composed of its settings record
// (RecordStore), the checks of the container (ContainerChecks), readiness
// (Readiness), the last failed action (FailureMemory) and this computer
// (Host). Docker is reached anew at every call; nothing is kept connected.
//
// Locks: operation_ serialises the long operations by refusal (try_lock only,
// never a blocking lock) and is taken before any other; mu_ (busy text, build
// output, logged status failure) and the locks of the record store, the
// failure memory and the status watch are each held only for short copies
// and swaps, one at a time, never across Docker, file or HTTP work. Every method may be called
// from any thread.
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
#include "shell/record.h"
#include "launcher/deployment/actions.h"
#include "launcher/deployment/checks.h"
#include "launcher/deployment/container.h"
#include "launcher/deployment/failure_memory.h"
#include "launcher/deployment/host.h"
#include "launcher/deployment/hostuser.h"
#include "launcher/deployment/readiness.h"
#include "launcher/deployment/record.h"
#include "launcher/deployment/record_store.h"
#include "launcher/deployment/setup.h"
#include "launcher/deployment/status_watch.h"
#include "launcher/deployment/terminal.h"
#include "launcher/deployment/update_check.h"
#include "launcher/docker/client.h"
#include "launcher/headlessreleases/client.h"
#include "launcher/terminalsession/process.h"
#include "launcher/windowssetup/host.h"

namespace wl::deployment {

// What the support report says about this computer's system: what could be
// read, and why the rest could not (none when everything was read).
struct [[nodiscard]] HostSystem {
  std::string text;
  base::Error error;
};

struct Options {
  // The settings record. Default: <configuration folder>/wintrope-launcher/deployment.json.
  std::string state_path;
  // Default: "version" of the embedded build configuration.
  std::string launcher_version;
  // Default: from the embedded build configuration; all empty turns
  // downloads off.
  headlessreleases::Config headless_releases;
  // The HTTP client for release manifests. Default: none (the release
  // client's own, which trusts the build's embedded anchors too).
  std::optional<base::http::Client> release_http;
  // Default: the current user.
  deployment::HostUser host_user;
  // This computer: the Docker client, the machine identity and the browser
  // probe. Default: a SystemHost of the process's own environment. Required
  // by Open.
  std::shared_ptr<const Host> host;
  // The oldest Docker engine major version accepted. Default: the build's
  // (28; the demo build lowers it for the test machines' older engine, as
  // tests do).
  int minimum_engine_major = 28;
  // Whether the status keeps Docker's answers while nothing may have changed
  // them (status_watch.h): the engine's events followed by one long-lived
  // client process, the client's context files watched. Default: on from
  // DefaultOptions(); off in a bare Options, where every status asks Docker.
  bool watch_docker = false;
  // Describes this computer's system for the support report. Default:
  // ReadHostSystem.
  std::function<HostSystem(const base::Context&)> read_host_system;
  // Starts the Docker client with these arguments on a terminal of columns
  // by rows. Default: StartDockerTerminal.
  std::function<base::Result<std::unique_ptr<terminalsession::Process>>(const std::vector<std::string>& arguments,
                                                                         int columns, int rows)>
      start_terminal;
  // The guided setup's door to Windows. Default: this computer's Windows on
  // Windows, none elsewhere (no guided setup is offered).
  std::shared_ptr<windowssetup::WindowsSetupHost> windows_setup;
};

// The support report's description of this computer's system: on Linux the
// distribution, the kernel and the memory, read from the system's files
// without starting anything (host_system.cc).
HostSystem ReadHostSystem(const base::Context& ctx);
// The Docker client started with arguments on a pseudo terminal (terminal.cc).
base::Result<std::unique_ptr<terminalsession::Process>> StartDockerTerminal(const std::vector<std::string>& arguments,
                                                                            int columns, int rows);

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

// Disk use in bytes; -1 where unknown.
struct DiskUsage {
  int64_t home_volume = -1;  // "homeVolume"
  int64_t data_folder = -1;  // "dataFolder"
  int64_t images = -1;      // "images"
  int image_count = 0;       // "imageCount"

  friend bool operator==(const DiskUsage&, const DiskUsage&) = default;
};

// A measurement and why part of it is unknown: what was measured still counts.
struct [[nodiscard]] DiskUsageReport {
  deployment::DiskUsage usage;
  base::Error error;
};

class Deployment;
struct Status;  // status.h

// Checks the options, builds the container definition, opens the settings
// record and makes the release client when the release settings are
// complete. Starts nothing and connects to nothing. Errors: "launcher state
// path and Docker discovery are required" (no state path or no host), or
// those of the definition, the record and the release settings.
base::Result<std::unique_ptr<Deployment>> Open(Options options);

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
  // GetStatus for the user's explicit check: nothing Docker said before is
  // given again, so an engine that came back behind an unchanged socket is
  // seen at once, not after the failure's rest.
  deployment::Status CheckStatus(const base::Context& ctx);

  // Runs one user action. Refusals are field-error lists with one form-wide
  // entry; other failures are plain errors. A second action while one runs
  // is refused at once, never queued. Every outcome after the operation lock
  // is kept as the last action's result.
  base::Error Execute(const base::Context& ctx, const ActionRequest& request);

  // The operation lock, tried without waiting: owns nothing when another
  // operation holds it.
  std::unique_lock<std::mutex> TryOperation();
  // Runs one action for a caller that holds the operation lock (the guided
  // setup): operation must own it, else nothing runs. Nothing is recorded
  // as the last action's result; that is the caller's.
  base::Error ExecuteLocked(const std::unique_lock<std::mutex>& operation, const base::Context& ctx,
                            const ActionRequest& request);

  // Asks Docker's own client to start Docker Desktop when the selected
  // engine is Docker Desktop's and stopped; returns without waiting for the
  // engine (desktop_start.cc).
  base::Error StartDocker(const base::Context& ctx);
  // The newest verified release of the installed image's channel, and
  // whether it is not the installed one. Changes nothing, takes no operation
  // lock (update_check.cc).
  base::Result<ImageUpdate> CheckForUpdates(const base::Context& ctx);
  // What a supporter needs, as plain text. Never fails: a part that cannot
  // be collected shows its error in its own section (report.cc).
  std::string SupportReport(const base::Context& ctx, const std::string& last_error);
  // A shell in the running container; the caller owns it from then on
  // (terminal.cc).
  base::Result<std::unique_ptr<terminalsession::Process>> Terminal(const base::Context& ctx, int columns, int rows);
  // One step of the guided Windows setup; the browser address to open once
  // the setup completed, else "" (setup.cc).
  base::Result<std::string> Setup(const base::Context& ctx, const SetupRequest& request);

  // The rest is the package's own: the later operations of this manager and
  // the tests call it.

  const Options& options() const { return options_; }
  const ContainerConfig& container() const { return checks_.container(); }
  RecordStore& records() { return *records_; }
  const RecordStore& records() const { return *records_; }
  const ContainerChecks& checks() const { return checks_; }
  const Readiness& readiness() const { return readiness_; }
  FailureMemory& failures() { return failures_; }
  const FailureMemory& failures() const { return failures_; }
  // Null unless options().watch_docker.
  StatusWatch* status_watch() { return watch_.get(); }

  // Every channel, in order; the default one for a first install ("alpha" or
  // "beta" on a pre-release launcher, else "latest"); whether name is listed.
  std::vector<Channel> Channels() const;
  std::string DefaultChannel() const;
  bool AllowsChannel(std::string_view name) const;
  bool HasReleaseClient() const { return releases_.has_value(); }

  // Finds the client and connects to the selected engine; once the record
  // names an endpoint, any other engine is refused with a field error. The
  // selected context's endpoint goes to endpoint once known, when given.
  base::Result<docker::Client> Connect(const base::Context& ctx, std::string* endpoint = nullptr) const;
  // Connect within the 10 seconds that an action or a setup step gives it.
  base::Result<docker::Client> ConnectForOperation(const base::Context& ctx) const;

  // The running operation's progress text, logged when not empty; "" when
  // the operation ends. Setting it also tells the status that Docker may
  // change: an operation that changes Docker sets it first.
  void SetBusy(const std::string& text);
  std::string busy() const;

  // Makes the host-identity file hold this computer's identity; running tells
  // whether the container exists and runs.
  base::Error PrepareIdentity(const base::Context& ctx, bool running) const;

  // Logs a status failure when it differs from the last one: the failure's
  // text, or the recovery when text is empty.
  void LogStatusFailure(const std::string& text);

  // The steps of the actions and the download (actions.cc, download.cc).
  // Each runs with the operation lock held, except ReplacementImage, which
  // is a rule of the record alone.

  // The image that apply, start, repair or revert runs, chosen from a record
  // copy; refusals are one-entry field-error lists.
  base::Result<PreparedImage> ReplacementImage(const std::optional<docker::Container>& container,
                                               const ActionRequest& request, const Record& record) const;
  // Pulls the release of an installed image that Docker no longer holds; the
  // image ID, which must be the recorded one.
  base::Result<std::string> DownloadAgain(const base::Context& ctx, const docker::Client& client,
                                          const PreparedImage& installed);
  // Pulls a release by its digest for its platform, the output going to the
  // recent download output; the ID of exactly the verified image.
  base::Result<std::string> PullRelease(const base::Context& ctx, const docker::Client& client,
                                        const headlessreleases::Release& release);
  // Starts the container; a port taken on this computer gets the user's
  // words in front of Docker's.
  base::Error StartContainer(const base::Context& ctx, const docker::Client& client, const std::string& id) const;
  // Waits for the started image's container to answer (its log of this start
  // begins at logs_since), then drops the prepared image when it is the one
  // started, and removes the images no longer needed.
  base::Error FinishStart(const base::Context& ctx, const docker::Client& client, const std::string& image_id,
                          const std::string& logs_since);
  // Removes the downloaded images that the record no longer names; failures
  // are logged, never returned.
  void RemoveUnusedImages(const base::Context& ctx, const docker::Client& client);
  // The data folder, then the home volume, created when missing; a volume of
  // that name is used only when the launcher created it.
  base::Error EnsureData(const base::Context& ctx, const docker::Client& client) const;
  base::Error EnsureDataHome() const;
  // The download action: resolves, checks against the kept release, pulls
  // and records the prepared image.
  base::Error Prepare(const base::Context& ctx, const docker::Client& client, const ActionRequest& request);

  // The recent download output (at most kBuildOutputCap bytes).
  std::string build_output() const;

  // The guided setup's parts (setup.cc, setup_presentation.cc).

  // Whether the guided setup is offered: a setup host on a Windows host user.
  bool SetupAvailable() const;
  // A copy of the stored setup record, or none.
  std::optional<SetupRecord> CurrentSetup() const;
  // Writes the whole record with setup in place of the stored one; the copy
  // in memory changes only when the write succeeded.
  base::Error SaveSetup(const SetupRecord& setup);
  // Puts Wintrope in place and starts it, for a caller that holds the
  // operation lock: start, apply the prepared release, or download the
  // default channel's and apply it.
  base::Error FinishSetup(const std::unique_lock<std::mutex>& operation, const base::Context& ctx,
                          const docker::Client& client);
  // With err: logs it and adds text to the record's warnings (once);
  // without: removes text from them.
  void SetupWarning(SetupRecord& setup, std::string_view text, const base::Error& err);
  // Writes (on) or removes (off) the run-once entry, keeping the matching
  // warning; reaches the disk with the record's next save.
  void SetupResume(SetupRecord& setup, bool on);
  // Replaces the status's view with the guided setup's screen while
  // Wintrope cannot run yet, and adds the setup's flags and warnings; err is
  // the status's connection failure. Returns the inspection's failure.
  base::Error PresentSetup(const base::Context& ctx, deployment::Status& status, const base::Error& err);

 private:
  friend base::Result<std::unique_ptr<Deployment>> Open(Options options);
  Deployment(Options options, ContainerConfig container, std::unique_ptr<RecordStore> records,
             std::optional<headlessreleases::Client> releases);
  friend class BuildOutputWriter;
  // ExecuteLocked's steps after the lock check; the busy text is cleared by
  // the caller.
  base::Error RunAction(const base::Context& ctx, const ActionRequest& request);
  base::Error Replace(const base::Context& ctx, const docker::Client& client,
                      const std::optional<docker::Container>& container, const ActionRequest& request);
  void ClearBuildOutput();
  // One attempt of CheckForUpdates, about the installed image it finds.
  base::Result<ImageUpdate> CheckForUpdatesOnce(const base::Context& ctx);

  const Options options_;
  const ContainerChecks checks_;
  const Readiness readiness_;
  const std::unique_ptr<RecordStore> records_;
  FailureMemory failures_;
  const std::optional<headlessreleases::Client> releases_;
  const std::unique_ptr<StatusWatch> watch_;

  std::mutex operation_;
  // The terminals open in the container; shared with each terminal, which
  // may outlive the deployment in the registry.
  const std::shared_ptr<OpenTerminals> terminals_ = std::make_shared<OpenTerminals>();

  mutable std::mutex mu_;
  // Guarded by mu_:
  std::string status_failure_;  // the last status failure that was logged
  std::string busy_;            // progress text of the running operation
  std::string build_output_;    // the last 65,536 bytes of the image download's output
};

}  // namespace wl::deployment

// "LocalChannel": the server's release channels carry fewer fields.
template <>
struct wl::shell::Record<wl::deployment::Channel> {
  static constexpr std::string_view kName = "LocalChannel";
  static constexpr auto kKeys = std::tuple(
      Key("name", &deployment::Channel::name), Key("label", &deployment::Channel::label),
      Key("description", &deployment::Channel::description), Key("available", &deployment::Channel::available),
      Key("build", &deployment::Channel::build));
};

template <>
struct wl::shell::Record<wl::deployment::DiskUsage> {
  static constexpr std::string_view kName = "DiskUsage";
  static constexpr auto kKeys = std::tuple(Key("homeVolume", &deployment::DiskUsage::home_volume),
                                           Key("dataFolder", &deployment::DiskUsage::data_folder),
                                           Key("images", &deployment::DiskUsage::images),
                                           Key("imageCount", &deployment::DiskUsage::image_count));
};
