/*
 * Makes, loads and writes an Ed25519 key with OpenSSL and signs with it. Generate and FromPem both
 * hand the raw key to a shared_ptr, so copies of a SigningKey share one key. Envelope signs the
 * payload with Sign and passes both to EnvelopeOf for the JSON, while SignEd25519ph gives the
 * key's seed to Botan.
 */
#include "testing/releaseservice/signer.h"

#include <botan/auto_rng.h>
#include <botan/ed25519.h>
#include <botan/pubkey.h>
#include <openssl/pem.h>

#include "base/encoding.h"
#include "base/json.h"

namespace wl::releaseservice {
namespace {

std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, &EVP_PKEY_free); }

}  // namespace

base::Result<SigningKey> SigningKey::Generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) return base::Fail("generate Ed25519 key");
  return SigningKey(Own(key));
}

base::Result<SigningKey> SigningKey::FromPem(std::string_view pem) {
  // The BIO reads pem in place, without a copy.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!key) return base::Fail("read signing key: not a PEM private key");
  // The PEM reader accepts other key types too, but the raw 32-byte calls below need Ed25519. The
  // key has no owner yet, so this path frees it by hand.
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return base::Fail("read signing key: not an Ed25519 key");
  }
  return SigningKey(Own(key));
}

base::Result<std::string> SigningKey::Pem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Fail("write signing key");
  }
  char* data = nullptr;
  // The bytes belong to the BIO and go with it, hence the copy into a string.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string SigningKey::PublicKey() const {
  std::string raw(32, '\0');
  size_t n = raw.size();
  EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &n);
  raw.resize(n);
  return raw;
}

std::string SigningKey::PublicKeyBase64() const { return base::Base64Encode(PublicKey()); }

base::Result<std::string> SigningKey::Sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t n = sig.size();
  // No digest is named, because Ed25519 does its own hashing and takes the message in one call. n
  // goes in as the room in sig and comes back as the length written.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return base::Fail("sign with Ed25519 key");
  }
  sig.resize(n);
  return sig;
}

base::Result<std::string> SigningKey::SignEd25519ph(std::string_view message) const {
  // A secure_vector wipes its memory when freed, so the seed does not linger.
  Botan::secure_vector<uint8_t> seed(32);
  size_t n = seed.size();
  if (EVP_PKEY_get_raw_private_key(key_.get(), seed.data(), &n) != 1 || n != 32) {
    return base::Fail("read the Ed25519 private key");
  }
  // Botan reports failure by throwing; the catch turns that into the Result callers expect.
  try {
    Botan::Ed25519_PrivateKey key(seed);
    Botan::AutoSeeded_RNG rng;
    Botan::PK_Signer signer(key, rng, "Ed25519ph");
    std::vector<uint8_t> sig = signer.sign_message(reinterpret_cast<const uint8_t*>(message.data()), message.size(), rng);
    return std::string(sig.begin(), sig.end());
  } catch (const std::exception& e) {
    return base::Fail(std::string("sign with Ed25519ph: ") + e.what());
  }
}

base::Result<std::string> SigningKey::Envelope(std::string_view payload) const {
  auto sig = Sign(payload);
  if (!sig) return base::Fail(sig.error());
  return EnvelopeOf(payload, *sig);
}

// Base64 carries the payload's exact bytes, which the signature covers, untouched by JSON
// escaping: "{}" becomes "e30=".
std::string EnvelopeOf(std::string_view payload, std::string_view signature) {
  return base::Dump(
      base::OrderedJson{{"Payload", base::Base64Encode(payload)}, {"Signature", base::Base64Encode(signature)}});
}

}  // namespace wl::releaseservice
