// UpdateService: the launcher's self-update as the interface sees it. It owns
// the update owner and its runtime, sends the owner's changes and the checks'
// results as events once the shell's application is known, and runs the
// automatic checks: one at start, then one every check interval.
//
// Thread-safe: bound calls run concurrently with each other and with the
// automatic checks; the owner serialises the runtime's operations. The
// automatic-check thread is stopped and joined by the destructor, before the
// owner and the runtime go.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/errors.h"
#include "base/http.h"
#include "launcher/launcherupdates/bridge/records.h"
#include "launcher/launcherupdates/bridge/runtime.h"
#include "launcher/launcherupdates/bridge/ticker.h"
#include "launcher/launcherupdates/owner.h"
#include "shell/app.h"
#include "shell/service.h"

namespace wl::launcherupdates::bridge {

inline constexpr std::string_view kChangedEvent = "launcherupdates:changed";
inline constexpr std::string_view kCheckResultEvent = "launcherupdates:check-result";

struct Options {
  // The update configuration (EmbeddedConfig with the stored channels).
  launcherupdates::Config config;
  // The shell's self-updater; outlives the service. Required when updates are
  // enabled: the start fails without one.
  SelfUpdater* updater = nullptr;
  // The manifest endpoints' client. Default: DefaultManifestClient().
  std::optional<base::http::Client> manifest_http;
  // The release notes' client. Default: the notes reader's own.
  std::optional<base::http::Client> changelog_http;
  // The automatic checks' clock. Default: NewSteadyTicker.
  TickerFactory ticker;
};

class Service {
 public:
  explicit Service(Options options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The shell's start hook: keeps the application, configures the updater and
  // starts the automatic checks, which end with ctx. Not bound.
  base::Error ServiceStartup(const base::Context& ctx, shell::App* app);

  launcherupdates::Status GetStatus();
  base::Result<CheckResult> CheckForUpdates(const base::Context& ctx);
  void CheckInBackground(const base::Context& ctx);
  base::Result<launcherupdates::Status> DownloadUpdate(const base::Context& ctx);
  base::Error RestartToUpdate(const base::Context& ctx);
  // Stores the channel, then checks at once. The check's failure is logged,
  // not returned: the channel is stored by then.
  base::Result<launcherupdates::Status> SetChannel(const base::Context& ctx, const std::string& channel);

  // The bound form, named "UpdateService", with ServiceStartup over app as its
  // start hook.
  shell::Service Bind(shell::App& app);

 private:
  void Emit(std::string_view event, const base::Json& data);
  void AutomaticChecks(const base::Context& ctx, std::unique_ptr<Ticker> ticker);

  const launcherupdates::Config config_;
  const TickerFactory ticker_;
  UpdateRuntime runtime_;
  launcherupdates::Owner owner_;
  std::optional<base::ScopedContext> checks_ctx_;
  std::thread checks_;
};

}  // namespace wl::launcherupdates::bridge
