#include "launcher/remotedeployment/setup_records.h"

namespace wl::remotedeployment {

base::Result<SetupMap> ReadSetups(const std::string&) { return SetupMap{}; }

std::string SetupFileText(const SetupMap&) { return "{}"; }

}  // namespace wl::remotedeployment
