#include "launcher/remotedeployment/manager.h"

namespace wl::remotedeployment {

void Manager::UseCloudProvider(std::string_view key, std::shared_ptr<CloudProviderServers> account) {
  std::lock_guard lock(mu_);
  cloud_providers_[std::string(key)] = std::move(account);
}

base::Error Manager::Remove(const base::Context& ctx, std::string_view id, std::string_view confirmation) {
  return Remove(ctx, id, confirmation, true);
}

base::Error Manager::RemoveWithoutWiping(const base::Context& ctx, std::string_view id,
                                         std::string_view confirmation) {
  return Remove(ctx, id, confirmation, false);
}

base::Error Manager::Remove(const base::Context&, std::string_view, std::string_view, bool) {
  return base::New("removal is not built yet");
}

base::Result<std::vector<std::string>> Manager::Wipe(const base::Context&, std::string_view, const Request&,
                                                     const remotedeployment::SetupStatus&) {
  return base::Fail("removal is not built yet");
}

base::Error Manager::MarkRemoved(std::string_view, std::vector<std::string>) {
  return base::New("removal is not built yet");
}

base::Error Manager::Forget(std::string_view) { return base::New("forgetting is not built yet"); }

base::Error Manager::ForgetLocally(std::string_view) { return base::New("forgetting is not built yet"); }

}  // namespace wl::remotedeployment
