// A filter between the window shell and its log handler that drops the shell's
// own record of a bound method that returned an error: the service has logged
// that failure already, in the launcher's words (see Failed).
#pragma once

#include <memory>
#include <string_view>

#include "base/log.h"

namespace wl::logging {

// The start of the shell's record of a failed bound call.
inline constexpr std::string_view kCallFailurePrefix = "Binding call failed: Bound method returned an error";

// handler, without the shell's records of failed bound calls. Holds no state
// besides the handler and takes no lock.
std::shared_ptr<base::Handler> WithoutCallFailures(std::shared_ptr<base::Handler> handler);

}  // namespace wl::logging
