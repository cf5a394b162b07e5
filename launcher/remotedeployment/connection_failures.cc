#include "launcher/remotedeployment/connection_failures.h"

namespace wl::remotedeployment {

bool RefusedSignIn(const base::Error&) { return false; }
std::string HostKeyChangedMessage() { return ""; }
base::Error HostKeyChangedProblem() { return base::New("not built yet"); }
std::optional<base::Error> ConnectionProblem(const base::Error&, const Request&) { return std::nullopt; }

}  // namespace wl::remotedeployment
