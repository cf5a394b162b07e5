#include "launcher/deployment/deployment.h"

namespace wl::deployment {

base::Result<ImageUpdate> Deployment::CheckForUpdates(const base::Context&) {
  return base::Fail("checking for Wintrope updates is not available in this launcher yet");
}

}  // namespace wl::deployment
