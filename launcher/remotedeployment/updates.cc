#include "launcher/remotedeployment/updates.h"

#include "launcher/remotedeployment/manager.h"

namespace wl::remotedeployment {

bool Available(const Release&, const Release&) { return false; }

base::Result<remotedeployment::Update> Manager::CheckForUpdates(const base::Context&, std::string_view) {
  return remotedeployment::Update{};
}

base::Error Manager::Update(const base::Context&, std::string_view) { return base::New("updates are not built yet"); }

base::Error Manager::Revert(std::string_view) { return base::New("updates are not built yet"); }

base::Error Manager::Pin(std::string_view, const std::function<void(remotedeployment::SetupStatus&)>&) {
  return base::New("updates are not built yet");
}

base::Result<Release> Manager::Newest(const base::Context&, const remotedeployment::SetupStatus&) {
  return base::Fail("updates are not built yet");
}

}  // namespace wl::remotedeployment
