#include "launcher/remotedeployment/ssh_keys.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "base/encoding.h"
#include "base/text.h"
#include "common/formerrors/formerrors.h"
#include "launcher/remotedeployment/openssh_key.h"

namespace wl::remotedeployment {
namespace {

constexpr std::string_view kEd25519 = "ssh-ed25519";
constexpr size_t kEd25519Bytes = 32;

// libssh asks for a passphrase through this callback exactly when the key is
// encrypted and none was given; it is the only way to tell a protected key
// from a text that is no key, since the import reports no reason.
int RefusePassphrase(const char*, char*, size_t, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

// The iterations an encrypted PKCS #8 key asks of its key derivation (its
// PBKDF2 or older PBE count, scrypt's N·r·p), read without the passphrase;
// none for any other text.
std::optional<uint64_t> Pkcs8Rounds(std::string_view text) {
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") == std::string_view::npos) return std::nullopt;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!bio) return std::nullopt;
  std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> p8(PEM_read_bio_PKCS8(bio.get(), nullptr, nullptr, nullptr),
                                                         X509_SIG_free);
  if (!p8) return std::nullopt;
  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(p8.get(), &alg, nullptr);
  const auto count = [](const ASN1_INTEGER* n) -> uint64_t {
    uint64_t v = 0;
    // An unreadable count counts as endless.
    return n != nullptr && ASN1_INTEGER_get_uint64(&v, n) == 1 ? v : UINT64_MAX;
  };
  if (OBJ_obj2nid(alg->algorithm) != NID_pbes2) {
    std::unique_ptr<PBEPARAM, decltype(&PBEPARAM_free)> pbe(
        static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter)), PBEPARAM_free);
    return pbe ? count(pbe->iter) : UINT64_MAX;
  }
  std::unique_ptr<PBE2PARAM, decltype(&PBE2PARAM_free)> pbe2(
      static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter)), PBE2PARAM_free);
  if (!pbe2 || pbe2->keyfunc == nullptr) return UINT64_MAX;
  const X509_ALGOR* kdf = pbe2->keyfunc;
  if (OBJ_obj2nid(kdf->algorithm) == NID_id_pbkdf2) {
    std::unique_ptr<PBKDF2PARAM, decltype(&PBKDF2PARAM_free)> params(
        static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf->parameter)),
        PBKDF2PARAM_free);
    return params ? count(params->iter) : UINT64_MAX;
  }
  if (OBJ_obj2nid(kdf->algorithm) == NID_id_scrypt) {
    std::unique_ptr<SCRYPT_PARAMS, decltype(&SCRYPT_PARAMS_free)> params(
        static_cast<SCRYPT_PARAMS*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), kdf->parameter)),
        SCRYPT_PARAMS_free);
    if (!params) return UINT64_MAX;
    const uint64_t n = count(params->costParameter), r = count(params->blockSize), p = count(params->parallelizationParameter);
    if (n == UINT64_MAX || r == UINT64_MAX || p == UINT64_MAX || (r != 0 && n > UINT64_MAX / r) ||
        (p != 0 && n * r > UINT64_MAX / p)) {
      return UINT64_MAX;
    }
    return n * r * p;
  }
  return UINT64_MAX;
}

// Whether the key's derivation would run longer than the bounds allow.
bool AsksTooManyRounds(std::string_view text) {
  if (base::Result<OpenSshKeyHeader> header = ReadOpenSshKeyHeader(text);
      header && header->kdf == kOpenSshKdf && header->rounds > kMaxKeyRounds) {
    return true;
  }
  std::optional<uint64_t> iterations = Pkcs8Rounds(text);
  return iterations && *iterations > kMaxKeyIterations;
}

struct Imported {
  PrivateKey key;
  bool asked_passphrase = false;
};

// The import is given a NUL-terminated copy, so that the text may be any
// view.
Imported Import(std::string_view text, const std::string* passphrase) {
  Imported out;
  std::string copy(text);
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(copy.c_str(), passphrase ? passphrase->c_str() : nullptr, RefusePassphrase,
                                    &out.asked_passphrase, &key) == SSH_OK) {
    out.key.reset(key);
  }
  OPENSSL_cleanse(copy.data(), copy.size());
  return out;
}

// The description of a public key's wire encoding, when libssh reads it as a
// public key.
std::optional<SshKey> DescribePublicBlob(std::string_view blob, bool is_protected) {
  const std::string type = WireKeyType(blob);
  if (type.empty()) return std::nullopt;
  const std::string b64 = base::Base64Encode(blob);
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(b64.c_str(), ssh_key_type_from_name(type.c_str()), &key) != SSH_OK) {
    return std::nullopt;
  }
  ssh_key_free(key);
  std::string_view name = type;
  if (name.starts_with("ssh-")) name.remove_prefix(4);
  return SshKey{.algorithm = base::AsciiUpper(name),
                .fingerprint = Sha256Fingerprint(blob),
                .is_protected = is_protected};
}

base::Error Unreadable() { return formerrors::FormWide(std::string(kUnreadableKeyMessage)); }

base::Error TooLarge() { return base::New("the private key text is larger than 64 KiB"); }

}  // namespace

