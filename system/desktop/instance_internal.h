// The instance lock's hand-off, for its tests: the part a second process
// runs once the lock is taken, reachable past the folder check.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/log.h"

namespace wl::system::internal {

// Passes args to the process listening on socket_path, trying for at most
// wait in all (the connect, retries while the first is not yet listening,
// and the write). True when the command line was written to a listener of
// this user; a listener of another user is never written to.
bool HandOff(const std::string& socket_path, const std::vector<std::string>& args, std::chrono::milliseconds wait,
             const base::Logger& logger);

}  // namespace wl::system::internal
