#include "launcher/deployment/actions.h"

#include "base/text.h"
#include "launcher/deployment/deployment.h"

namespace wl::deployment {

base::Error Deployment::Execute(const base::Context&, const ActionRequest& request) {
  return base::New("unknown launcher action " + base::Quote(request.action));
}

}  // namespace wl::deployment
