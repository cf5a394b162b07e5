#include "launcher/deployment/setup.h"

#include "launcher/deployment/deployment.h"
#include "launcher/docker/unavailable.h"

namespace wl::deployment {

bool SetupEligible(const base::Error& err) {
  if (!err || base::Is(err, docker::ErrNotFound())) return true;
  const auto* unavailable = base::As<docker::EngineUnavailableError>(err);
  if (!unavailable || unavailable->permission_denied) return false;
  return unavailable->desktop || unavailable->endpoint == "npipe:////./pipe/docker_engine";
}

bool Deployment::SetupAvailable() const {
  return options_.windows_setup != nullptr && options_.host_user.platform == "windows";
}

std::optional<SetupRecord> Deployment::CurrentSetup() const { return records_->CurrentRecord().setup; }

base::Error Deployment::SaveSetup(const SetupRecord& setup) {
  Record next = records_->CurrentRecord();
  next.setup = setup;
  return records_->Retain(std::move(next));
}

base::Result<std::string> Deployment::Setup(const base::Context&, const SetupRequest&) {
  return base::Fail("the guided setup is not available in this launcher yet");
}

base::Error Deployment::FinishSetup(const std::unique_lock<std::mutex>&, const base::Context&, const docker::Client&) {
  return base::New("the guided setup is not available in this launcher yet");
}

void Deployment::SetupWarning(SetupRecord&, std::string_view, const base::Error&) {}

void Deployment::SetupResume(SetupRecord&, bool) {}

}  // namespace wl::deployment
