// The publisher's tool of the demo stack and the tests: an Ed25519 key pair
// and signed manifest envelopes. Test-only.
//
//   release_sign keygen KEY.pem        writes a new private key (0600) and
//                                      prints its public key in base64
//   release_sign pubkey KEY.pem        prints the public key in base64
//   release_sign sign KEY.pem PAYLOAD [OUT]
//                                      signs PAYLOAD's exact bytes and writes
//                                      the envelope to OUT (default: stdout)
//   release_sign launcher KEY.pem PROGRAM VERSION URL OUT [ed25519|ed25519ph]
//                                      writes the stable launcher update
//                                      manifest of PROGRAM (served at URL) to
//                                      OUT, signed as ed25519ph by default
#include <cstdio>
#include <string>
#include <string_view>

#include "base/files.h"
#include "testing/releaseservice/launcher_manifest.h"
#include "testing/releaseservice/signer.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: release_sign keygen KEY.pem\n"
               "       release_sign pubkey KEY.pem\n"
               "       release_sign sign KEY.pem PAYLOAD [OUT]\n"
               "       release_sign launcher KEY.pem PROGRAM VERSION URL OUT [ed25519|ed25519ph]\n");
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
  if (command == "launcher" && (argc == 7 || argc == 8)) {
    auto key = Load(key_path);
    if (!key) return Report(key.error());
    auto program = wl::base::ReadFile(argv[3], size_t{1} << 30);
    if (!program) return Report(program.error());
    wl::releaseservice::LauncherRelease r{.version = argv[4], .url = argv[5]};
#if defined(__aarch64__)
    r.arch = "arm64";
#endif
    r.signature_algo = argc == 8 ? argv[7] : "ed25519ph";
    if (r.signature_algo != "ed25519" && r.signature_algo != "ed25519ph") return Usage();
    r.notes = "The demo's next launcher, " + r.version + ".";
    auto manifest = wl::releaseservice::LauncherManifest(*key, r, *program);
    if (!manifest) return Report(manifest.error());
    if (wl::base::Error e = wl::base::WriteFileAtomic(argv[6], wl::base::Dump(*manifest) + "\n")) return Report(e);
    return 0;
  }
  return Usage();
}
