#include "launcher/remotedeployment/manager.h"

namespace wl::remotedeployment {

// Until the worker is built it only reaches the server once, as its first
// pass would.
void Manager::RunSetup(const base::Context& ctx, std::string_view id, bool) {
  Request request;
  {
    std::lock_guard lock(mu_);
    auto it = deployments_.find(id);
    if (it == deployments_.end()) return;
    std::lock_guard record_lock(it->second->mu);
    request = it->second->request;
  }
  base::Result<std::unique_ptr<Connection>> c = TrustedConnection(ctx, id, request);
  if (c && *c) (void)(*c)->Close();
}

base::Result<std::unique_ptr<Connection>> Manager::TrustedConnection(const base::Context& ctx, std::string_view id,
                                                                     const Request&) {
  return TrustedDial(ctx, id);
}

base::Error Manager::SetupConnected(const base::Context&, std::string_view, Connection&, bool, const Request&,
                                    std::unique_ptr<Connection>*) {
  return base::New("the setup worker is not built yet");
}

void Manager::FailSetup(std::string_view id, std::string_view details) {
  FailSetupBecause(id, "Setup stopped before Wintrope was ready.", details);
}
void Manager::FailSetupWith(std::string_view id, const base::Error&, std::string_view details, const Request&) {
  FailSetup(id, details);
}
void Manager::FailSetupBecause(std::string_view, std::string_view, std::string_view) {}

}  // namespace wl::remotedeployment
