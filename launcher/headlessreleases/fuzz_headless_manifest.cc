// libFuzzer target: the manifest verifier on hostile bodies.
//
// The first byte picks the mode. Even: the input is the whole body, checked
// against a key whose private half the input cannot know, so nothing may ever
// be accepted. Odd: the input is a payload that this target signs, which
// takes the fuzzer past the signature into the payload's decoding; whatever
// is accepted must then be a well-formed release of the requested channel
// and architecture.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/json.h"
#include "base/version.h"
#include "launcher/headlessreleases/manifest.h"

namespace {

constexpr std::string_view kRepository = "127.0.0.1:5000/wintrope/headless";

struct Key {
  EVP_PKEY* pkey = nullptr;
  std::string public_key;
};

const Key& FixedKey() {
  static const Key key = [] {
    // A fixed seed keeps runs reproducible from a saved crash input.
    unsigned char seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
    Key k;
    k.pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    if (!k.pkey) std::abort();
    k.public_key.resize(32);
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(k.pkey, reinterpret_cast<unsigned char*>(k.public_key.data()), &n);
    return k;
  }();
  return key;
}

std::string Sign(std::string_view message) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t n = sig.size();
  if (!md || EVP_DigestSignInit(md, nullptr, nullptr, nullptr, FixedKey().pkey) != 1 ||
      EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    std::abort();
  }
  EVP_MD_CTX_free(md);
  return sig;
}

bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view channels[] = {"stable", "alpha", "beta"};
  const std::string_view arches[] = {"amd64", "arm64"};
  std::string_view channel = channels[(data[0] >> 1) % 3];
  std::string_view arch = arches[(data[0] >> 3) & 1];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  if ((data[0] & 1) == 0) {
    auto r = wl::headlessreleases::VerifyManifest(input, channel, arch, kRepository, FixedKey().public_key);
    if (r) std::abort();  // accepted without a signature of the key's owner
    return 0;
  }

  std::string body = wl::base::Dump(wl::base::OrderedJson{{"Payload", wl::base::Base64Encode(input)},
                                                  {"Signature", wl::base::Base64Encode(Sign(input))}});
  auto r = wl::headlessreleases::VerifyManifest(body, channel, arch, kRepository, FixedKey().public_key);
  if (!r) return 0;
  auto v = wl::base::ParseVersion(r->version);
  const std::string prefix = std::string(kRepository) + "@sha256:";
  if (!v || v->Channel() != channel || r->architecture != arch ||
      r->reference.size() != prefix.size() + 64 || r->reference.compare(0, prefix.size(), prefix) != 0 ||
      !IsLowerHex(std::string_view(r->reference).substr(prefix.size()))) {
    std::abort();
  }
  // The same payload signed by anyone else is refused.
  std::string forged = wl::base::Dump(wl::base::OrderedJson{{"Payload", wl::base::Base64Encode(input)},
                                                    {"Signature", wl::base::Base64Encode(std::string(64, '\0'))}});
  if (wl::headlessreleases::VerifyManifest(forged, channel, arch, kRepository, FixedKey().public_key)) std::abort();
  return 0;
}
