// Terminals on a server: a login shell on the server, and a shell inside
// Wintrope's container run through Docker as root.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "launcher/remotedeployment/connection.h"
#include "launcher/remotedeployment/request.h"
#include "launcher/terminalsession/process.h"

namespace wl::remotedeployment {

// The server terminal's command.
inline constexpr std::string_view kHostShellCommand = "exec \"${SHELL:-/bin/sh}\" -l";

// The Docker client's exec into Wintrope's container, every argument quoted.
std::string ContainerShell();

// The container shell on connection: as root directly, otherwise through
// sudo with the request's sudo password, which never appears in the output.
base::Result<std::unique_ptr<terminalsession::Process>> OpenContainerShell(const base::Context& ctx,
                                                                           Connection& connection,
                                                                           ShellConnection& shells, int columns,
                                                                           int rows, const Request& request);

}  // namespace wl::remotedeployment
