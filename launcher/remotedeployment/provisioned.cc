#include "launcher/remotedeployment/manager.h"

namespace wl::remotedeployment {

base::Result<std::string> Manager::RegisterProvisioned(const Request& request, std::string_view host_key_line,
                                                       std::string_view provider_key) {
  (void)request;
  (void)host_key_line;
  (void)provider_key;
  return base::Fail("created servers are not built yet");
}
base::Error Manager::ServerAddressed(std::string_view id, std::string_view address) {
  (void)id;
  (void)address;
  return base::New("created servers are not built yet");
}
base::Error Manager::ServerStarted(std::string_view id, bool fresh) {
  (void)id;
  (void)fresh;
  return base::New("created servers are not built yet");
}
std::string Manager::ProvisionedWith(std::string_view provider_key, std::string_view host_key_line) {
  (void)provider_key;
  (void)host_key_line;
  return {};
}
base::Error Manager::CreationFailed(std::string_view id, std::string_view message, std::string_view details) {
  (void)id;
  (void)message;
  (void)details;
  return base::New("created servers are not built yet");
}

}  // namespace wl::remotedeployment
