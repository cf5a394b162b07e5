// The instance lock's hand-off, for its tests: the part a second process
// runs once the lock is taken, reachable past the folder check.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace wl::system::internal {

// The most a hand-off carries.
inline constexpr size_t kMaxHandoff = 64 << 10;
// The message of a hand-off: {"args":[…]}, or the empty list when the
// command line would make it longer than kMaxHandoff.
std::string HandoffMessage(const std::vector<std::string>& args);
// The command line in a message; none from one that was too long or is
// not ours.
std::vector<std::string> HandoffArgs(std::string_view data, bool too_long);

// Passes args to the process listening on socket_path, trying for at most
// wait in all (the connect, retries while the first is not yet listening,
// the write and, on Linux, the listener's answer). True when a listener of
// this user took the command line; a listener of another user is never
// written to.
bool HandOff(const std::string& socket_path, const std::vector<std::string>& args, std::chrono::milliseconds wait,
             const base::Logger& logger);

}  // namespace wl::system::internal
