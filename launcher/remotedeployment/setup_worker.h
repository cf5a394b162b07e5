// What the setup worker shares with the rest of remote deployment: which
// errors end a setup attempt for good, the phase messages and the setup log
// as the user sees it.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "launcher/remotedeployment/request.h"
#include "launcher/remotedeployment/setup_job.h"

namespace wl::remotedeployment {

// Whether err ends the attempt: a SetupFailure, or a remote command that
// exited non-zero, anywhere in its chain. Every other error is transient.
bool IsFinal(const base::Error& err);

// The sentence the interface shows for a setup phase.
std::string SetupMessage(std::string_view phase);

// The server's setup log made safe to show: each line redacted on its own
// (the request's secrets replaced, control characters blanked, its length
// capped), the line breaks kept.
std::string RedactSetupLog(std::string_view text, const Request& request);

}  // namespace wl::remotedeployment
