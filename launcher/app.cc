#include "launcher/app.h"

#include "launcher/deployment/bridge/service.h"
#include "launcher/deployment/deployment.h"
#include "launcher/logging/bridge/service.h"
#include "launcher/terminalsession/bridge/service.h"
#include "launcher/terminalsession/sessions.h"
#include "shell/shell_service.h"

namespace wl::launcher {

Services::Services() = default;

Services::~Services() = default;

base::Result<std::unique_ptr<Services>> BuildServices(shell::App& app, const WiringOptions& options) {
  if (options.data_dir.empty() || options.settings_dir.empty() || !options.opener || !options.clipboard ||
      !options.local) {
    return base::Fail("build the services: incomplete wiring options");
  }
  std::unique_ptr<Services> built(new Services());
  auto add = [&](shell::Service s) -> base::Error {
    if (options.marshal) s.WithMarshaller(options.marshal);
    return app.Register(std::move(s));
  };

  if (base::Error err = add(shell::NewShellService(*options.opener, *options.clipboard))) return base::Fail(err);

  // The terminal registry is closed first at the end: terminals end before
  // the managers whose processes they run.
  built->sessions_ = terminalsession::New(terminalsession::kLauncherKeep);
  built->close_sessions_at_shutdown_ = app.context().OnDone([s = built->sessions_.get()] { s->Close(); });

  system::Opener* opener = options.opener;
  built->local_ = std::make_unique<deployment::bridge::Service>(
      *options.local, [opener](const std::string& url) { return opener->OpenURL(url); },
      [opener](const std::string& folder) { return opener->OpenFolder(folder); });
  built->local_->ServeTerminals(*built->sessions_);
  if (base::Error err = add(built->local_->Bind())) return base::Fail(err);

  built->terminals_ = std::make_unique<terminalsession::bridge::Service>(*built->sessions_);
  if (base::Error err = add(built->terminals_->Bind())) return base::Fail(err);

  built->log_ = std::make_unique<logging::bridge::Service>(options.data_dir);
  if (base::Error err = add(built->log_->Bind())) return base::Fail(err);

  return built;
}

}  // namespace wl::launcher
