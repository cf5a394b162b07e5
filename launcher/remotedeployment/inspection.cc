#include "launcher/remotedeployment/inspection.h"

namespace wl::remotedeployment {

base::Result<Inspection> Inspect(const base::Context&, Connection&, std::string_view, bool) {
  return base::Fail("the prerequisite inspection is not built yet");
}

std::map<std::string, std::string> ReleaseValues(std::string_view) { return {}; }

base::Result<uint64_t> AvailableDisk(std::string_view) { return base::Fail("unexpected disk capacity output"); }

}  // namespace wl::remotedeployment
