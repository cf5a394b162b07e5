/*
 * Turns the interface's calls into calls on the local deployment, the terminal registry or the
 * system browser, and hands back a result or an error. Bind ties the methods to the names the
 * interface calls, through lambdas that run on this object. Failures that need a log line here get
 * it from logging::Failed, while web addresses go through OpenBrowser, which logs its own
 * failures, so its callers return that error as it is. Open and Setup can end in the browser, but
 * only after the deployment's own step has succeeded.
 */
#include "launcher/deployment/bridge/service.h"

#include <fmt/format.h>

#include <memory>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "common/formerrors/formerrors.h"
#include "launcher/logging/failed.h"

namespace wl::deployment::bridge {


// Openers are stored without a check. An empty std::function throws std::bad_function_call when
// called, so a service built with nullptr for open_url must not reach OpenBrowser.
Service::Service(Deployment& deployment, Opener open_url, Opener open_directory, std::optional<Remote> remote,
                 base::Clock::duration start_docker_limit)
    : deployment_(deployment),
      open_url_(std::move(open_url)),
      open_directory_(std::move(open_directory)),
      remote_(std::move(remote)),
      start_docker_limit_(start_docker_limit) {}

base::Error Service::OpenBrowser(const std::string& url) const {
  // Logged before the attempt, so the address is on record even when the opener fails.
  base::Logf("launcher: open browser url={}", base::Quote(url));
  base::Error err = open_url_(url);
  if (err) base::Logf("launcher: open browser failed: {}", base::EscapeForLog(err.Text()));
  return err;
}

deployment::Status Service::Status(const base::Context& ctx) const { return deployment_.GetStatus(ctx); }

deployment::Status Service::CheckStatus(const base::Context& ctx) const { return deployment_.CheckStatus(ctx); }

base::Error Service::Execute(const base::Context& ctx, const ActionRequest& request) const {
  return deployment_.Execute(ctx, request);
}

base::Result<std::string> Service::Open(const base::Context& ctx) const {
  // The start logs its own failure.
  if (base::Error err = deployment_.Execute(ctx, ActionRequest{.action = "start"})) return base::Fail(err);
  // Asked again after the start, because Wintrope can answer during the start and fall silent
  // before this point. In that case the browser stays closed.
  deployment::Status status = deployment_.GetStatus(ctx);
  if (!status.browser_ready) {
    return base::Fail(logging::Failed(
        formerrors::FormWide(base::English("Wintrope isn’t responding yet. Try again when it’s ready.")), "open"));
  }
  // Not wrapped in logging::Failed: OpenBrowser has already logged the failure, and a second line
  // would report it twice.
  if (base::Error err = OpenBrowser(status.url)) return base::Fail(err);
  return std::string();
}

base::Result<ImageUpdate> Service::CheckForUpdates(const base::Context& ctx) const {
  base::Result<ImageUpdate> update = deployment_.CheckForUpdates(ctx);
  if (!update) return base::Fail(logging::Failed(update.error(), "check-for-updates"));
  return update;
}

base::Result<deployment::DiskUsage> Service::DiskUsage(const base::Context& ctx) const {
  DiskUsageReport report = deployment_.DiskUsage(ctx);
  if (report.error) return base::Fail(logging::Failed(report.error, "disk-usage"));
  return report.usage;
}

std::string Service::SupportReport(const base::Context& ctx, const std::string& last_error) const {
  return deployment_.SupportReport(ctx, last_error);
}

base::Error Service::OpenFiles() const { return deployment_.OpenFiles(open_directory_); }

// One fixed key serves every call, so asking again while the terminal lives gives back the same id
// instead of a second session.
base::Result<std::string> Service::OpenTerminal(const base::Context& ctx, int columns, int rows) const {
  if (!terminals_) return base::Fail(logging::Failed(base::New("terminals are not available"), "open-terminal"));
  // The start runs inside Open, on this call's thread, so the call's context
  // is still alive while it runs.
  return terminals_->Open(kTerminalKey, [&] { return deployment_.Terminal(ctx, columns, rows); });
}

base::Error Service::InstallDocker() const { return OpenBrowser(kInstallDockerPage); }

// The topic only selects among fixed pages, so text from the caller is never opened as an address.
// The match is exact: "Requirements" with a capital falls through to the error.
base::Error Service::SetupHelp(const std::string& topic) const {
  if (topic == "requirements") return OpenBrowser(kRequirementsPage);
  if (topic == "virtualization") return OpenBrowser(kVirtualizationPage);
  return logging::Failed(base::New("unknown setup help topic " + base::Quote(topic)), "setup-help");
}

// Three outcomes: a failed step is logged with its action, an empty address means success with
// nothing to show, and any other address is opened. A browser failure then becomes the result,
// although the step itself succeeded.
base::Error Service::Setup(const base::Context& ctx, const SetupRequest& request) const {
  base::Result<std::string> address = deployment_.Setup(ctx, request);
  if (!address) return logging::Failed(address.error(), "setup", "step", request.action);
  if (address->empty()) return base::Error();
  return OpenBrowser(*address);
}

base::Error Service::StartDocker(const base::Context& ctx) const {
  base::LogLine("launcher: start Docker Desktop");
  base::Error err;
  {
    // The block confines the limit to the StartDocker call, which is why err is declared outside
    // it.
    base::ScopedContext limit = base::WithTimeout(ctx, start_docker_limit_);
    err = deployment_.StartDocker(limit.ctx());
  }
  if (err) {
    base::Logf("launcher: start Docker Desktop failed: {}", base::EscapeForLog(err.Text()));
  } else {
    base::LogLine("launcher: start Docker Desktop completed");
  }
  return err;
}

// The lambdas capture this as a plain pointer, so the service must outlive the returned object and
// stay at the same address.
shell::Service Service::Bind() const {
  shell::Service s("DeploymentService");
  s.Add("Status", [this](const base::Context& ctx) { return Status(ctx); });
  s.Add("CheckStatus", [this](const base::Context& ctx) { return CheckStatus(ctx); });
  s.Add("Execute", {"request"},
        [this](const base::Context& ctx, ActionRequest request) { return Execute(ctx, request); });
  s.Add("Open", [this](const base::Context& ctx) { return Open(ctx); });
  s.Add("CheckForUpdates", [this](const base::Context& ctx) { return CheckForUpdates(ctx); });
  s.Add("DiskUsage", [this](const base::Context& ctx) { return DiskUsage(ctx); });
  s.Add("SupportReport", {"lastError"},
        [this](const base::Context& ctx, std::string last_error) { return SupportReport(ctx, last_error); });
  s.Add("OpenFiles", [this]() { return OpenFiles(); });
  // The names stand in the order of the lambda's parameters after the context. Both are int, so
  // swapping them would still compile but exchange width and height.
  s.Add("OpenTerminal", {"columns", "rows"},
        [this](const base::Context& ctx, int columns, int rows) { return OpenTerminal(ctx, columns, rows); });
  s.Add("InstallDocker", [this]() { return InstallDocker(); });
  s.Add("SetupHelp", {"topic"}, [this](std::string topic) { return SetupHelp(topic); });
  s.Add("Setup", {"request"}, [this](const base::Context& ctx, SetupRequest request) { return Setup(ctx, request); });
  s.Add("StartDocker", [this](const base::Context& ctx) { return StartDocker(ctx); });
  s.Add("Remote", [this]() { return IsRemote(); });
  return s;
}

}  // namespace wl::deployment::bridge
