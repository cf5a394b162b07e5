// Dial failures that the user can act on, told in the connection form's
// words: a changed or unconfirmed host key, a refused key or password.
#pragma once

#include <optional>
#include <string>

#include "base/errors.h"
#include "launcher/remotedeployment/request.h"

namespace wl::remotedeployment {

// The error's text holds "unable to authenticate".
bool RefusedSignIn(const base::Error& err);
std::string HostKeyChangedMessage();
// A field-error list with HostKeyChangedMessage as its one form-wide entry.
base::Error HostKeyChangedProblem();
// The field-error list for err, or none when the form cannot fix it.
std::optional<base::Error> ConnectionProblem(const base::Error& err, const Request& request);

}  // namespace wl::remotedeployment
