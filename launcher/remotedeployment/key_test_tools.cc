#include "launcher/remotedeployment/key_test_tools.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/context.h"
#include "base/encoding.h"
#include "system/process/process.h"

namespace wl::remotedeployment {

KeygenRun RunKeygen(std::vector<std::string> args) {
  auto run = system::RunProcess(base::Context::Background(),
                                system::ProcessOptions{.program = "ssh-keygen", .args = std::move(args)});
  if (!run) {
    ADD_FAILURE() << "ssh-keygen: " << run.error().Text();
    return {};
  }
  return KeygenRun{.exit_code = run->exit_code, .out = run->stdout_bytes, .err = run->stderr_bytes};
}

std::string KeygenFingerprint(const std::string& file) {
  KeygenRun run = RunKeygen({"-l", "-E", "sha256", "-f", file});
  if (run.exit_code != 0) return "ssh-keygen: " + run.err;
  // "256 SHA256:... comment (ED25519)"
  std::istringstream words(run.out);
  std::string bits, fingerprint;
  words >> bits >> fingerprint;
  return fingerprint;
}

KeyPair MakeKey(std::string_view passphrase) {
  auto pair = GenerateSshKey({.passphrase = std::string(passphrase), .confirm_passphrase = std::string(passphrase)});
  EXPECT_TRUE(pair) << pair.error().Text();
  return pair.value_or(KeyPair{});
}

PublicKey MakeHostKey() {
  base::Result<PublicKey> key = ParseKeyLine(MakeKey().public_key);
  EXPECT_TRUE(key) << key.error().Text();
  return key.value_or(PublicKey{});
}

std::string BlobOfLine(const std::string& line) {
  std::istringstream words(line);
  std::string type, b64;
  words >> type >> b64;
  return base::Base64Decode(b64).value_or("");
}

}  // namespace wl::remotedeployment
