#include "launcher/remotedeployment/terminal.h"

#include "launcher/remotedeployment/manager.h"

namespace wl::remotedeployment {

std::string ContainerShell() { return ""; }

base::Result<std::unique_ptr<terminalsession::Process>> OpenContainerShell(const base::Context&, Connection&,
                                                                           ShellConnection&, int, int,
                                                                           const Request&) {
  return base::Fail("terminals are not built yet");
}

base::Result<std::unique_ptr<terminalsession::Process>> Manager::Terminal(const base::Context& ctx,
                                                                          std::string_view id, int columns,
                                                                          int rows) {
  return Terminal(ctx, id, columns, rows, true);
}

base::Result<std::unique_ptr<terminalsession::Process>> Manager::HostTerminal(const base::Context& ctx,
                                                                              std::string_view id, int columns,
                                                                              int rows) {
  return Terminal(ctx, id, columns, rows, false);
}

base::Result<std::unique_ptr<terminalsession::Process>> Manager::Terminal(const base::Context&, std::string_view,
                                                                          int, int, bool) {
  return base::Fail("terminals are not built yet");
}

}  // namespace wl::remotedeployment
