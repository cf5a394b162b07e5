/*
 * Turns the bytes of an embedded key into its 32 raw Ed25519 bytes. Input of exactly that length
 * is taken as it stands. Anything else is read as DER, after PEM armour is taken off if there is
 * any, and must hold one Ed25519 key with nothing behind it. The validity test runs the same parse
 * and keeps only whether it succeeded.
 */
#include "launcher/launcherupdates/publickey.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace wl::launcherupdates {
namespace {

constexpr size_t kRawKeySize = 32;

// The contents of the first PEM block of any type, or nothing when the bytes
// hold no PEM block.
bool FirstPemBlock(std::string_view bytes, std::string& der) {
  // Bare DER leaves here, so the PEM reader isn't run just to fail and leave an entry in OpenSSL's
  // error queue.
  if (bytes.find("-----BEGIN") == std::string_view::npos) return false;
  // The BIO reads the caller's memory in place and copies nothing.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())),
                                                &BIO_free);
  if (!bio) return false;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  if (ok == 1) der.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  // OPENSSL_free accepts null, so a failed read needs no branch of its own.
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return ok == 1;
}

}  // namespace

base::Result<std::string> ParseEd25519PublicKey(std::string_view bytes) {
  // Length alone tells the forms apart: an Ed25519 key in PKIX DER takes 44 bytes.
  if (bytes.size() == kRawKeySize) return std::string(bytes);
  std::string der;
  if (!FirstPemBlock(bytes, der)) der.assign(bytes);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // Moves p past what it read, which the trailing-bytes test below depends on.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())),
                                                          &EVP_PKEY_free);
  if (!key) return base::Fail("not a PKIX public key");
  // d2i reads one structure and stops; what follows it is no part of a key.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return base::Fail("not a PKIX public key: bytes after the key");
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return base::Fail("not an Ed25519 public key");
  std::string raw(kRawKeySize, '\0');
  // Goes in as the buffer's capacity and comes back as the count written.
  size_t n = raw.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &n) != 1 ||
      n != kRawKeySize) {
    return base::Fail("not an Ed25519 public key");
  }
  return raw;
}

bool ValidEd25519PublicKey(std::string_view bytes) { return ParseEd25519PublicKey(bytes).has_value(); }

}  // namespace wl::launcherupdates
