#include "launcher/cloudprovider/cloud_config.h"

#include "base/text.h"

namespace wl::cloudprovider {

std::string CloudConfig(std::string_view host_private_key, std::string_view host_public_key) {
  std::string key = "    ";
  for (char c : base::TrimSpace(host_private_key)) {
    key += c;
    if (c == '\n') key += "    ";
  }
  return "#cloud-config\n"
         "ssh_deletekeys: true\n"
         "ssh_genkeytypes: []\n"
         "ssh_keys:\n"
         "  ed25519_private: |\n" +
         key + "\n  ed25519_public: " + std::string(host_public_key) +
         "\n"
         "write_files:\n"
         "  - path: /etc/ssh/sshd_config.d/10-wintrope-host-key.conf\n"
         "    content: |\n"
         "      HostKey /etc/ssh/ssh_host_ed25519_key\n";
}

}  // namespace wl::cloudprovider
