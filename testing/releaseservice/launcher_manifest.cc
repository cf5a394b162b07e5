/*
 * Builds a signed update manifest for a program given as bytes. LauncherManifest hashes the
 * program, signs it, puts version, channel and digest into a payload that the key wraps in a
 * signed envelope, and nests that envelope in the outer document. The digest is computed once and
 * written in both places, so the two agree.
 */
#include "testing/releaseservice/launcher_manifest.h"

#include <openssl/evp.h>

#include "base/encoding.h"

namespace wl::releaseservice {

// Returns raw bytes, 32 or 64, not text. Any name other than "sha512" gives SHA-256.
std::string DigestOf(std::string_view algo, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, algo == "sha512" ? EVP_sha512() : EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), n);
}

base::Result<base::OrderedJson> LauncherManifest(const SigningKey& key, const LauncherRelease& r,
                                                 std::string_view program) {
  const bool ph = r.signature_algo == "ed25519ph";
  const std::string algo = ph ? "sha512" : "sha256";
  const std::string digest = DigestOf(algo, program);
  // Plain Ed25519 signs the 32-byte digest as its message. Ed25519ph does its own hashing, so it
  // is given the whole program; passing the digest would hash twice.
  auto signature = ph ? key.SignEd25519ph(program) : key.Sign(digest);
  if (!signature) return base::Fail(signature.error());
  base::OrderedJson payload = {
      {"schemaVersion", 1},
      {"Product", "wintrope-launcher"},
      {"Version", r.version},
      {"Channel", r.channel},
      {"Artifacts",
       {{{"Platform", r.platform}, {"Arch", r.arch}, {"DigestAlgo", algo}, {"Digest", base::Base64Encode(digest)}}}}};
  // The envelope is made over these exact dumped bytes, so the payload must be complete before
  // this call.
  auto envelope = key.Envelope(base::Dump(payload));
  if (!envelope) return base::Fail(envelope.error());
  base::OrderedJson artifact = {{"url", r.url},
                                {"platform", r.platform},
                                {"arch", r.arch},
                                {"size", static_cast<int64_t>(program.size())},
                                {"digestAlgo", algo},
                                {"digest", base::Base64Encode(digest)},
                                {"signatureAlgo", r.signature_algo},
                                {"signature", base::Base64Encode(*signature)}};
  // Version and channel here repeat the signed payload but lie outside its envelope, so changing
  // them afterwards leaves the envelope as it was. The envelope is text and is parsed to nest as
  // an object, not as a string.
  return base::OrderedJson{{"schemaVersion", 1},
                           {"version", r.version},
                           {"channel", r.channel},
                           {"name", "Wintrope Launcher " + r.version},
                           {"notes", r.notes},
                           {"artifacts", {artifact}},
                           {"metadata", {{"wintropeRelease", base::OrderedJson::parse(*envelope)}}}};
}

}  // namespace wl::releaseservice
