// The shell in the running container (Deployment::Terminal) and what its
// command lines are made of.
//
// Each terminal is marked, and its end ends what it started in the container
// (see terminalsession/container_end.h).
//
// Locks: OpenTerminals' own; the terminal's own Close is serialised inside it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "launcher/deployment/container.h"
#include "launcher/docker/client.h"
#include "launcher/terminalsession/container_end.h"
#include "launcher/terminalsession/process.h"

namespace wl::deployment {

// The environment variable whose value marks one terminal's processes.
using terminalsession::kTerminalMarker;

// The client arguments of an interactive login shell in container id, on the
// engine at endpoint, as the container's user, in its home, with marker in
// its environment after the shell's own entries.
std::vector<std::string> TerminalArguments(const std::string& endpoint, const ContainerConfig& container,
                                           const std::string& id, const std::string& marker);

// The client arguments (without the engine endpoint, which the client puts
// first) of the exec that ends the processes of marker in container id, as
// the same user; without a marker, those of every marker. The marker is an
// argument of a fixed script, never part of its text.
std::vector<std::string> EndTerminalArguments(const ContainerConfig& container, const std::string& id,
                                              const std::optional<std::string>& marker);

// The markers of the terminals that this launcher has open in its container.
using OpenTerminals = terminalsession::OpenTerminals;

// What the Close of a container terminal runs after the terminal's own end.
struct TerminalEnd {
  // Ends the processes of the terminal's own marker, or of every marker.
  std::vector<std::string> own_arguments;
  std::vector<std::string> all_arguments;
  // The register the terminal was added to, and its marker there.
  std::shared_ptr<OpenTerminals> open;
  std::string marker;
};

// process, whose Close also runs end's arguments through client under a
// limit of end_limit, once, after the process is closed: those of every
// marker when end.open has no other terminal. A failure of that exec is
// logged, not returned: the terminal itself has ended.
std::unique_ptr<terminalsession::Process> EndingInContainer(std::unique_ptr<terminalsession::Process> process,
                                                            docker::Client client, TerminalEnd end,
                                                            base::Clock::duration end_limit);

}  // namespace wl::deployment
