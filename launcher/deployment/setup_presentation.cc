#include "launcher/deployment/deployment.h"
#include "launcher/deployment/status.h"

namespace wl::deployment {

base::Error Deployment::PresentSetup(const base::Context&, deployment::Status&, const base::Error&) {
  return base::Error();
}

}  // namespace wl::deployment
