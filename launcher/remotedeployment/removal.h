// The removal script that takes Wintrope off a server, and what its output
// says.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "launcher/headlessreleases/release.h"

namespace wl::remotedeployment {

// The script for the server's record: the owner label of the server id and
// the repository of its release (the reference up to its first "@"; empty
// when none is pinned), both quoted.
std::string RemovalScript(std::string_view server_id, const headlessreleases::Release& release);

struct RemovalOutput {
  // Another launcher's Wintrope is there; nothing was removed.
  bool refused = false;
  // What was removed, in order.
  std::vector<std::string> removed;
};

// Reads the script's lines; lines of any other kind are ignored.
RemovalOutput ParseRemovalOutput(std::string_view output);

}  // namespace wl::remotedeployment
