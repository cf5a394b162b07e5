// The launcher's wiring: every bound service built over its managers and
// registered with the shell in the fixed order. The launcher's entry point
// and the test host share it, so the tests drive the same wiring the window
// shows.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "shell/app.h"
#include "system/desktop/clipboard.h"
#include "system/desktop/opener.h"
#include "shell/service.h"

namespace wl::logging::bridge {
class Service;
}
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
  // The error form of every service (formerrors::Marshal). Default: none.
  shell::Marshaller marshal;
};

// What the wiring built. It owns the objects behind the bound services, so it
// lives until the shell's run has returned; Close then ends them in the
// reverse order of building.
class Services {
 public:
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // The closing work of the wiring, last built first; runs once. Errors are
  // ignored, as the closing work ignores them.
  void Close();

 private:
  friend base::Result<std::unique_ptr<Services>> BuildServices(shell::App& app, const WiringOptions& options);
  Services();

  std::unique_ptr<terminalsession::Sessions> sessions_;
  std::unique_ptr<terminalsession::bridge::Service> terminals_;
  std::unique_ptr<logging::bridge::Service> log_;
  std::vector<std::function<void()>> closing_;
};

// Builds and registers the bound services: "Shell" (links and clipboard),
// then the launcher's own in their fixed order. An error is fatal to start-up.
base::Result<std::unique_ptr<Services>> BuildServices(shell::App& app, const WiringOptions& options);

}  // namespace wl::launcher