void from_json(const base::OrderedJson& j, KeyRequest& r) {
  r.passphrase = j.value("passphrase", std::string());
  r.confirm_passphrase = j.value("confirmPassphrase", std::string());
}

void to_json(base::OrderedJson& j, const KeyPair& p) {
  j = base::OrderedJson{{"privateKey", p.private_key}, {"publicKey", p.public_key}};
}

void to_json(base::OrderedJson& j, const SshKey& k) {
  j = base::OrderedJson{{"algorithm", k.algorithm}, {"fingerprint", k.fingerprint}, {"protected", k.is_protected}};
}

base::Result<KeyPair> GenerateSshKey(const KeyRequest& request) {
  if (request.passphrase != request.confirm_passphrase) {
    return base::Fail(formerrors::ForField("confirmPassphrase", std::string(kPassphrasesDifferMessage)));
  }

  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return base::Fail("generate an Ed25519 key: failed");
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(raw, EVP_PKEY_free);

  std::string public_key(kEd25519Bytes, '\0');
  std::string seed_and_public(2 * kEd25519Bytes, '\0');
  size_t public_len = kEd25519Bytes;
  size_t seed_len = kEd25519Bytes;
  auto* seed = reinterpret_cast<unsigned char*>(seed_and_public.data());
  if (EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(public_key.data()), &public_len) != 1 ||
      EVP_PKEY_get_raw_private_key(pkey.get(), seed, &seed_len) != 1 || public_len != kEd25519Bytes ||
      seed_len != kEd25519Bytes) {
    OPENSSL_cleanse(seed_and_public.data(), seed_and_public.size());
    return base::Fail("encode the Ed25519 key: failed");
  }
  seed_and_public.replace(kEd25519Bytes, kEd25519Bytes, public_key);

  OpenSshKeyParts parts{.comment = std::string(kKeyComment)};
  PutWireString(parts.public_blob, kEd25519);
  PutWireString(parts.public_blob, public_key);
  parts.private_fields.reserve(3 * 4 + kEd25519.size() + 3 * kEd25519Bytes);
  PutWireString(parts.private_fields, kEd25519);
  PutWireString(parts.private_fields, public_key);
  PutWireString(parts.private_fields, seed_and_public);
  OPENSSL_cleanse(seed_and_public.data(), seed_and_public.size());

  auto pem = EncodeOpenSshPrivateKey(parts, request.passphrase);
  OPENSSL_cleanse(parts.private_fields.data(), parts.private_fields.size());
  if (!pem) return base::Fail(pem.error());
  return KeyPair{.private_key = std::move(*pem),
                 .public_key = std::string(kEd25519) + " " + base::Base64Encode(parts.public_blob) + " " +
                               std::string(kKeyComment)};
}

base::Result<SshKey> DescribeSshKey(std::string_view text) {
  if (text.size() > kMaxPrivateKeyBytes) return base::Fail(Unreadable());
  if (Imported opened = Import(text, nullptr); opened.key) {
    auto blob = PublicBlob(opened.key.get());
    if (!blob) return base::Fail(Unreadable());
    if (auto key = DescribePublicBlob(*blob, false)) return *key;
    return base::Fail(Unreadable());
  }
  // The OpenSSH format keeps the public key outside the encrypted part.
  auto header = ReadOpenSshKeyHeader(text);
  if (header && header->Encrypted()) {
    if (auto key = DescribePublicBlob(header->public_blob, true)) return *key;
  }
  return base::Fail(Unreadable());
}

const base::Error& PassphraseRequired() {
  static const base::Error err = base::New("the private key is protected by a passphrase");
  return err;
}

const base::Error& KeyTooSlow() {
  static const base::Error err = base::New("the private key asks for more key-derivation rounds than Launcher runs");
  return err;
}

base::Result<PrivateKey> Signer(std::string_view text, std::string_view passphrase) {
  if (text.size() > kMaxPrivateKeyBytes) return base::Fail(TooLarge());
  if (AsksTooManyRounds(text)) return base::Fail(KeyTooSlow());
  Imported plain = Import(text, nullptr);
  if (plain.key) {
    if (!passphrase.empty()) return base::Fail("the private key is not protected by a passphrase");
    return std::move(plain.key);
  }
  if (!plain.asked_passphrase) return base::Fail("the text is not a private key that can be read");
  if (passphrase.empty()) return base::Fail(PassphraseRequired());
  std::string secret(passphrase);
  Imported opened = Import(text, &secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!opened.key) return base::Fail("the passphrase does not open the private key");
  return std::move(opened.key);
}

base::Error CheckPrivateKey(std::string_view text, std::string_view passphrase) {
  auto key = Signer(text, passphrase);
  return key ? base::Error() : key.error();
}

std::string Sha256Fingerprint(std::string_view public_blob) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(public_blob.data()), public_blob.size(), digest);
  std::string b64 = base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  while (b64.ends_with('=')) b64.pop_back();
  return "SHA256:" + b64;
}

base::Result<std::string> PublicBlob(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) {
    return base::Fail("encode the public key: failed");
  }
  auto blob = base::Base64Decode(b64);
  ssh_string_free_char(b64);
  if (!blob) return base::Fail("encode the public key: failed");
  return std::move(*blob);
}

}  // namespace wl::remotedeployment
