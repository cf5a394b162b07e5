#include <fmt/format.h>

#include "launcher/deployment/deployment.h"

namespace wl::deployment {

base::Error Deployment::StartDocker(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return err;
  return base::New("starting Docker Desktop is not available in this launcher yet");
}

}  // namespace wl::deployment
