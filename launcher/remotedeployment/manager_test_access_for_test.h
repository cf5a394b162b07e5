// What the inspection tests reach inside the manager: a server's setup
// record as kept, and the record update.
#pragma once

#include <functional>
#include <mutex>
#include <string_view>

#include "launcher/remotedeployment/manager.h"

namespace wl::remotedeployment {

class ManagerTestAccess {
 public:
  static remotedeployment::SetupStatus Setup(const Manager& m, std::string_view id) {
    std::lock_guard lock(m.mu_);
    auto it = m.setups_.find(id);
    return it == m.setups_.end() ? remotedeployment::SetupStatus{} : it->second;
  }
  // The address the server is saved with, as typed; empty when not saved.
  static std::string SavedAddress(const Manager& m, std::string_view id) {
    std::lock_guard lock(m.mu_);
    const SavedConnection* saved = m.saved_.Find(id);
    return saved == nullptr ? "" : saved->request.address;
  }
  static base::Error UpdateSetup(Manager& m, std::string_view id,
                                 const std::function<void(remotedeployment::SetupStatus&)>& change) {
    return m.UpdateSetup(id, change);
  }
  // The tunnel's connection as a terminal, a setup or a removal borrows it.
  static std::shared_ptr<Connection> OpenConnection(Manager& m, std::string_view id) { return m.OpenConnection(id); }
  static base::Result<std::unique_ptr<Connection>> TrustedConnection(Manager& m, const base::Context& ctx,
                                                                     std::string_view id, const Request& request) {
    return m.TrustedConnection(ctx, id, request);
  }
};

}  // namespace wl::remotedeployment
