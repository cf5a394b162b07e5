#include "launcher/remotedeployment/key_test_tools.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "base/context.h"
#include "base/encoding.h"
#include "base/files.h"
#include "testing/support/temp_dir.h"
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

std::string KeygenKeyWithRounds(std::string_view passphrase, uint32_t rounds) {
  wl::test::TempDir dir;
  const std::string path = dir.Join("id");
  KeygenRun run = RunKeygen(
      {"-q", "-t", "ed25519", "-a", std::to_string(rounds), "-N", std::string(passphrase), "-C", "test", "-f", path});
  if (run.exit_code != 0) {
    ADD_FAILURE() << "ssh-keygen: " << run.err;
    return "";
  }
  base::Result<std::string> key = base::ReadFile(path);
  EXPECT_TRUE(key) << key.error().Text();
  return key.value_or("");
}

std::string Pkcs8Key(std::string_view passphrase, uint64_t iterations) {
  return Pkcs8KeyWithPrf(passphrase, iterations, "");
}

std::string Pkcs8KeyWithPrf(std::string_view passphrase, uint64_t iterations, std::string_view prf) {
  wl::test::TempDir dir;
  const std::string plain = dir.Join("plain.pem"), locked = dir.Join("locked.pem");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"genpkey", "-algorithm", "ed25519", "-out", plain},
           {"pkcs8", "-topk8", "-v2", "aes-256-cbc", "-iter", std::to_string(iterations), "-in", plain, "-out", locked,
            "-passout", "pass:" + std::string(passphrase)},
       }) {
    std::vector<std::string> full = args;
    if (full[0] == "pkcs8" && !prf.empty()) {
      full.insert(full.begin() + 4, {"-v2prf", std::string(prf)});
    }
    auto run = system::RunProcess(base::Context::Background(), system::ProcessOptions{.program = "openssl", .args = full});
    if (!run || run->exit_code != 0) {
      ADD_FAILURE() << "openssl " << args[0] << ": " << (run ? run->stderr_bytes : run.error().Text());
      return "";
    }
  }
  base::Result<std::string> key = base::ReadFile(locked);
  EXPECT_TRUE(key) << key.error().Text();
  return key.value_or("");
}

std::string WithRounds(std::string_view key, uint32_t rounds) {
  std::string body;
  std::istringstream lines{std::string(key)};
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("-----")) body += line;
  }
  std::optional<std::string> bytes = base::Base64Decode(body);
  // "openssh-key-v1\0", then the cipher, the kdf and its options (the salt,
  // then the rounds), each string after its 32-bit length.
  const auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>((*bytes)[at + i]);
    return v;
  };
  size_t at = 15;
  if (!bytes || bytes->size() < at + 16) {
    ADD_FAILURE() << "not an OpenSSH container";
    return "";
  }
  at += 4 + u32(at);  // cipher
  at += 4 + u32(at);  // kdf
  at += 4;            // the options' length
  at += 4 + u32(at);  // salt
  if (bytes->size() < at + 4) {
    ADD_FAILURE() << "no rounds in the container";
    return "";
  }
  for (size_t i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<char>(rounds >> (24 - 8 * i) & 0xff);
  const std::string encoded = base::Base64Encode(*bytes);
  std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < encoded.size(); i += 70) out += encoded.substr(i, 70) + "\n";
  return out + "-----END OPENSSH PRIVATE KEY-----\n";
}

namespace {

// The decoded container of an armoured OpenSSH key.
std::optional<std::string> ContainerOf(std::string_view key) {
  std::string body;
  std::istringstream lines{std::string(key)};
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("-----")) body += line;
  }
  return base::Base64Decode(body);
}

std::string ArmourWith(const std::string& bytes, char inside) {
  std::string encoded = base::Base64Encode(bytes);
  if (inside != 0) encoded.insert(20, 1, inside);
  std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < encoded.size(); i += 70) out += encoded.substr(i, 70) + "\n";
  return out + "-----END OPENSSH PRIVATE KEY-----\n";
}

}  // namespace

std::string CraftedKey(std::string_view key, uint32_t rounds, KeyCraft craft) {
  std::optional<std::string> bytes = ContainerOf(WithRounds(key, rounds));
  if (!bytes || bytes->size() < 64) {
    ADD_FAILURE() << "not an OpenSSH container";
    return "";
  }
  std::string& b = *bytes;
  const auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
  };
  const auto put_u32 = [&](size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i) & 0xff);
  };
  size_t at = 15;
  at += 4 + u32(at);  // cipher
  at += 4 + u32(at);  // kdf
  const size_t options = at;
  const size_t options_end = options + 4 + u32(options);
  switch (craft) {
    case KeyCraft::kByteAfterRounds:
      b.insert(options_end, 1, '\x01');
      put_u32(options, u32(options) + 1);
      return ArmourWith(b, 0);
    case KeyCraft::kVerticalTab:
      return ArmourWith(b, '\v');
    case KeyCraft::kFormFeed:
      return ArmourWith(b, '\f');
    case KeyCraft::kEmptyPublicKey: {
      const size_t public_key = options_end + 4;  // after the key count
      const uint32_t length = u32(public_key);
      b.erase(public_key + 4, length);
      put_u32(public_key, 0);
      return ArmourWith(b, 0);
    }
  }
  return "";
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
