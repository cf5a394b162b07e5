// The publisher's side of a release manifest, for tests and the demo stack:
// an Ed25519 key pair and the signed envelope around a payload document.
// Test-only: the launcher never signs.
//
// A SigningKey is immutable; safe to share between threads.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace wl::releaseservice {

class SigningKey {
 public:
  // A new key pair from the system's random source.
  static base::Result<SigningKey> Generate();
  // A private key in PEM (PKCS #8), as Pem() writes it.
  static base::Result<SigningKey> FromPem(std::string_view pem);

  base::Result<std::string> Pem() const;
  // The 32 raw bytes of the public key.
  std::string PublicKey() const;
  // The same in standard base64: 44 characters, the launcher's setting.
  std::string PublicKeyBase64() const;
  // Pure Ed25519 (no pre-hash, no context) over exactly these bytes: 64 bytes.
  base::Result<std::string> Sign(std::string_view message) const;
  // Ed25519ph (RFC 8032: SHA-512 pre-hash, empty context) of message, made
  // with Botan, whose pre-hash is the message's SHA-512 digest: 64 bytes.
  base::Result<std::string> SignEd25519ph(std::string_view message) const;
  // {"Payload": base64 of payload, "Signature": base64 of its signature}.
  base::Result<std::string> Envelope(std::string_view payload) const;

 private:
  explicit SigningKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// An envelope of the given bytes, whatever they are: tests build wrong ones.
std::string EnvelopeOf(std::string_view payload, std::string_view signature);

}  // namespace wl::releaseservice
