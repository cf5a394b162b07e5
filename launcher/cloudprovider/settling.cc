#include "launcher/cloudprovider/account.h"

namespace wl::cloudprovider {

base::Error Account::CheckUnconfirmed(const base::Context& ctx, std::string_view name) {
  (void)ctx;
  (void)name;
  return base::New("not built yet");
}
base::Error Account::ForgetUnconfirmed(const base::Context& ctx, std::string_view name) {
  (void)ctx;
  (void)name;
  return base::New("not built yet");
}

}  // namespace wl::cloudprovider
