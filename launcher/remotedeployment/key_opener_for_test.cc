#include "launcher/remotedeployment/key_opener_for_test.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/files.h"
#include "base/text.h"
#include "system/process/process.h"
#include "testing/support/temp_dir.h"

namespace wl::remotedeployment::testing {

std::string GenerateKey(std::string_view passphrase) {
  test::TempDir dir;
  std::string path = dir.Join("id");
  base::Result<system::ProcessResult> r = system::RunProcess(
      base::Context::Background(),
      {.program = "ssh-keygen", .args = {"-q", "-t", "ed25519", "-C", "test", "-N", std::string(passphrase), "-f", path}});
  if (!r || r->error) {
    ADD_FAILURE() << "ssh-keygen: " << (r ? r->error.Text() + " " + r->stderr_bytes : r.error().Text());
    return "";
  }
  base::Result<std::string> key = base::ReadFile(path);
  if (!key) ADD_FAILURE() << key.error().Text();
  return key ? *key : "";
}

const std::string& PlainKey() {
  static const std::string key = GenerateKey("");
  return key;
}

const std::string& ProtectedKey() {
  static const std::string key = GenerateKey(kTestKeyPassphrase);
  return key;
}

KeyOpener SshKeygenOpener() {
  return [](std::string_view private_key, std::string_view passphrase) -> base::Error {
    test::TempDir dir;
    std::string path = dir.Write("key", private_key, 0600);
    base::Result<system::ProcessResult> r = system::RunProcess(
        base::Context::Background(),
        {.program = "ssh-keygen", .args = {"-y", "-P", std::string(passphrase), "-f", path}});
    if (!r) return r.error();
    if (r->error) return base::New(std::string(base::TrimSpace(r->stderr_bytes)));
    return {};
  };
}

}  // namespace wl::remotedeployment::testing
