// What a cloud account needs of remote deployment for the servers it
// creates. The remote-deployment manager implements it; an account calls it
// never with its own lock held.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "launcher/remotedeployment/request.h"

namespace wl::cloudprovider {

class Deployments {
 public:
  virtual ~Deployments() = default;
  // The server will not come up: shown as failed with that message and
  // details (details may be empty).
  virtual base::Error CreationFailed(std::string_view id, std::string_view message, std::string_view details) = 0;
  // The remote server registered for this provider with this preset host
  // key, or "" when there is none.
  virtual std::string ProvisionedWith(std::string_view provider_key, std::string_view host_key_line) = 0;
  // The remote server created at this provider that is saved with this
  // address, or "" when there is none (or the address is empty).
  virtual std::string ProvisionedAt(std::string_view provider_key, std::string_view address) = 0;
  // Registers the created server as a remote server and trusts its preset
  // host key for its address (once it has one); gives the new id.
  virtual base::Result<std::string> RegisterProvisioned(const remotedeployment::Request& request,
                                                        std::string_view host_key_line,
                                                        std::string_view provider_key) = 0;
  // The provider assigned this public IPv4 address.
  virtual base::Error ServerAddressed(std::string_view id, std::string_view address) = 0;
  // The server runs: its setup begins; fresh when this run watched it start.
  virtual base::Error ServerStarted(std::string_view id, bool fresh) = 0;
};

}  // namespace wl::cloudprovider
