#include "launcher/remotedeployment/manager.h"

namespace wl::remotedeployment {

// No browser tunnel exists yet: a setup's connection is not kept.
std::shared_ptr<Connection> Manager::OpenConnection(std::string_view) { return nullptr; }

bool Manager::KeepConnection(const base::Context&, std::string_view, std::unique_ptr<Connection> connection,
                             const Request&) {
  if (connection) (void)connection->Close();
  return false;
}

bool Manager::HasTunnelLocked(std::string_view) const { return false; }

}  // namespace wl::remotedeployment
