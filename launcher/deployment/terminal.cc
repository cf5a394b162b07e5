#include <memory>
#include <string>
#include <vector>

#include "launcher/deployment/deployment.h"

namespace wl::deployment {

base::Result<std::unique_ptr<terminalsession::Process>> StartDockerTerminal(const std::vector<std::string>&, int,
                                                                            int) {
  return base::Fail("the terminal in Wintrope’s container is not available in this launcher yet");
}

base::Result<std::unique_ptr<terminalsession::Process>> Deployment::Terminal(const base::Context&, int, int) {
  return base::Fail("the terminal in Wintrope’s container is not available in this launcher yet");
}

}  // namespace wl::deployment
