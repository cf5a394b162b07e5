#include "launcher/remotedeployment/openssh_key.h"

#include <botan/pwdhash.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <exception>
#include <memory>
#include <optional>

#include "base/encoding.h"

namespace wl::remotedeployment {
namespace {

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
// ssh-keygen wraps the armoured base64 at 70 columns.
constexpr size_t kLineWidth = 70;
constexpr size_t kAesKeyBytes = 32;
constexpr size_t kAesIvBytes = 16;
// The padding of the private section fills it to the cipher's block: 8 bytes
// for "none", the AES block otherwise.
constexpr size_t kPlainBlock = 8;
constexpr size_t kAesBlock = 16;

// Key material wiped when it goes.
class Secret {
 public:
  explicit Secret(size_t n) : bytes_(n, '\0') {}
  ~Secret() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  std::string& bytes() { return bytes_; }
  uint8_t* data() { return reinterpret_cast<uint8_t*>(bytes_.data()); }

 private:
  std::string bytes_;
};

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return base::Fail("read the secure random source: failed");
  }
  return out;
}

base::Error DeriveKey(std::string_view passphrase, std::string_view salt, Secret& out) {
  try {
    auto family = Botan::PasswordHashFamily::create_or_throw("Bcrypt-PBKDF");
    family->from_iterations(kOpenSshKdfRounds)
        ->derive_key(out.data(), out.bytes().size(), passphrase.data(), passphrase.size(),
                     reinterpret_cast<const uint8_t*>(salt.data()), salt.size());
  } catch (const std::exception& e) {
    return base::New(std::string("derive the key encryption key: ") + e.what());
  }
  return {};
}

// AES-256-CTR over data in place, with the 32-byte key and 16-byte IV of
// key_iv.
base::Error EncryptCtr(Secret& key_iv, std::string& data) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  auto* bytes = reinterpret_cast<unsigned char*>(data.data());
  int n = 0;
  int tail = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key_iv.data(), key_iv.data() + kAesKeyBytes) != 1 ||
      EVP_EncryptUpdate(ctx.get(), bytes, &n, bytes, static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), bytes + n, &tail) != 1 || static_cast<size_t>(n + tail) != data.size()) {
    return base::New("encrypt the private key: failed");
  }
  return {};
}

std::string Armour(std::string_view body) {
  std::string b64 = base::Base64Encode(body);
  std::string out(kOpenSshBegin);
  out += '\n';
  for (size_t i = 0; i < b64.size(); i += kLineWidth) {
    out.append(b64, i, kLineWidth);
    out += '\n';
  }
  out += kOpenSshEnd;
  out += '\n';
  return out;
}

// Reads SSH wire forms from the front of a buffer.
class WireReader {
 public:
  explicit WireReader(std::string_view data) : rest_(data) {}

  std::optional<uint32_t> U32() {
    if (rest_.size() < 4) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(rest_[i]);
    rest_.remove_prefix(4);
    return v;
  }
  std::optional<std::string_view> String() {
    auto n = U32();
    if (!n || *n > rest_.size()) return std::nullopt;
    std::string_view s = rest_.substr(0, *n);
    rest_.remove_prefix(*n);
    return s;
  }
  bool Prefix(std::string_view p) {
    if (!rest_.starts_with(p)) return false;
    rest_.remove_prefix(p.size());
    return true;
  }
  bool Empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// The decoded body between the armour lines, or nothing.
std::optional<std::string> Unarmour(std::string_view text) {
  size_t begin = text.find(kOpenSshBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  begin += kOpenSshBegin.size();
  size_t end = text.find(kOpenSshEnd, begin);
  if (end == std::string_view::npos) return std::nullopt;
  std::string b64;
  for (char c : text.substr(begin, end - begin)) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') b64 += c;
  }
  return base::Base64Decode(b64);
}

}  // namespace

