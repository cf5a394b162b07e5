// The digests and signatures of the self-updater: a release's file is hashed
// as it is written, checked against the manifest's digest, and its publisher
// signature is checked over that digest.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace wl::shell::updater {

// A running SHA-256 or SHA-512. Not thread-safe.
class Hasher {
 public:
  // algo is "sha256" or "sha512"; anything else fails.
  static base::Result<Hasher> New(std::string_view algo);
  void Update(std::string_view bytes);
  // The digest's bytes; the hasher is spent afterwards.
  std::string Finish();

 private:
  struct State;
  explicit Hasher(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The digest of a whole file, read in blocks.
base::Result<std::string> FileDigest(const std::string& path, std::string_view algo);

// The lower-case hexadecimal text of bytes.
std::string Hex(std::string_view bytes);

// Checks the publisher's signature over a file's digest: "ed25519" is pure
// Ed25519 over the digest's bytes. "ed25519ph" (Ed25519ph over a SHA-512
// digest) is refused: this build's crypto library has no form of it.
base::Error VerifyDigestSignature(std::string_view signature_algo, std::string_view digest_algo,
                                  std::string_view digest, std::string_view signature, std::string_view public_key);

}  // namespace wl::shell::updater
