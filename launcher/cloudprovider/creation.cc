#include "launcher/cloudprovider/account.h"

namespace wl::cloudprovider {

std::vector<Server> Account::Servers() const { return {}; }
base::Result<std::string> Account::CreateServer(const base::Context& ctx, std::string_view location,
                                                std::string_view server_type) {
  (void)ctx;
  (void)location;
  (void)server_type;
  return base::Fail("not built yet");
}
base::Result<std::vector<std::string>> Account::DeleteServer(const base::Context& ctx, std::string_view id) {
  (void)ctx;
  (void)id;
  return base::Fail("not built yet");
}
base::Error Account::ForgetServer(std::string_view id) {
  (void)id;
  return base::New("not built yet");
}

}  // namespace wl::cloudprovider
