// SSH keys: making a sign-in key pair, telling the connection form what kind
// of key it was given, and opening a private key for signing in.
//
// Stateless; every function is safe from any thread.
#pragma once

#include <libssh/libssh.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json.h"

namespace wl::remotedeployment {

// The comment of every key the launcher makes.
inline constexpr std::string_view kKeyComment = "wintrope-launcher";

// A private key text longer than this is refused unread: the largest RSA key
// ssh-keygen makes (16384 bits) is about 13 KiB as text.
inline constexpr size_t kMaxPrivateKeyBytes = 64 << 10;

inline constexpr std::string_view kPassphrasesDifferMessage =
    "The passphrases do not match. Enter the same passphrase again.";
inline constexpr std::string_view kUnreadableKeyMessage = "This is not a private SSH key Launcher can read.";

// What the form sends to make a key; both empty for a key without passphrase.
struct KeyRequest {
  std::string passphrase;
  std::string confirm_passphrase;
};

// A generated key pair.
struct KeyPair {
  // The OpenSSH private-key format as PEM text with a final newline.
  std::string private_key;
  // The authorized-key line ("ssh-ed25519 <base64> wintrope-launcher"),
  // without a line break.
  std::string public_key;
};

// The description of a private key.
struct SshKey {
  // The key type without a leading "ssh-", upper case: ED25519, RSA,
  // ECDSA-SHA2-NISTP256.
  std::string algorithm;
  // "SHA256:" and the unpadded base64 of the public key's SHA-256.
  std::string fingerprint;
  // The key needs a passphrase.
  bool is_protected = false;

  friend bool operator==(const SshKey&, const SshKey&) = default;
};

void from_json(const base::OrderedJson& j, KeyRequest& r);
void to_json(base::OrderedJson& j, const KeyPair& p);
void to_json(base::OrderedJson& j, const SshKey& k);

// A new Ed25519 key pair, its private key encrypted with the request's
// passphrase when that is not empty. Passphrases that differ give the
// "confirmPassphrase" field error and make nothing.
base::Result<KeyPair> GenerateSshKey(const KeyRequest& request);

// What kind of key text is, read without a passphrase. A protected key is
// described when its format shows the public key without the passphrase (the
// OpenSSH format does). Anything else gives the form-wide message
// kUnreadableKeyMessage.
base::Result<SshKey> DescribeSshKey(std::string_view text);

// An opened private key, owned.
struct SshKeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using PrivateKey = std::unique_ptr<ssh_key_struct, SshKeyFree>;

// The most bcrypt rounds a protected OpenSSH key may ask for. Each round
// costs about 10 ms here, so 256 (sixteen times ssh-keygen's default) open
// in about three seconds; a key's header may ask for 2^32-1, which would
// never end.
inline constexpr uint32_t kMaxKeyRounds = 256;
// The same for an encrypted PKCS #8 key, in iterations of HMAC-SHA-256 for
// one output block (0.3-0.65 µs each here); other PRFs, longer keys and
// scrypt count by their cost against it, so that none costs more than the
// bcrypt bound.
inline constexpr uint64_t kMaxKeyIterations = 4'000'000;
inline constexpr std::string_view kSlowKeyMessage =
    "This key is protected with too many rounds to open in reasonable time. Protect it again with fewer rounds "
    "(ssh-keygen -p -a 100).";

// The failure of Signer for a key that asks for more than kMaxKeyRounds (or
// kMaxKeyIterations), before any round is run, with or without a
// passphrase.
const base::Error& KeyTooSlow();

// The failure of Signer for a text that is no key it reads, or is too
// large: a fault of the key itself, whatever the passphrase.
const base::Error& KeyUnreadable();

// The failure of Signer for a protected key opened without a passphrase;
// its text names the passphrase, by which the request checks tell it apart.
const base::Error& PassphraseRequired();

// Opens a private key text in any format libssh reads (OpenSSH, and PEM RSA,
// EC and PKCS #8) for signing in: with passphrase when it is not empty,
// without otherwise. A passphrase given for a key that has none is refused,
// so that the user learns that it is not used.
base::Result<PrivateKey> Signer(std::string_view text, std::string_view passphrase);

// Whether Signer opens the key: its failure, or none. The key check that the
// request checks take (KeyOpener of request.h).
base::Error CheckPrivateKey(std::string_view text, std::string_view passphrase);

// "SHA256:" and the unpadded base64 of the SHA-256 of a public key's wire
// encoding.
std::string Sha256Fingerprint(std::string_view public_blob);

// The wire encoding of an opened key's public half.
base::Result<std::string> PublicBlob(ssh_key key);

}  // namespace wl::remotedeployment
