// DeploymentService: the local deployment as the interface calls it. Each
// method makes one call into the Deployment or the terminal registry, logs a
// failure once where the interface has nothing else to go by, and returns
// the result unchanged. Its own parts: opening Wintrope in the browser after
// starting it, the fixed help pages, the limit and log lines around starting
// Docker Desktop, and the key of the local terminal.
//
// Holds no state that changes after the window runs, and takes no lock: the
// fields are set before the shell serves calls (ServeTerminals included),
// then only read. Exclusion of long operations is the deployment's and the
// registry's. Safe for concurrent calls.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "launcher/deployment/deployment.h"
#include "launcher/deployment/setup.h"
#include "launcher/deployment/status.h"
#include "launcher/deployment/update_check.h"
#include "launcher/terminalsession/sessions.h"
#include "shell/service.h"

namespace wl::deployment::bridge {

// Shows an address in the system browser, or a folder in the file manager
// (the folder itself, no file selected).
using Opener = std::function<base::Error(const std::string&)>;

// For an interface served to a browser outside the launcher's window; the
// launcher never sets one.
struct Remote {
  std::string wintrope_url;
};

// The fixed help pages.
inline constexpr char kInstallDockerPage[] = "https://docs.docker.com/desktop/setup/install/windows-install/";
inline constexpr char kRequirementsPage[] =
    "https://docs.docker.com/desktop/setup/install/windows-install/#system-requirements";
inline constexpr char kVirtualizationPage[] =
    "https://support.microsoft.com/en-us/windows/experience/enable-virtualization-on-windows";

// The key of the local container's terminal in the registry.
inline constexpr char kTerminalKey[] = "local";

class Service {
 public:
  // deployment outlives the service. start_docker_limit: how long StartDocker
  // may take (default 30 s).
  Service(Deployment& deployment, Opener open_url, Opener open_directory, std::optional<Remote> remote = std::nullopt,
          base::Clock::duration start_docker_limit = std::chrono::seconds(30));

  // Never fails.
  deployment::Status Status(const base::Context& ctx) const;
  // The status asked afresh, for the user's "Check again". Never fails.
  deployment::Status CheckStatus(const base::Context& ctx) const;
  // The deployment's, unchanged; the deployment logs its actions.
  base::Error Execute(const base::Context& ctx, const ActionRequest& request) const;
  // Starts Wintrope, then opens its address in the browser once it answers;
  // "" on success. A start that fails comes back unchanged; a Wintrope that
  // does not answer yet is the form-wide field error "Wintrope isn’t
  // responding yet. Try again when it’s ready.".
  base::Result<std::string> Open(const base::Context& ctx) const;
  base::Result<ImageUpdate> CheckForUpdates(const base::Context& ctx) const;
  // Only the sizes of a whole measurement reach the interface: a partial
  // one comes back as its error.
  base::Result<deployment::DiskUsage> DiskUsage(const base::Context& ctx) const;
  // Never fails. last_error: the error text the interface shows, or "".
  std::string SupportReport(const base::Context& ctx, const std::string& last_error) const;
  base::Error OpenFiles() const;
  // The id of the local terminal's session: the live one, or one opened
  // now. Errors: "terminals are not available" before ServeTerminals.
  base::Result<std::string> OpenTerminal(const base::Context& ctx, int columns, int rows) const;
  base::Error InstallDocker() const;
  // topic: "requirements" or "virtualization", exactly. Errors: "unknown
  // setup help topic %q".
  base::Error SetupHelp(const std::string& topic) const;
  // One step of the guided setup; the address it ends with, if any, is
  // opened in the browser.
  base::Error Setup(const base::Context& ctx, const SetupRequest& request) const;
  base::Error StartDocker(const base::Context& ctx) const;
  bool IsRemote() const { return remote_.has_value(); }

  // Hands over the registry; called once, before the window runs. Not bound:
  // a registry cannot come from the page.
  void ServeTerminals(terminalsession::Sessions& sessions) { terminals_ = &sessions; }

  // The bound form, named "DeploymentService".
  shell::Service Bind() const;

 private:
  // Logs the address, opens it, and logs a failure (no failure line).
  base::Error OpenBrowser(const std::string& url) const;

  Deployment& deployment_;
  const Opener open_url_;
  const Opener open_directory_;
  const std::optional<Remote> remote_;
  terminalsession::Sessions* terminals_ = nullptr;
  const base::Clock::duration start_docker_limit_;
};

}  // namespace wl::deployment::bridge
