#include <string>

#include "launcher/deployment/deployment.h"

namespace wl::deployment {

base::Result<std::string> ReadHostSystem(const base::Context&) {
  return base::Fail("reading the host system is not available in this launcher yet");
}

std::string Deployment::SupportReport(const base::Context&, const std::string& last_error) {
  std::string report = "Wintrope Launcher support report\nThe support report is not available in this launcher yet.\n";
  if (!last_error.empty()) report += "Last error shown: " + last_error + "\n";
  return report;
}

}  // namespace wl::deployment
