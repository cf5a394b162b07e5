#include "launcher/remotedeployment/connection_failures.h"

#include "base/text.h"
#include "common/formerrors/formerrors.h"
#include "launcher/remotedeployment/host_trust.h"

namespace wl::remotedeployment {

bool RefusedSignIn(const base::Error& err) {
  return err && err.Text().find("unable to authenticate") != std::string::npos;
}

std::string HostKeyChangedMessage() {
  return "Your server’s identity has changed. Launcher hasn’t sent your credentials. Review the change before "
         "connecting.";
}

base::Error HostKeyChangedProblem() { return formerrors::FormWide(HostKeyChangedMessage()); }

std::optional<base::Error> ConnectionProblem(const base::Error& err, const Request& request) {
  // By identity only: a server's own disconnect text may say anything.
  if (base::Is(err, HostKeyChanged())) return HostKeyChangedProblem();
  if (base::Is(err, IdentityNotConfirmed())) {
    return formerrors::FormWide(
        base::English("Check your server under Change sign-in to confirm its identity at {}.", Endpoint(request)));
  }
  if (!RefusedSignIn(err)) return std::nullopt;
  if (request.method == kMethodKey) {
    return formerrors::ForField(
        "privateKey",
        base::English("{} didn’t accept your SSH key for {}. Choose a key it knows.", request.address, request.user));
  }
  return formerrors::ForField(
      "password", base::English("{} didn’t accept the password for {}. Enter it again.", request.address, request.user));
}

}  // namespace wl::remotedeployment
