// The launcher update manifest as the release service publishes it, for the
// self-update tests and the demo stack: the artifact's digest and publisher
// signature over that digest, and the signed release identity that ties
// version, channel and digest together. Test-only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json.h"
#include "testing/releaseservice/signer.h"

namespace wl::releaseservice {

struct LauncherRelease {
  std::string version;
  std::string channel = "stable";
  std::string notes = "What is new.";
  // The artifact's address, resolved against the manifest's.
  std::string url;
  std::string platform = "linux";
  std::string arch = "amd64";
  // "ed25519": pure Ed25519 over a SHA-256 digest; "ed25519ph": Ed25519ph
  // whose pre-hash is the SHA-512 digest.
  std::string signature_algo = "ed25519";
};

// The manifest of program (the artifact's bytes), signed with key. Tests
// change its fields afterwards to build wrong ones.
base::Result<base::OrderedJson> LauncherManifest(const SigningKey& key, const LauncherRelease& release,
                                                 std::string_view program);

// The digest of bytes by "sha256" or "sha512".
std::string DigestOf(std::string_view algo, std::string_view bytes);

}  // namespace wl::releaseservice
