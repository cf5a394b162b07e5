// The shell in the running container (Deployment::Terminal) and what its
// command lines are made of.
//
// `docker exec` starts the shell under the engine, not under the client: when
// the client ends, the shell and whatever it started keep running in the
// container. So each terminal carries a random marker in its environment, and
// closing it runs a second, short exec that ends the processes inside the
// container that carry the marker, and those of their sessions.
//
// Locks: none here; the terminal's own Close is serialised inside it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "launcher/deployment/container.h"
#include "launcher/docker/client.h"
#include "launcher/terminalsession/process.h"

namespace wl::deployment {

// The environment variable whose value marks one terminal's processes.
inline constexpr std::string_view kTerminalMarker = "WINTROPE_TERMINAL_ID";

// The client arguments of an interactive login shell in container id, on the
// engine at endpoint, as the container's user, in its home, with marker in
// its environment after the shell's own entries.
std::vector<std::string> TerminalArguments(const std::string& endpoint, const ContainerConfig& container,
                                           const std::string& id, const std::string& marker);

// The client arguments (without the engine endpoint, which the client puts
// first) of the exec that ends the processes of marker in container id, as
// the same user. The marker is an argument of a fixed script, never part of
// its text.
std::vector<std::string> EndTerminalArguments(const ContainerConfig& container, const std::string& id,
                                              const std::string& marker);

// process, whose Close also runs end_arguments through client under a limit
// of end_limit, once, after the process is closed. A failure of that exec is
// logged, not returned: the terminal itself has ended.
std::unique_ptr<terminalsession::Process> EndingInContainer(std::unique_ptr<terminalsession::Process> process,
                                                            docker::Client client,
                                                            std::vector<std::string> end_arguments,
                                                            base::Clock::duration end_limit);

}  // namespace wl::deployment
