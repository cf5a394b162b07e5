#include "launcher/cloudprovider/cloud_config.h"

namespace wl::cloudprovider {

std::string CloudConfig(std::string_view host_private_key, std::string_view host_public_key) {
  (void)host_private_key;
  (void)host_public_key;
  return {};
}

}  // namespace wl::cloudprovider
