#include "launcher/remotedeployment/setup_job.h"

namespace wl::remotedeployment {

std::string OwnerLabel(std::string_view) { return ""; }

base::Result<JobStatus> ParseJobStatus(std::string_view) { return base::Fail("invalid server setup status"); }

base::Result<JobStatus> SetupJob::Status(const RootRunner&) const { return base::Fail("not built yet"); }
std::string SetupJob::StartCommand() const { return "false"; }
std::string SetupJob::StatusScript() const { return ""; }
std::string SetupJob::InstallScript() const { return ""; }

SetupJob NewSetupJob(std::string_view, std::string_view, bool repair, std::string launcher, std::string keep,
                     headlessreleases::Release release) {
  return SetupJob{"", "", "", std::move(launcher), std::move(keep), std::move(release), repair};
}

}  // namespace wl::remotedeployment
