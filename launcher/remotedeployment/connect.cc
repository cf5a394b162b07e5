#include "launcher/remotedeployment/manager.h"

namespace wl::remotedeployment {

// No browser tunnel exists yet: a setup's connection is not kept.
std::shared_ptr<Connection> Manager::OpenConnection(std::string_view) { return nullptr; }

bool Manager::KeepConnection(const base::Context&, std::string_view, std::unique_ptr<Connection> connection,
                             const Request&) {
  if (connection) (void)connection->Close();
  return false;
}

bool Manager::HasTunnelLocked(std::string_view id) const { return tunnels_.contains(id); }

std::vector<std::shared_ptr<SshTunnel>> Manager::TakeTunnelsLocked() {
  std::vector<std::shared_ptr<SshTunnel>> taken;
  for (auto& [id, tunnel] : tunnels_) taken.push_back(std::move(tunnel));
  tunnels_.clear();
  return taken;
}

base::Error Manager::Connect(const base::Context&, std::string_view) { return base::New("connecting is not built yet"); }

void Manager::Disconnect(std::string_view) {}

base::Result<std::string> Manager::BrowserURL(const base::Context&, std::string_view) {
  return base::Fail("connecting is not built yet");
}

}  // namespace wl::remotedeployment
