// The fixed text of the setup job's scripts, embedded at build time from the
// files under scripts/. Each holds a "# launcher values" line where the
// launcher writes its values; the job-start script also a "# install script"
// line where the install script goes.
#pragma once

#include <string_view>

namespace wl::remotedeployment::scripts {

std::string_view JobStatus();
std::string_view JobStart();
std::string_view Install();
// The removal script: its "# launcher values" line takes the owner label and
// the repository.
std::string_view Remove();

}  // namespace wl::remotedeployment::scripts
