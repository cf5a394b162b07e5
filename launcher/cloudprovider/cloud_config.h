// The cloud-init document of a created server: it fixes the server's SSH
// host key to one the launcher made, so that its identity is known before
// the first connection.
#pragma once

#include <string>
#include <string_view>

namespace wl::cloudprovider {

// The document for the host key pair (OpenSSH private key text without
// passphrase, and its authorized-key line).
std::string CloudConfig(std::string_view host_private_key, std::string_view host_public_key);

}  // namespace wl::cloudprovider
