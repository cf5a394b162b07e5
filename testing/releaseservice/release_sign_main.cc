// The publisher's tool of the demo stack and the tests: an Ed25519 key pair
// and signed manifest envelopes. Test-only.
//
//   release_sign keygen KEY.pem        writes a new private key (0600) and
//                                      prints its public key in base64
//   release_sign pubkey KEY.pem        prints the public key in base64
//   release_sign sign KEY.pem PAYLOAD [OUT]
//                                      signs PAYLOAD's exact bytes and writes
//                                      the envelope to OUT (default: stdout)
#include <cstdio>
#include <string>
#include <string_view>

#include "base/files.h"
#include "testing/releaseservice/signer.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: release_sign keygen KEY.pem\n"
               "       release_sign pubkey KEY.pem\n"
               "       release_sign sign KEY.pem PAYLOAD [OUT]\n");
  return 2;
}

int Report(const wl::base::Error& e) {
  std::fprintf(stderr, "release_sign: %s\n", e.Text().c_str());
  return 1;
}

wl::base::Result<wl::releaseservice::SigningKey> Load(const std::string& path) {
  auto pem = wl::base::ReadFile(path, 1 << 16);
  if (!pem) return wl::base::Fail(pem.error());
  return wl::releaseservice::SigningKey::FromPem(*pem);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string_view command = argv[1];
  std::string key_path = argv[2];
  if (command == "keygen" && argc == 3) {
    auto key = wl::releaseservice::SigningKey::Generate();
    if (!key) return Report(key.error());
    auto pem = key->Pem();
    if (!pem) return Report(pem.error());
    if (wl::base::Error e = wl::base::WriteFileAtomic(key_path, *pem)) return Report(e);
    std::printf("%s\n", key->PublicKeyBase64().c_str());
    return 0;
  }
  if (command == "pubkey" && argc == 3) {
    auto key = Load(key_path);
    if (!key) return Report(key.error());
    std::printf("%s\n", key->PublicKeyBase64().c_str());
    return 0;
  }
  if (command == "sign" && (argc == 4 || argc == 5)) {
    auto key = Load(key_path);
    if (!key) return Report(key.error());
    auto payload = wl::base::ReadFile(argv[3], 1 << 20);
    if (!payload) return Report(payload.error());
    auto envelope = key->Envelope(*payload);
    if (!envelope) return Report(envelope.error());
    if (argc == 5) {
      if (wl::base::Error e = wl::base::WriteFileAtomic(argv[4], *envelope + "\n")) return Report(e);
    } else {
      std::printf("%s\n", envelope->c_str());
    }
    return 0;
  }
  return Usage();
}
