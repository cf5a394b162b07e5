// Docker Desktop on the simulated Windows computer, made of this Linux
// machine's own Docker client and engine, so that the setup's later steps
// meet the real thing: installing it puts the client where Docker Desktop
// puts it (~/.docker/bin/docker) and selects Docker Desktop's context, whose
// engine socket does not exist yet; opening it makes that socket lead to the
// real engine. Test programs only.
#pragma once

#include <string>

#include "base/errors.h"
#include "launcher/windowssetup/simulated_host.h"

namespace wl::windowssetup {

struct SimulatedDesktop {
  std::string home;           // the user's home, which holds ~/.docker
  std::string client;         // the real Docker client program
  std::string engine_socket;  // the real engine's socket
};

// The context's socket: <home>/.docker/desktop/docker.sock.
std::string DesktopSocket(const SimulatedDesktop& desktop);

// Links the client to <home>/.docker/bin/docker, writes the context
// "desktop-linux" on DesktopSocket and makes it the selected one.
base::Error InstallSimulatedDesktop(const SimulatedDesktop& desktop);
// Links DesktopSocket to the engine's socket.
base::Error OpenSimulatedDesktop(const SimulatedDesktop& desktop);

// The host's install and open hooks over desktop.
void AttachSimulatedDesktop(SimulatedHostOptions& options, const SimulatedDesktop& desktop);

}  // namespace wl::windowssetup