void PutWireU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void PutWireString(std::string& out, std::string_view s) {
  PutWireU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

base::Result<std::string> EncodeOpenSshPrivateKey(const OpenSshKeyParts& key, std::string_view passphrase) {
  const bool encrypt = !passphrase.empty();

  auto check = RandomBytes(4);
  if (!check) return base::Fail(check.error());
  // The private section is key material: it is wiped once encrypted or
  // armoured.
  Secret section(0);
  std::string& plain = section.bytes();
  // Reserved whole, so that growing leaves no unwiped copy behind.
  plain.reserve(8 + key.private_fields.size() + 4 + key.comment.size() + kAesBlock);
  plain += *check;
  plain += *check;
  plain += key.private_fields;
  PutWireString(plain, key.comment);
  const size_t block = encrypt ? kAesBlock : kPlainBlock;
  for (char pad = 1; plain.size() % block != 0; ++pad) plain += pad;

  std::string kdf_options;
  if (encrypt) {
    auto salt = RandomBytes(kOpenSshSaltBytes);
    if (!salt) return base::Fail(salt.error());
    PutWireString(kdf_options, *salt);
    PutWireU32(kdf_options, kOpenSshKdfRounds);
    Secret key_iv(kAesKeyBytes + kAesIvBytes);
    if (auto err = DeriveKey(passphrase, *salt, key_iv)) return base::Fail(err);
    if (auto err = EncryptCtr(key_iv, plain)) return base::Fail(err);
  }

  Secret body(0);
  std::string& out = body.bytes();
  out.reserve(kMagic.size() + 64 + kdf_options.size() + key.public_blob.size() + plain.size());
  out = kMagic;
  PutWireString(out, encrypt ? kOpenSshCipher : "none");
  PutWireString(out, encrypt ? kOpenSshKdf : "none");
  PutWireString(out, kdf_options);
  PutWireU32(out, 1);
  PutWireString(out, key.public_blob);
  PutWireString(out, plain);
  return Armour(out);
}

base::Result<OpenSshKeyHeader> ReadOpenSshKeyHeader(std::string_view text) {
  const base::Error invalid = base::New("not an OpenSSH private key");
  auto body = Unarmour(text);
  if (!body) return base::Fail(invalid);
  WireReader r(*body);
  if (!r.Prefix(kMagic)) return base::Fail(invalid);
  auto cipher = r.String();
  auto kdf = r.String();
  auto options = r.String();
  auto count = r.U32();
  if (!cipher || !kdf || !options || !count || *count < 1) return base::Fail(invalid);
  auto public_blob = r.String();
  if (!public_blob || WireKeyType(*public_blob).empty()) return base::Fail(invalid);
  // The rest must be there whole, so that a key cut short is no key, even
  // when its public part survived.
  for (uint32_t i = 1; i < *count; ++i) {
    if (!r.String()) return base::Fail(invalid);
  }
  auto private_section = r.String();
  // Every cipher's block is a multiple of 8 bytes (an authenticating cipher's
  // tag follows the section).
  if (!private_section || private_section->empty() || private_section->size() % kPlainBlock != 0) {
    return base::Fail(invalid);
  }

  OpenSshKeyHeader header{.cipher = std::string(*cipher), .kdf = std::string(*kdf),
                          .public_blob = std::string(*public_blob)};
  if (header.kdf == kOpenSshKdf) {
    WireReader o(*options);
    auto salt = o.String();
    auto rounds = o.U32();
    if (!salt || !rounds || !o.Empty()) return base::Fail(invalid);
    header.salt = std::string(*salt);
    header.rounds = *rounds;
  } else if (header.kdf != "none" || !options->empty()) {
    return base::Fail(invalid);
  }
  header.canonical_text = Armour(*body);
  return header;
}

std::string WireKeyType(std::string_view public_blob) {
  WireReader r(public_blob);
  auto type = r.String();
  if (!type || type->empty()) return {};
  return std::string(*type);
}

}  // namespace wl::remotedeployment
