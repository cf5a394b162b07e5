// Terminals on a server: a login shell on the server, and a shell inside
// Wintrope's container run through Docker as root.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "launcher/remotedeployment/connection.h"
#include "launcher/remotedeployment/request.h"
#include "launcher/terminalsession/process.h"

namespace wl::remotedeployment {

// The server terminal's command.
inline constexpr std::string_view kHostShellCommand = "exec \"${SHELL:-/bin/sh}\" -l";

// For a user who is not root: reads the sudo password from the terminal, lets
// sudo check and remember it, and replaces itself with sudo running the
// command that follows.
inline constexpr std::string_view kSudoHandOff =
    "IFS= read -r password; printf '%s\\n' \"$password\" | sudo -S -p '' -v 2>/dev/null; signed=$?; "
    "unset password; stty echo; if test $signed != 0; then echo 'sudo refused the saved password. Change sign-in "
    "in Advanced.'; exit 1; fi; exec sudo ";

// The line the shell prints once its echo is off, before it reads the sudo
// password: the pseudo terminal cannot be opened with echo off, so the
// password is written only after this line came, and neither reaches the
// caller.
inline constexpr std::string_view kHandOffMarker = "wintrope-sudo-hand-off-ready";

// The Docker client's exec into Wintrope's container, every argument quoted;
// with a marker, that terminal's marker in the shell's environment after its
// own entries (see terminalsession/container_end.h).
std::string ContainerShell(std::string_view marker = {});

// The whole command of the container shell for root or for another user.
std::string ContainerShellCommand(bool root, std::string_view marker = {});

// The command, run as root, that ends the processes of marker in Wintrope's
// container, or those of every marker without one.
std::string EndContainerTerminalCommand(const std::optional<std::string>& marker);

// The container shell on connection: as root directly, otherwise through
// sudo with the request's sudo password, which never appears in the output.
base::Result<std::unique_ptr<terminalsession::Process>> OpenContainerShell(const base::Context& ctx,
                                                                           Connection& connection,
                                                                           ShellConnection& shells, int columns,
                                                                           int rows, const Request& request,
                                                                           std::string_view marker = {});

}  // namespace wl::remotedeployment
