// Ed25519 signature checks for the signed documents of the release service.
#pragma once

#include <string_view>

namespace wl::base {

inline constexpr size_t kEd25519PublicKeyBytes = 32;
inline constexpr size_t kEd25519SignatureBytes = 64;

// Pure Ed25519 (no pre-hash, no context) of message under a raw 32-byte
// public key. False for keys or signatures of the wrong size.
bool VerifyEd25519(std::string_view message, std::string_view signature, std::string_view public_key);

}  // namespace wl::base
