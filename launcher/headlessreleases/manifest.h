// Verification of a release manifest: a signed envelope around the payload
// document that names the image digests of one release.
//
// The signature is checked over the payload's exact bytes before anything
// in them is read, so no unsigned content takes part in a decision. Keys of
// both documents match without regard to ASCII letter case; where two keys
// name one field, the later one counts.
//
// Stateless and thread-safe.
#pragma once

#include <string_view>

#include "base/errors.h"
#include "launcher/headlessreleases/release.h"

namespace wl::headlessreleases {

inline constexpr std::string_view kProduct = "wintrope-headless";

// The release for architecture that the manifest body publishes on channel,
// when the body is signed by public_key (32 raw bytes, pure Ed25519) and
// names repository. The first failed check ends it, in this order: envelope
// and signature, product/repository/channel, version, every image entry,
// the requested architecture's entry.
base::Result<Release> VerifyManifest(std::string_view body, std::string_view channel, std::string_view architecture,
                                     std::string_view repository, std::string_view public_key);

}  // namespace wl::headlessreleases
