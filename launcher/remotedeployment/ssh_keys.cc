#include "launcher/remotedeployment/ssh_keys.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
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


// What one iteration of a PBKDF2 block costs with each PRF, against
// HMAC-SHA-256's 100 (measured here: 0.31 µs for SHA-256, 0.46 µs for SHA-1,
// about 0.7 µs for the SHA-512 family, 1 µs for SHA-3). A PRF not listed is
// not run: its cost is unknown.
std::optional<uint64_t> PrfWeight(int prf_nid) {
  switch (prf_nid) {
    case NID_hmacWithSHA224:
    case NID_hmacWithSHA256:
      return 100;
    case NID_hmacWithMD5:
      return 135;
    case NID_hmacWithSHA1:
      return 150;
    case NID_hmacWithSHA384:
    case NID_hmacWithSHA512:
    case NID_hmacWithSHA512_224:
    case NID_hmacWithSHA512_256:
      return 225;
    case NID_hmac_sha3_224:
    case NID_hmac_sha3_256:
    case NID_hmac_sha3_384:
    case NID_hmac_sha3_512:
      return 325;
    default:
      return std::nullopt;
  }
}
// scrypt's cost per unit of N·r·p, on the same scale (0.5-0.6 µs here).
constexpr uint64_t kScryptWeight = 200;
// The older schemes derive at most three SHA-1 or MD5 blocks.
constexpr uint64_t kPbes1Weight = 3 * 150;
// What kMaxKeyIterations of HMAC-SHA-256 cost, one block each: no more
// than the bcrypt rounds at their bound (256 of 9.5 ms for aes256-ctr).
constexpr uint64_t kMaxPkcs8Cost = kMaxKeyIterations * 100;

uint64_t SaturatingProduct(std::initializer_list<uint64_t> factors) {
  uint64_t v = 1;
  for (uint64_t f : factors) {
    if (f != 0 && v > UINT64_MAX / f) return UINT64_MAX;
    v *= f;
  }
  return v;
}

// The cost of an encrypted PKCS #8 key's key derivation, on the scale of
// kMaxPkcs8Cost, from its parameters alone: the iterations times the output
// blocks times the PRF's weight (scrypt: N·r·p). Unknown schemes and
// unreadable counts cost UINT64_MAX.
uint64_t Pkcs8Cost(const X509_SIG* p8) {
  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(p8, &alg, nullptr);
  const auto count = [](const ASN1_INTEGER* n) -> uint64_t {
    uint64_t v = 0;
    return n != nullptr && ASN1_INTEGER_get_uint64(&v, n) == 1 ? v : UINT64_MAX;
  };
  if (OBJ_obj2nid(alg->algorithm) != NID_pbes2) {
    std::unique_ptr<PBEPARAM, decltype(&PBEPARAM_free)> pbe(
        static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), alg->parameter)), PBEPARAM_free);
    return pbe ? SaturatingProduct({count(pbe->iter), kPbes1Weight}) : UINT64_MAX;
  }
  std::unique_ptr<PBE2PARAM, decltype(&PBE2PARAM_free)> pbe2(
      static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter)), PBE2PARAM_free);
  if (!pbe2 || pbe2->keyfunc == nullptr || pbe2->encryption == nullptr) return UINT64_MAX;
  const X509_ALGOR* kdf = pbe2->keyfunc;
  if (OBJ_obj2nid(kdf->algorithm) == NID_id_pbkdf2) {
    std::unique_ptr<PBKDF2PARAM, decltype(&PBKDF2PARAM_free)> params(
        static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kdf->parameter)),
        PBKDF2PARAM_free);
    if (!params) return UINT64_MAX;
    const int prf_nid = params->prf != nullptr ? OBJ_obj2nid(params->prf->algorithm) : NID_hmacWithSHA1;
    std::optional<uint64_t> weight = PrfWeight(prf_nid);
    const EVP_MD* md = EVP_get_digestbynid(prf_nid == NID_hmacWithSHA1 ? NID_sha1 : [&] {
      int md_nid = NID_undef;
      return EVP_PBE_find(EVP_PBE_TYPE_PRF, prf_nid, nullptr, &md_nid, nullptr) == 1 ? md_nid : NID_undef;
    }());
    const EVP_CIPHER* cipher = EVP_get_cipherbyobj(pbe2->encryption->algorithm);
    if (!weight || md == nullptr || cipher == nullptr || EVP_MD_get_size(md) <= 0) return UINT64_MAX;
    // The key length the parameters name, else the cipher's.
    uint64_t key_bytes = static_cast<uint64_t>(EVP_CIPHER_get_key_length(cipher));
    if (params->keylength != nullptr) key_bytes = count(params->keylength);
    if (key_bytes == UINT64_MAX || key_bytes == 0) return UINT64_MAX;
    const uint64_t block = static_cast<uint64_t>(EVP_MD_get_size(md));
    return SaturatingProduct({count(params->iter), (key_bytes + block - 1) / block, *weight});
  }
  if (OBJ_obj2nid(kdf->algorithm) == NID_id_scrypt) {
    std::unique_ptr<SCRYPT_PARAMS, decltype(&SCRYPT_PARAMS_free)> params(
        static_cast<SCRYPT_PARAMS*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), kdf->parameter)),
        SCRYPT_PARAMS_free);
    if (!params) return UINT64_MAX;
    return SaturatingProduct({count(params->costParameter), count(params->blockSize),
                              count(params->parallelizationParameter), kScryptWeight});
  }
  return UINT64_MAX;
}

