/*
 * Checks what ReadOpenSshKeyHeader accepts and refuses, with keys from MakeKey and one written by
 * ssh-keygen through RunKeygen. The helpers take a key text apart (Lines, Body), damage the bytes
 * (ShortenLastString) and wrap them again (Armour), so that a test can give the parser sound
 * armour around a broken inside. The tests share no state: each makes its own keys.
 */
#include "launcher/remotedeployment/openssh_key.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "launcher/remotedeployment/key_test_tools.h"
#include "launcher/remotedeployment/ssh_keys.h"
#include "testing/support/temp_dir.h"

namespace wl::remotedeployment {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The bytes inside the armour.
std::string Body(const std::string& text) {
  std::string b64;
  for (const std::string& line : Lines(text)) {
    if (!line.starts_with("-----")) b64 += line;
  }
  // Base64 that does not decode gives an empty body instead of a failure at this point.
  return base::Base64Decode(b64).value_or("");
}

std::string Armour(std::string_view body) {
  return std::string(kOpenSshBegin) + "\n" + base::Base64Encode(body) + "\n" + std::string(kOpenSshEnd) + "\n";
}

// body with its last wire string (the private part) shortened by n bytes,
// its length field kept consistent.
std::string ShortenLastString(const std::string& body, size_t n) {
  // Tries each offset as a 4-byte big-endian length and takes the first that reaches exactly to
  // the end, so the fields in front need no parsing. In a 100-byte body a length of 36 at offset
  // 60 fits, since 100 - 60 - 4 = 36; with n = 2 the string is written again with 34 bytes. n must
  // not exceed the length, because the subtraction is unsigned.
  for (size_t at = 0; at + 4 <= body.size(); ++at) {
    uint32_t len = 0;
    for (size_t i = 0; i < 4; ++i) len = (len << 8) | static_cast<uint8_t>(body[at + i]);
    if (len == body.size() - at - 4) {
      std::string out = body.substr(0, at);
      PutWireString(out, std::string_view(body).substr(at + 4, len - n));
      return out;
    }
  }
  ADD_FAILURE() << "no final string";
  return body;
}

TEST(OpenSshKeyTest, ContainerOfAGeneratedKey) {
  struct Case {
    std::string passphrase;
    std::string cipher, kdf;
    uint32_t rounds;
    size_t salt_bytes;
  };
  // An empty passphrase must give the unprotected form, with no cipher, no rounds and no salt.
  for (const Case& c : std::vector<Case>{{"", "none", "none", 0, 0}, {"s3cret pass", "aes256-ctr", "bcrypt", 16, 16}}) {
    SCOPED_TRACE("passphrase \"" + c.passphrase + "\"");
    KeyPair pair = MakeKey(c.passphrase);

    auto header = ReadOpenSshKeyHeader(pair.private_key);
    ASSERT_TRUE(header) << header.error().Text();
    EXPECT_EQ(header->cipher, c.cipher);
    EXPECT_EQ(header->kdf, c.kdf);
    EXPECT_EQ(header->rounds, c.rounds);
    EXPECT_EQ(header->salt.size(), c.salt_bytes);
    EXPECT_EQ(header->Encrypted(), !c.passphrase.empty());
    EXPECT_EQ(header->public_blob, BlobOfLine(pair.public_key));

    // The armour as ssh-keygen writes it: 70 columns, a final newline.
    ASSERT_TRUE(pair.private_key.ends_with("\n"));
    std::vector<std::string> lines = Lines(pair.private_key);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), kOpenSshBegin);
    EXPECT_EQ(lines.back(), kOpenSshEnd);
    for (size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 70u) << "line " << i;
    EXPECT_LE(lines[lines.size() - 2].size(), 70u);
  }
}

TEST(OpenSshKeyTest, EveryProtectedKeyGetsItsOwnSalt) {
  auto a = ReadOpenSshKeyHeader(MakeKey("same").private_key);
  auto b = ReadOpenSshKeyHeader(MakeKey("same").private_key);
  ASSERT_TRUE(a && b);
  // Both keys have the same passphrase, so a fixed salt or one derived from the passphrase would
  // be equal here.
  EXPECT_NE(a->salt, b->salt);
}

TEST(OpenSshKeyTest, HeaderOfAKeyWrittenBySshKeygen) {
  test::TempDir dir;
  const std::string file = dir.Join("id");
  // No cipher or round count is passed, so the constants below are held against ssh-keygen's own
  // defaults.
  ASSERT_EQ(RunKeygen({"-q", "-t", "ed25519", "-N", "pass phrase", "-C", "someone", "-f", file}).exit_code, 0);
  auto text = base::ReadFile(file);
  ASSERT_TRUE(text);
  auto header = ReadOpenSshKeyHeader(*text);
  ASSERT_TRUE(header) << header.error().Text();
  EXPECT_EQ(header->cipher, kOpenSshCipher);
  EXPECT_EQ(header->kdf, kOpenSshKdf);
  EXPECT_EQ(header->rounds, kOpenSshKdfRounds);
  EXPECT_EQ(header->salt.size(), kOpenSshSaltBytes);
  EXPECT_EQ(WireKeyType(header->public_blob), "ssh-ed25519");
}

TEST(OpenSshKeyTest, TextsThatAreNoContainer) {
  const std::string plain = Body(MakeKey("").private_key);
  const std::string locked = Body(MakeKey("pw").private_key);
  // Long enough to hold the header and the public key whole.
  ASSERT_GT(locked.size() / 2, 130u);
  struct Case {
    std::string name, text;
  };
  for (const Case& c : std::vector<Case>{
           {"empty", ""},
           {"garbage", "this is not a key\n"},
           {"no end line", plain.substr(0, plain.find(kOpenSshEnd))},
           {"wrong magic", std::string(kOpenSshBegin) + "\n" + base::Base64Encode("openssh-key-v2") + "\n" +
                               std::string(kOpenSshEnd) + "\n"},
           {"not base64", std::string(kOpenSshBegin) + "\n!!!!\n" + std::string(kOpenSshEnd) + "\n"},
           {"unprotected key cut short", Armour(plain.substr(0, plain.size() - 16))},
           {"protected key cut after its public key", Armour(locked.substr(0, locked.size() / 2))},
           {"private part not in whole blocks", Armour(ShortenLastString(plain, 2))},
       }) {
    // The cut bodies keep valid armour and base64, so only the lengths inside can give them away.
    // Dropping 16 bytes leaves a private part shorter than its length field claims, while
    // ShortenLastString keeps the two in step and breaks only the block size.
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ReadOpenSshKeyHeader(c.text));
  }
}

}  // namespace
}  // namespace wl::remotedeployment
