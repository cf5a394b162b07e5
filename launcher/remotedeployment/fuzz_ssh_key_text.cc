// libFuzzer target: a pasted private key text, as the connection form sends
// it, through the container header reader, the description and the signer
// (without a passphrase: bcrypt's rounds are the text's to choose). Whatever
// they accept must agree with one another.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/remotedeployment/openssh_key.h"
#include "launcher/remotedeployment/ssh_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace rd = wl::remotedeployment;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto header = rd::ReadOpenSshKeyHeader(text);
  if (header && rd::WireKeyType(header->public_blob).empty()) std::abort();

  auto described = rd::DescribeSshKey(text);
  if (described) {
    if (described->algorithm.empty() || described->fingerprint.size() != 50 ||
        !described->fingerprint.starts_with("SHA256:")) {
      std::abort();
    }
    // A protected key is only ever described from its container's header.
    if (described->is_protected && !(header && header->Encrypted())) std::abort();
  }

  auto signer = rd::Signer(text, "");
  if (signer) {
    auto blob = rd::PublicBlob(signer->get());
    if (!blob || !described || described->is_protected || described->fingerprint != rd::Sha256Fingerprint(*blob)) {
      std::abort();
    }
  }
  return 0;
}
