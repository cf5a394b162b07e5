// What a cloud account offers the manager for the servers it created.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

namespace wl::remotedeployment {

class CloudProviderServers {
 public:
  virtual ~CloudProviderServers() = default;
  // Deletes at the provider the server created for that remote server, and
  // what belongs to it; the texts name each thing removed.
  virtual base::Result<std::vector<std::string>> DeleteServer(const base::Context& ctx, std::string_view id) = 0;
  // Drops the account's own record of that server; the provider is not asked.
  virtual base::Error ForgetServer(std::string_view id) = 0;
};

}  // namespace wl::remotedeployment
