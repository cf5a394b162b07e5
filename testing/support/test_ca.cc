/*
 * Builds a throwaway CA and two server certificates in memory with OpenSSL, then writes them out
 * as PEM files. Create drives it: MakeCert signs the CA with its own key, MakeLeaf uses that CA to
 * sign each leaf, and Pem turns the objects into text. Each step returns a base::Result, so the
 * first failure ends Create with OpenSSL's reason attached. The CA's private key is never written
 * and is freed when Create returns, so no further certificates can be signed afterwards.
 */
#include "testing/support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <initializer_list>
#include <utility>

#include "base/files.h"

namespace wl::test {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Takes the oldest entry in this thread's OpenSSL error queue, then clears the rest so that a
// later failure can't report a stale cause. With an empty queue the text stays "unknown error".
base::Error OpensslError(const std::string& what) {
  char buf[256] = "unknown error";
  if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return base::New(what + ": " + buf);
}

// Signs a certificate for subject_key; issuer and issuer_key are null for the
// self-signed CA.
base::Result<Cert> MakeCert(const char* common_name, EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* issuer_key,
                            std::initializer_list<std::pair<int, const char*>> extensions) {
  Cert cert(X509_new());
  if (!cert) return base::Fail(OpensslError("new certificate"));
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;  // a positive serial number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_set_version(cert.get(), X509_VERSION_3);
  // Valid from an hour ago, which tolerates a slightly slow clock, until seven days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Wintrope tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A null issuer makes the subject its own issuer, as a self-signed certificate requires.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), subject_key);

  X509V3_CTX ctx;
  // The context supplies what the extension values refer to: "hash" digests the subject's public
  // key, so the key must be set before this, and "keyid:always" copies the issuer's subject key
  // identifier, so the CA must carry one.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return base::Fail(OpensslError(std::string("certificate extension ") + OBJ_nid2sn(nid)));
    // X509_add_ext appends a copy, so ext is still ours to free.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's length, or 0 on failure.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : subject_key, EVP_sha256()) == 0) {
    return base::Fail(OpensslError("sign certificate"));
  }
  return cert;
}

// Runs write on an in-memory BIO and returns what it wrote; write must return 1 for success, as
// the PEM_write_bio functions do. The bytes belong to the BIO, so they are copied into the string
// before it is freed.
template <class WriteFn>
base::Result<std::string> Pem(WriteFn write) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return base::Fail(OpensslError("write PEM"));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// A server certificate and its key, both PEM.
struct LeafPem {
  std::string cert, key;
};

// Makes a fresh P-256 key and a certificate for it signed by ca_key. ca and ca_key are only
// borrowed, and ca_key must be the key that belongs to ca.
base::Result<LeafPem> MakeLeaf(const char* common_name, const std::string& subject_alt_name, X509* ca,
                               EVP_PKEY* ca_key) {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail(OpensslError("generate key"));
  auto leaf = MakeCert(common_name, key.get(), ca, ca_key,
                       {{NID_basic_constraints, "critical,CA:FALSE"},
                        {NID_key_usage, "critical,digitalSignature"},
                        {NID_ext_key_usage, "serverAuth"},
                        {NID_subject_alt_name, subject_alt_name.c_str()},
                        {NID_subject_key_identifier, "hash"},
                        {NID_authority_key_identifier, "keyid:always"}});
  if (!leaf) return base::Fail(leaf.error());
  auto cert_pem = Pem([&](BIO* b) { return PEM_write_bio_X509(b, leaf->get()); });
  // The null cipher leaves the key unencrypted, so a server can load it without a passphrase.
  auto key_pem =
      Pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  if (!cert_pem) return base::Fail(cert_pem.error());
  if (!key_pem) return base::Fail(key_pem.error());
  return LeafPem{std::move(*cert_pem), std::move(*key_pem)};
}

}  // namespace

base::Result<std::unique_ptr<TestCa>> TestCa::Create() {
  Key ca_key(EVP_EC_gen("P-256"));
  if (!ca_key) return base::Fail(OpensslError("generate key"));
  auto ca = MakeCert("Wintrope test CA", ca_key.get(), nullptr, nullptr,
                     {{NID_basic_constraints, "critical,CA:TRUE"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                      {NID_subject_key_identifier, "hash"}});
  if (!ca) return base::Fail(ca.error());
  auto leaf = MakeLeaf("localhost", "DNS:localhost,IP:127.0.0.1", ca->get(), ca_key.get());
  if (!leaf) return base::Fail(leaf.error());
  auto other = MakeLeaf(kOtherName, std::string("DNS:") + kOtherName, ca->get(), ca_key.get());
  if (!other) return base::Fail(other.error());

  auto ca_pem = Pem([&](BIO* b) { return PEM_write_bio_X509(b, ca->get()); });
  if (!ca_pem) return base::Fail(ca_pem.error());

  // Created only once all the PEM text is ready, so an earlier failure never makes a folder. The
  // constructor is private, which rules out std::make_unique.
  std::unique_ptr<TestCa> out(new TestCa());
  out->ca_file_ = out->dir_.Join("ca.pem");
  out->cert_file_ = out->dir_.Join("server.pem");
  out->key_file_ = out->dir_.Join("server-key.pem");
  out->other_name_cert_file_ = out->dir_.Join("other-name.pem");
  out->other_name_key_file_ = out->dir_.Join("other-name-key.pem");
  // The pairs hold pointers, so the path members must be assigned before this loop reads them. If
  // a write fails, out is destroyed on return, and its folder goes with it.
  for (const auto& [path, bytes] :
       {std::pair{&out->ca_file_, &*ca_pem}, std::pair{&out->cert_file_, &leaf->cert},
        std::pair{&out->key_file_, &leaf->key}, std::pair{&out->other_name_cert_file_, &other->cert},
        std::pair{&out->other_name_key_file_, &other->key}}) {
    if (base::Error e = base::WriteFileAtomic(*path, *bytes)) return base::Fail(e);
  }
  return out;
}

}  // namespace wl::test
