/*
 * Exposes the launcher's updates to the page and runs the automatic checks. Calls go to the owner,
 * which holds the update state and works through the runtime; its status changes come back through
 * a callback and leave as events. Startup starts the runtime, then reports a failed earlier
 * replacement, and last starts a background thread that checks at the configured interval until
 * the service is destroyed.
 */
#include "launcher/launcherupdates/bridge/service.h"

#include "base/log.h"
#include "launcher/logging/failed.h"

namespace wl::launcherupdates::bridge {

Service::Service(Options options)
    : config_(options.config),
      ticker_(options.ticker ? std::move(options.ticker) : TickerFactory(NewSteadyTicker)),
      runtime_(RuntimeOptions{.config = options.config,
                              .updater = options.updater,
                              .manifest_http = std::move(options.manifest_http),
                              .changelog_http = std::move(options.changelog_http)}),
      owner_(runtime_, [this](const Status& s) { Emit(kChangedEvent, shell::ToJson(s)); }, options.config) {
  // Set in the body because the owner must exist first: it is built on the runtime, and the
  // runtime in turn asks it for the channel.
  runtime_.SetChannel([this] { return owner_.EffectiveChannel(); });
}

Service::~Service() {
  // Cancelling comes before joining: the thread may be waiting on its ticker or in a check, and
  // join would otherwise wait for a loop that has no reason to end.
  if (checks_ctx_) checks_ctx_->Cancel();
  if (checks_.joinable()) checks_.join();
}

base::Error Service::ServiceStartup(const base::Context& ctx, shell::App* app) {
  if (!app) return base::New("the shell's application is unavailable");
  if (base::Error err = runtime_.Start(*app)) return err;
  // Before the first check, so that the page's first status says it.
  if (std::string why = runtime_.Recover(); !why.empty()) {
    base::Logf("launcherupdates: the last update was not applied: {}", why);
    owner_.ShowNotApplied(why);
  }
  // An interval of zero turns automatic checks off. The joinable test keeps a repeated startup
  // from assigning over a running thread, which would terminate the process.
  if (config_.enabled && config_.check_interval > std::chrono::nanoseconds::zero() && !checks_.joinable()) {
    checks_ctx_.emplace(base::WithCancel(ctx));
    checks_ = std::thread([this, c = checks_ctx_->ctx(), t = ticker_(config_.check_interval)]() mutable {
      AutomaticChecks(c, std::move(t));
    });
  }
  return {};
}

// Checks once at once and then after each tick; a true result from Wait ends the loop.
void Service::AutomaticChecks(const base::Context& ctx, std::unique_ptr<Ticker> ticker) {
  do {
    CheckInBackground(ctx);
  } while (!ticker->Wait(ctx));
}

// Before the runtime has kept an application there is nobody to tell, and the event is dropped
// without an error.
void Service::Emit(std::string_view event, const base::Json& data) {
  auto app = runtime_.Application();
  if (app) (*app)->events().Emit(std::string(event), data);
}

Status Service::GetStatus() { return owner_.Snapshot(); }

base::Result<CheckResult> Service::CheckForUpdates(const base::Context& ctx) {
  CheckReply reply = owner_.Check(ctx);
  // Sent before the error is looked at, so the page receives the result of a failed check too.
  Emit(kCheckResultEvent, shell::ToJson(reply.result));
  if (reply.error) return base::Fail(logging::Failed(reply.error, "check-launcher-updates"));
  return std::move(reply.result);
}

void Service::CheckInBackground(const base::Context& ctx) {
  // The page asks at every focus of the window; a build without updates has
  // nothing to ask and nothing to log.
  if (!config_.enabled) return;
  CheckReply reply = owner_.CheckAutomatically(ctx);
  if (reply.error) {
    base::Logf("launcherupdates: automatic check: {}", reply.error.Text());
    return;
  }
  // An automatic check stays quiet unless its result asks for the notice to be shown, whereas a
  // check on request sends its result each time.
  if (reply.result.reveal_notice) Emit(kCheckResultEvent, shell::ToJson(reply.result));
}

base::Result<Status> Service::DownloadUpdate(const base::Context& ctx) {
  StatusReply reply = owner_.Download(ctx);
  if (reply.error) return base::Fail(logging::Failed(reply.error, "download-launcher-update"));
  return std::move(reply.status);
}

base::Error Service::RestartToUpdate(const base::Context& ctx) {
  return logging::Failed(owner_.Restart(ctx), "restart-to-update");
}

// Stores the channel first and then checks, so the check runs against the new one. Only a failure
// to store is returned as an error.
base::Result<Status> Service::SetChannel(const base::Context& ctx, const std::string& channel) {
  StatusReply stored = owner_.SetChannel(channel);
  if (stored.error) return base::Fail(logging::Failed(stored.error, "set-launcher-channel", "channel", channel));
  base::Result<CheckResult> checked = CheckForUpdates(ctx);
  // Logged by the check; the channel is stored, so the switch succeeded.
  if (!checked) return owner_.Snapshot();
  return std::move(checked->status);
}

// The bound functions hold this and the address of app, so both must outlive the returned service.
// ServiceStartup runs only when the shell calls the start hook, not here.
shell::Service Service::Bind(shell::App& app) {
  shell::Service s("UpdateService");
  s.Add("GetStatus", [this] { return GetStatus(); });
  s.Add("CheckForUpdates", [this](const base::Context& ctx) { return CheckForUpdates(ctx); });
  s.Add("CheckInBackground", [this](const base::Context& ctx) { CheckInBackground(ctx); });
  s.Add("DownloadUpdate", [this](const base::Context& ctx) { return DownloadUpdate(ctx); });
  s.Add("RestartToUpdate", [this](const base::Context& ctx) { return RestartToUpdate(ctx); });
  s.Add("SetChannel", {"channel"},
        [this](const base::Context& ctx, std::string channel) { return SetChannel(ctx, channel); });
  s.OnStart([this, a = &app](const base::Context& ctx) { return ServiceStartup(ctx, a); });
  return s;
}

}  // namespace wl::launcherupdates::bridge
