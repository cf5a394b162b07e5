#include "launcher/remotedeployment/manager.h"

namespace wl::remotedeployment {

void Manager::RunSetup(const base::Context&, std::string_view, bool) {}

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
