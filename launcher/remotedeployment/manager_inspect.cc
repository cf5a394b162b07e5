#include "launcher/remotedeployment/manager.h"

#include "launcher/remotedeployment/diagnostics.h"

namespace wl::remotedeployment {

base::Result<remotedeployment::Result> Manager::Inspect(const base::Context&, std::string_view, std::string_view) {
  return base::Fail("the inspection is not built yet");
}

base::Error Manager::ConnectionFailed(std::string_view, const base::Error& err, const Request& request) {
  return base::New(RedactDiagnostic(err.Text(), request));
}

}  // namespace wl::remotedeployment
