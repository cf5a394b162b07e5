// The launcher's wiring: every bound service built over its managers and
// registered with the shell in the fixed order. The launcher's entry point
// and the test host share it, so the tests drive the same wiring the window
// shows.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http.h"
#include "launcher/launcherupdates/bridge/service.h"
#include "shell/app.h"
#include "system/desktop/clipboard.h"
#include "system/desktop/opener.h"
#include "shell/service.h"

namespace wl::cloudprovider {
class Account;
namespace bridge {
class Service;
}
}  // namespace wl::cloudprovider
namespace wl::deployment {
class Deployment;
namespace bridge {
class Service;
}
}  // namespace wl::deployment
namespace wl::logging::bridge {
class Service;
}
namespace wl::remotedeployment {
class Manager;
namespace bridge {
class Service;
}
}  // namespace wl::remotedeployment
namespace wl::terminalsession {
class Sessions;
namespace bridge {
class Service;
}
}  // namespace wl::terminalsession

namespace wl::launcher {

struct WiringOptions {
  // The data folder, <home>/.wintrope. Required.
  std::string data_dir;
  // The settings folder, <config>/wintrope-launcher. Required.
  std::string settings_dir;
  // Opens addresses in the browser and folders in the file manager; outlives
  // the services. Required.
  system::Opener* opener = nullptr;
  // The system clipboard; outlives the services. Required.
  system::Clipboard* clipboard = nullptr;
  // The local deployment, opened at its place in start-up; outlives the
  // services. Required.
  deployment::Deployment* local = nullptr;
  // The error form of every service (formerrors::Marshal). Default: none.
  shell::Marshaller marshal;
  // The launcher's own updates: the configuration (EmbeddedConfig), the
  // shell's self-updater (which outlives the services) and the test seams.
  // Its channel preference is set here, over "updates.json" in the settings
  // folder. Default: updates off.
  launcherupdates::bridge::Options updates;

  // Test seams of the cloud accounts' provider clients: the API root by
  // provider key ("hetzner", "digitalocean"; absent: the provider's public
  // one) and the HTTP client of their requests (default: the package's own).
  // The launcher gives neither.
  std::map<std::string, std::string, std::less<>> cloud_api_bases;
  std::optional<base::http::Client> cloud_http;
  // Test seam of remote deployment: an SSH dial of an endpoint
  // ("address:port") connects to another one instead, its host key judged as
  // for the endpoint asked for (a created server's public address, port 22,
  // reached at the server test host's relay). The launcher gives none.
  std::map<std::string, std::string, std::less<>> ssh_redirects;
};

// What the wiring built. It owns the objects behind the bound services, so it
// lives until the shell's run has returned; destroying it ends them in the
// reverse order of building, ignoring their errors as the closing work does.
//
// The terminal registry is also closed as soon as the application begins to
// shut down, before the shell waits for the calls in flight: a terminal write
// blocked on a program that reads nothing would otherwise hold the run for
// ever.
class Services {
 public:
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // The terminal registry, for the services that open terminals.
  terminalsession::Sessions& sessions() { return *sessions_; }
  // The remote-deployment manager, for the services that reach servers.
  remotedeployment::Manager& servers() { return *servers_; }
  // The cloud accounts by provider key.
  const std::map<std::string, cloudprovider::Account*, std::less<>>& cloud_accounts() const { return cloud_accounts_; }

 private:
  friend base::Result<std::unique_ptr<Services>> BuildServices(shell::App& app, const WiringOptions& options);
  Services();

  // Closes the manager before destroying it, so that no dial starts while
  // its workers end.
  struct CloseManager {
    void operator()(remotedeployment::Manager* manager) const;
  };

  // Built before the terminal registry and destroyed after it: terminals end
  // before the manager whose connections they use.
  std::unique_ptr<remotedeployment::Manager, CloseManager> servers_;
  // The cloud accounts in building order (Hetzner, then DigitalOcean), closed
  // the last first and before the manager they hand servers to; the manager
  // holds them too, so closing is not left to their destructors.
  struct CloudAccounts {
    ~CloudAccounts();
    std::vector<std::shared_ptr<cloudprovider::Account>> accounts;
  };
  CloudAccounts accounts_;
  std::unique_ptr<terminalsession::Sessions> sessions_;
  base::DoneRegistration close_sessions_at_shutdown_;
  base::DoneRegistration stop_key_openings_at_shutdown_;
  std::unique_ptr<deployment::bridge::Service> local_;
  std::unique_ptr<remotedeployment::bridge::Service> remote_;
  std::unique_ptr<terminalsession::bridge::Service> terminals_;
  // The cloud accounts by provider key, for the cloud provider service.
  std::map<std::string, cloudprovider::Account*, std::less<>> cloud_accounts_;
  std::unique_ptr<cloudprovider::bridge::Service> cloud_;
  std::unique_ptr<logging::bridge::Service> log_;
  std::unique_ptr<launcherupdates::bridge::Service> updates_;
};

// Builds and registers the bound services: "Shell" (links and clipboard),
// then the launcher's own in their fixed order. An error is fatal to start-up.
base::Result<std::unique_ptr<Services>> BuildServices(shell::App& app, const WiringOptions& options);

}  // namespace wl::launcher
