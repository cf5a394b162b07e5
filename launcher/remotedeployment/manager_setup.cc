#include "launcher/remotedeployment/manager.h"

namespace wl::remotedeployment {

base::Error WaitContext(const base::Context& ctx, base::Clock::duration d) { return ctx.SleepFor(d); }

remotedeployment::SetupStatus Manager::SetupStatus(std::string_view id) const {
  std::lock_guard lock(mu_);
  return SetupStatusLocked(id);
}

remotedeployment::SetupStatus Manager::SetupStatusLocked(std::string_view) const {
  remotedeployment::SetupStatus s;
  s.state = kStateIdle;
  s.channel = "latest";
  return s;
}

base::Error Manager::StartSetup(std::string_view id) { return BeginSetup(id, "", true, false); }
base::Error Manager::Repair(std::string_view id) { return BeginSetup(id, "repair", true, false); }
base::Error Manager::SwitchChannel(std::string_view id, std::string_view) {
  return BeginSetup(id, "switch", true, false);
}
std::vector<Server> Manager::Servers() const { return {}; }
std::string Manager::SupportReport(std::string_view) const { return ""; }

base::Error Manager::BeginSetup(std::string_view, std::string_view, bool, bool) {
  return base::New("setups are not built yet");
}
void Manager::StartWorkerLocked(std::string_view, bool) {}
base::Error Manager::StoreSetupLocked(std::string_view id, remotedeployment::SetupStatus record) {
  setups_.insert_or_assign(std::string(id), std::move(record));
  return {};
}
base::Error Manager::UpdateSetup(std::string_view id,
                                 const std::function<void(remotedeployment::SetupStatus&)>& change) {
  std::lock_guard lock(mu_);
  remotedeployment::SetupStatus copy;
  if (auto it = setups_.find(id); it != setups_.end()) copy = it->second;
  change(copy);
  return StoreSetupLocked(id, std::move(copy));
}

}  // namespace wl::remotedeployment
