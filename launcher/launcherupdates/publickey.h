// The publisher's Ed25519 public key as a build embeds it: 32 raw bytes, or a
// PKIX (DER) public-key file, bare or PEM-armoured.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace wl::launcherupdates {

// The 32 raw key bytes. Fails when the bytes are neither a raw key nor a
// PKIX Ed25519 public key (the first PEM block's contents when there is one).
base::Result<std::string> ParseEd25519PublicKey(std::string_view bytes);

bool ValidEd25519PublicKey(std::string_view bytes);

}  // namespace wl::launcherupdates
