// The OpenSSH private-key container ("openssh-key-v1" inside PEM armour),
// written by the launcher itself: libssh can write this container only with
// another cipher and without a comment, and the keys must open in the user's
// own SSH tools. A protected container uses bcrypt-pbkdf and aes256-ctr, as
// ssh-keygen writes it.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace wl::remotedeployment {

inline constexpr std::string_view kOpenSshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
inline constexpr std::string_view kOpenSshEnd = "-----END OPENSSH PRIVATE KEY-----";

// What a protected container is encrypted with.
inline constexpr std::string_view kOpenSshCipher = "aes256-ctr";
inline constexpr std::string_view kOpenSshKdf = "bcrypt";
inline constexpr uint32_t kOpenSshKdfRounds = 16;
inline constexpr size_t kOpenSshSaltBytes = 16;

// One key to put in a container.
struct OpenSshKeyParts {
  // The public key's wire encoding (its type name first).
  std::string public_blob;
  // The private fields as the container holds them, the key type name first
  // (for Ed25519: the name, the 32-byte public key, the 64-byte seed and
  // public key).
  std::string private_fields;
  std::string comment;
};

// The PEM text of a container holding one key, with a final newline:
// unencrypted for an empty passphrase, otherwise encrypted with a fresh
// random salt. Fails only when the random source or the ciphers fail.
base::Result<std::string> EncodeOpenSshPrivateKey(const OpenSshKeyParts& key, std::string_view passphrase);

// The part of a container that is readable without its passphrase.
struct OpenSshKeyHeader {
  std::string cipher;  // "none" for an unencrypted container
  std::string kdf;     // "none" or "bcrypt"
  // The bcrypt options; empty and 0 for "none".
  std::string salt;
  uint32_t rounds = 0;
  // The wire encoding of the first public key.
  std::string public_blob;
  // The container as it was read, armoured again in the one form
  // ssh-keygen writes: what the SSH client is given, so that it reads the
  // very bytes whose rounds were counted here.
  std::string canonical_text;

  bool Encrypted() const { return cipher != "none"; }
};

// Reads the header of a container in PEM text (blanks and line breaks around
// and inside the armour allowed). Fails for any text that is not such a
// container, and for one with anything in its header this reader does not
// account for (bytes after the rounds, an empty public key), which the SSH
// client's more lenient reader would take.
base::Result<OpenSshKeyHeader> ReadOpenSshKeyHeader(std::string_view text);

// The type name at the start of a public key's wire encoding
// ("ssh-ed25519", "ecdsa-sha2-nistp256"); empty when there is none.
std::string WireKeyType(std::string_view public_blob);

// Appends the SSH wire forms: a big-endian 32-bit number; a string as its
// length and its bytes.
void PutWireU32(std::string& out, uint32_t v);
void PutWireString(std::string& out, std::string_view s);

}  // namespace wl::remotedeployment
