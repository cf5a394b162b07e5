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

// Checks the publisher's signature over the digest of file, which the
// caller has already found equal to digest: "ed25519" is pure Ed25519 over
// the digest's bytes; "ed25519ph" is Ed25519ph, whose pre-hash is that
// SHA-512 digest. Botan computes the pre-hash itself and takes no digest
// made elsewhere, so the file is read through it once more.
base::Error VerifyDigestSignature(std::string_view signature_algo, std::string_view digest_algo,
                                  std::string_view digest, std::string_view signature, std::string_view public_key,
                                  const std::string& file);

}  // namespace wl::shell::updater