// A PEM block's label names a private key (as the SSH client's PEM reader
// takes it).
bool PrivateKeyLabel(std::string_view name) { return name.ends_with("PRIVATE KEY"); }

base::Error NotAKey() { return KeyUnreadable(); }

// The text the SSH client is given for a key, decided by the launcher's own
// reading of it, and bounded in cost by that same reading:
// - an OpenSSH container: read by ReadOpenSshKeyHeader (refused when it
//   cannot read it), its rounds bounded, and given again in canonical form;
// - PEM: the first block labelled as a private key, refused unless its
//   label is one the SSH client reads; an encrypted PKCS #8 key (by label,
//   or because its content is one) bounded by its cost; the block alone is
//   given, written again.
// So whatever the client runs is what was counted here.
base::Result<std::string> KeyTextForClient(std::string_view text) {
  if (text.size() > kMaxPrivateKeyBytes) {
    return base::Fail(base::WithText(KeyUnreadable(), "the private key text is larger than 64 KiB"));
  }
  if (text.find('\0') != std::string_view::npos) return base::Fail(NotAKey());
  if (text.find(kOpenSshBegin) != std::string_view::npos) {
    base::Result<OpenSshKeyHeader> header = ReadOpenSshKeyHeader(text);
    if (!header) return base::Fail(NotAKey());
    if (header->kdf == kOpenSshKdf && header->rounds > kMaxKeyRounds) return base::Fail(KeyTooSlow());
    return std::move(header->canonical_text);
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!in) return base::Fail(NotAKey());
  for (;;) {
    char* raw_name = nullptr;
    char* raw_header = nullptr;
    unsigned char* raw_data = nullptr;
    long length = 0;
    if (PEM_read_bio(in.get(), &raw_name, &raw_header, &raw_data, &length) != 1) {
      ERR_clear_error();
      return base::Fail(NotAKey());
    }
    std::unique_ptr<char, void (*)(void*)> name(raw_name, [](void* p) { OPENSSL_free(p); });
    std::unique_ptr<char, void (*)(void*)> header(raw_header, [](void* p) { OPENSSL_free(p); });
    std::unique_ptr<unsigned char, void (*)(void*)> data(raw_data, [](void* p) { OPENSSL_free(p); });
    const std::string_view label(name.get());
    if (!PrivateKeyLabel(label)) continue;
    if (label != "PRIVATE KEY" && label != "ENCRYPTED PRIVATE KEY" && label != "RSA PRIVATE KEY" &&
        label != "EC PRIVATE KEY" && label != "DSA PRIVATE KEY") {
      return base::Fail(NotAKey());
    }
    const unsigned char* p = data.get();
    std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> p8(d2i_X509_SIG(nullptr, &p, length), X509_SIG_free);
    if (label == "ENCRYPTED PRIVATE KEY" && !p8) return base::Fail(NotAKey());
    if (p8 && Pkcs8Cost(p8.get()) > kMaxPkcs8Cost) return base::Fail(KeyTooSlow());
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (!out || PEM_write_bio(out.get(), name.get(), header.get(), data.get(), length) <= 0) {
      return base::Fail(NotAKey());
    }
    char* bytes = nullptr;
    const long n = BIO_get_mem_data(out.get(), &bytes);
    std::string canonical(bytes, static_cast<size_t>(n));
    OPENSSL_cleanse(bytes, static_cast<size_t>(n));
    OPENSSL_cleanse(data.get(), static_cast<size_t>(length));
    return canonical;
  }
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
  base::Result<std::string> prepared = KeyTextForClient(text);
  if (!prepared && !base::Is(prepared.error(), KeyTooSlow())) return base::Fail(Unreadable());
  if (prepared) {
    if (Imported opened = Import(*prepared, nullptr); opened.key) {
      auto blob = PublicBlob(opened.key.get());
      if (!blob) return base::Fail(Unreadable());
      if (auto key = DescribePublicBlob(*blob, false)) return *key;
      return base::Fail(Unreadable());
    }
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

const base::Error& KeyUnreadable() {
  static const base::Error err = base::New("the text is not a private key that can be read");
  return err;
}

base::Result<PrivateKey> Signer(std::string_view original, std::string_view passphrase) {
  base::Result<std::string> prepared = KeyTextForClient(original);
  if (!prepared) return base::Fail(prepared.error());
  const std::string& text = *prepared;
  Imported plain = Import(text, nullptr);
  if (plain.key) {
    if (!passphrase.empty()) return base::Fail("the private key is not protected by a passphrase");
    return std::move(plain.key);
  }
  if (!plain.asked_passphrase) return base::Fail(KeyUnreadable());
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
