/*
 * Checks the launcher's SSH key functions against ssh-keygen: keys made by one are read by the
 * other, and public lines and fingerprints must agree. Reference keys come from Key, which makes a
 * named key on first request and keeps it for the whole run; the launcher's own pairs come from
 * MakeKey. Table tests put good and bad texts through DescribeSshKey, Signer and Validate and
 * compare the exact messages. Keys with altered round counts check that a costly key is refused
 * before its derivation starts.
 */
#include "launcher/remotedeployment/ssh_keys.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <sstream>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "launcher/remotedeployment/key_test_tools.h"
#include "launcher/remotedeployment/openssh_key.h"
#include "launcher/remotedeployment/request.h"
#include "testing/support/field_errors.h"
#include "testing/support/temp_dir.h"

namespace wl::remotedeployment {
namespace {

// The blanks in it mean that it opens a key only if it reaches ssh-keygen as one argument.
constexpr std::string_view kPass = "correct horse battery";

// Keys of every kind, each made by ssh-keygen the first time a test asks for
// it (RSA keys take a while).
struct KeygenKey {
  std::vector<std::string> args;  // the kind, after "-t"
  // Empty for a key without protection; it is passed either way, so that ssh-keygen has nothing to
  // ask.
  std::string passphrase;
  // An empty file name marks a key that is not made yet.
  std::string file, text;
  std::string public_line;  // what ssh-keygen -y printed
  std::string fingerprint;  // what ssh-keygen -l printed
};

// Get fills an entry in place and returns a reference into the map. The reference stays valid
// because no entry is added or removed after construction. Nothing is locked, so one thread at a
// time may ask.
class KeygenKeys {
 public:
  const KeygenKey& Get(const std::string& name) {
    KeygenKey& key = keys_.at(name);
    // The name is set before ssh-keygen runs, so a key is tried once: if making it failed, later
    // calls return the same incomplete entry without another attempt.
    if (!key.file.empty()) return key;
    key.file = dir_.Join("key" + std::to_string(++made_));
    // "-t" comes last because the kind's own arguments begin with its value: {"rsa", "-b", "2048"}
    // ends the command as "-t rsa -b 2048".
    std::vector<std::string> args = {"-q", "-C", "made by ssh-keygen", "-N", key.passphrase, "-f", key.file, "-t"};
    args.insert(args.end(), key.args.begin(), key.args.end());
    KeygenRun made = RunKeygen(args);
    EXPECT_EQ(made.exit_code, 0) << name << ": " << made.err;
    // The public file would answer ssh-keygen -l without the private key.
    ::unlink((key.file + ".pub").c_str());
    key.text = base::ReadFile(key.file).value_or("");
    // No passphrase is passed here, and on failure the field holds ssh-keygen's complaint instead
    // of a fingerprint.
    key.fingerprint = KeygenFingerprint(key.file);
    KeygenRun pub = RunKeygen({"-y", "-P", key.passphrase, "-f", key.file});
    EXPECT_EQ(pub.exit_code, 0) << name << ": " << pub.err;
    key.public_line = pub.out;
    return key;
  }

 private:
  test::TempDir dir_;
  // Only the arguments and the passphrase are set here; the empty rest tells Get to make the key.
  // "-m" asks for a PEM or PKCS #8 text in place of the OpenSSH format.
  std::map<std::string, KeygenKey> keys_{
      {"ed25519", {{"ed25519"}, ""}},
      {"ed25519 protected", {{"ed25519"}, std::string(kPass)}},
      {"rsa", {{"rsa", "-b", "2048"}, ""}},
      {"rsa pem", {{"rsa", "-b", "2048", "-m", "PEM"}, ""}},
      {"rsa pem protected", {{"rsa", "-b", "2048", "-m", "PEM"}, std::string(kPass)}},
      {"ecdsa-256 pem", {{"ecdsa", "-b", "256", "-m", "PEM"}, ""}},
      {"ecdsa-384 pkcs8", {{"ecdsa", "-b", "384", "-m", "PKCS8"}, ""}},
      {"ecdsa-521 protected", {{"ecdsa", "-b", "521"}, std::string(kPass)}},
      {"dsa pem", {{"dsa", "-m", "PEM"}, ""}},
  };
  // Numbers the files, key1 being the first, since the map's names hold blanks.
  int made_ = 0;
};

const KeygenKey& Key(const std::string& name) {
  // Built at the first call, so a run of tests that ask for none of these keys does not wait for
  // ssh-keygen.
  static KeygenKeys keys;  // its folder goes at the program's end
  return keys.Get(name);
}

TEST(SshKeysTest, GeneratedKeysOpenInSshKeygen) {
  for (std::string_view passphrase : {std::string_view(), kPass}) {
    SCOPED_TRACE("passphrase \"" + std::string(passphrase) + "\"");
    const std::string pass(passphrase);
    KeyPair pair = MakeKey(passphrase);
    EXPECT_TRUE(pair.public_key.starts_with("ssh-ed25519 "));
    EXPECT_TRUE(pair.public_key.ends_with(" wintrope-launcher")) << pair.public_key;
    EXPECT_EQ(pair.public_key.find('\n'), std::string::npos);

    test::TempDir dir;
    // ssh-keygen refuses a private key file that other users can read, hence the mode.
    const std::string file = dir.Write("id", pair.private_key, 0600);
    // ssh-keygen prints the public line with the key's own comment.
    KeygenRun opened = RunKeygen({"-y", "-P", pass, "-f", file});
    EXPECT_EQ(opened.exit_code, 0) << opened.err;
    // The launcher's line has no line break, while ssh-keygen ends its output with one.
    EXPECT_EQ(opened.out, pair.public_key + "\n");
    // Opening with the right passphrase does not show that the key is encrypted; failing with a
    // wrong one and with an empty one does.
    if (!passphrase.empty()) {
      EXPECT_NE(RunKeygen({"-y", "-P", "wrong", "-f", file}).exit_code, 0);
      EXPECT_NE(RunKeygen({"-y", "-P", "", "-f", file}).exit_code, 0);
    }

    // The public line is an authorized-key line, and the description agrees
    // with ssh-keygen's fingerprint.
    const std::string pub = dir.Write("id.pub", pair.public_key + "\n");
    // No passphrase is given, so for the protected key the description must come from the public
    // key that the container keeps unencrypted.
    auto described = DescribeSshKey(pair.private_key);
    ASSERT_TRUE(described) << described.error().Text();
    EXPECT_EQ(*described, (SshKey{"ED25519", KeygenFingerprint(pub), !passphrase.empty()}));
    EXPECT_EQ(KeygenFingerprint(file), described->fingerprint);

    auto signer = Signer(pair.private_key, passphrase);
    ASSERT_TRUE(signer) << signer.error().Text();
    // Compares wire encodings, which leave out the comment. A failed export becomes an empty
    // string and so a mismatch.
    EXPECT_EQ(PublicBlob(signer->get()).value_or(""), BlobOfLine(pair.public_key));
  }
}

TEST(SshKeysTest, EveryKeyIsNew) {
  KeyPair a = MakeKey(""), b = MakeKey("");
  EXPECT_NE(a.public_key, b.public_key);
  EXPECT_NE(a.private_key, b.private_key);
}

// The fingerprint is a hash of the public key alone, so encrypting the private half must not
// change it.
TEST(SshKeysTest, ProtectingAKeyKeepsItsFingerprint) {
  KeyPair pair = MakeKey(kPass);
  test::TempDir dir;
  const std::string file = dir.Write("id", pair.private_key, 0600);
  // ssh-keygen takes the passphrase off.
  KeygenRun changed = RunKeygen({"-q", "-p", "-P", std::string(kPass), "-N", "", "-f", file});
  // Stops here on failure, since the file would then still hold the protected key.
  ASSERT_EQ(changed.exit_code, 0) << changed.err;
  // The two descriptions take different paths: libssh imports the plain key, while the locked one
  // is described from its container's header.
  auto plain = DescribeSshKey(base::ReadFile(file).value_or(""));
  auto locked = DescribeSshKey(pair.private_key);
  ASSERT_TRUE(plain && locked);
  EXPECT_FALSE(plain->is_protected);
  EXPECT_TRUE(locked->is_protected);
  EXPECT_EQ(plain->fingerprint, locked->fingerprint);
}

TEST(SshKeysTest, DifferentPassphrasesMakeNothing) {
  // GenerateSshKey compares the passphrases before it generates anything, so the failure carries
  // no pair.
  auto pair = GenerateSshKey({.passphrase = "one", .confirm_passphrase = "two"});
  ASSERT_FALSE(pair);
  EXPECT_EQ(test::FieldMessages(pair.error()),
            "confirmPassphrase|The passphrases do not match. Enter the same passphrase again.");
}

// The algorithm is the wire type without a leading "ssh-", in upper case: "ssh-dss" gives "DSS",
// while "ecdsa-sha2-nistp256" has no such prefix and keeps its whole name. The last case needs an
// ssh-keygen and a libssh that still handle DSA.
TEST(SshKeysTest, DescribesKeysOfEveryKind) {
  struct Case {
    std::string key, algorithm;
    bool is_protected;
  };
  for (const Case& c : std::vector<Case>{
           {"ed25519", "ED25519", false},
           {"ed25519 protected", "ED25519", true},
           {"rsa", "RSA", false},
           {"rsa pem", "RSA", false},
           {"ecdsa-256 pem", "ECDSA-SHA2-NISTP256", false},
           {"ecdsa-384 pkcs8", "ECDSA-SHA2-NISTP384", false},
           {"ecdsa-521 protected", "ECDSA-SHA2-NISTP521", true},
           {"dsa pem", "DSS", false},
       }) {
    SCOPED_TRACE(c.key);
    const KeygenKey& key = Key(c.key);
    auto described = DescribeSshKey(key.text);
    ASSERT_TRUE(described) << described.error().Text();
    EXPECT_EQ(*described, (SshKey{c.algorithm, key.fingerprint, c.is_protected}));
  }
}

// A paste may carry Windows line ends and blank lines around the key.
TEST(SshKeysTest, DescribesPastedTexts) {
  // One key for each way of reading: a plain container, a protected container described from its
  // header, and a PEM block.
  for (const std::string name : {"ed25519", "ed25519 protected", "rsa pem"}) {
    SCOPED_TRACE(name);
    const KeygenKey& key = Key(name);
    std::string crlf;
    for (char c : key.text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    for (const std::string& text : {crlf, " \n\n" + key.text + "\n \t"}) {
      auto described = DescribeSshKey(text);
      ASSERT_TRUE(described) << described.error().Text();
      EXPECT_EQ(described->fingerprint, key.fingerprint);
      EXPECT_EQ(described->is_protected, !key.passphrase.empty());
    }
  }
}

TEST(SshKeysTest, TextsThatAreNoReadableKey) {
  const std::string plain = MakeKey("").private_key;
  struct Case {
    std::string name, text;
  };
  // The binary text states its length, 12, because it starts with a NUL byte; without the length
  // the string would be empty and repeat the first case.
  for (const Case& c : std::vector<Case>{
           {"empty", ""},
           {"garbage", "just some words\nover two lines\n"},
           {"binary", std::string("\0\x01\xff-----BEGIN", 12)},
           {"a public key line", MakeKey("").public_key},
           {"a key cut in half", plain.substr(0, plain.size() / 2)},
           // Valid, but far beyond any real key.
           {"too large", plain + std::string(kMaxPrivateKeyBytes, '\n')},
           // Its public key needs the passphrase.
           {"protected PEM key", Key("rsa pem protected").text},
       }) {
    SCOPED_TRACE(c.name);
    auto described = DescribeSshKey(c.text);
    ASSERT_FALSE(described);
    // The part before the bar is the field name; it is empty because the message belongs to the
    // whole form.
    EXPECT_EQ(test::FieldMessages(described.error()), "|This is not a private SSH key Launcher can read.");
  }
  // The size limit is inclusive: padded to exactly 65536 bytes the key is still read, so the "too
  // large" case above fails for its size and not for its trailing newlines.
  EXPECT_TRUE(DescribeSshKey(plain + std::string(kMaxPrivateKeyBytes - plain.size(), '\n')));
}

TEST(SshKeysTest, SignerOpensKeysWithTheirPassphraseOnly) {
  const KeyPair plain = MakeKey("");
  const KeyPair locked = MakeKey(kPass);
  const std::string pass(kPass);
  struct Case {
    std::string name, text, passphrase;
    std::string want_public;  // the opened key's public line; empty for a failure
    std::string want_error;
  };
  // The bounds apply before a passphrase is looked at, so absurd rounds without one give
  // KeyTooSlow and not PassphraseRequired. For PKCS #8 the cost is iterations times output blocks
  // times the PRF's weight, against a limit of 4,000,000 * 100 = 400,000,000. With one block,
  // 4,000,001 iterations of HMAC-SHA-256 cost 400,000,100 and are refused; 4,000,000 of
  // HMAC-SHA-512 cost 4,000,000 * 225 = 900,000,000.
  for (const Case& c : std::vector<Case>{
           {"plain key", plain.private_key, "", plain.public_key, ""},
           {"protected key with its passphrase", locked.private_key, pass, locked.public_key, ""},
           {"protected PEM key with its passphrase", Key("rsa pem protected").text, pass,
            Key("rsa pem protected").public_line, ""},
           {"ECDSA key of ssh-keygen", Key("ecdsa-521 protected").text, pass, Key("ecdsa-521 protected").public_line,
            ""},
           {"protected key without passphrase", locked.private_key, "", "",
            "the private key is protected by a passphrase"},
           {"protected key with a wrong passphrase", locked.private_key, "wrong", "",
            "the passphrase does not open the private key"},
           {"protected PEM key with a wrong passphrase", Key("rsa pem protected").text, "wrong", "",
            "the passphrase does not open the private key"},
           {"passphrase for a plain key", plain.private_key, pass, "",
            "the private key is not protected by a passphrase"},
           {"garbage", "not a key", "", "", "the text is not a private key that can be read"},
           {"too large", plain.private_key + std::string(kMaxPrivateKeyBytes, '\n'), "", "",
            "the private key text is larger than 64 KiB"},
           {"more rounds than run", WithRounds(locked.private_key, kMaxKeyRounds + 1), pass, "",
            KeyTooSlow().Text()},
           {"absurd rounds without passphrase", WithRounds(locked.private_key, 0x7fffffff), "", "",
            KeyTooSlow().Text()},
           {"PKCS #8 key of more iterations than run", Pkcs8Key(kPass, kMaxKeyIterations + 1), pass, "",
            KeyTooSlow().Text()},
           // HMAC-SHA-512 costs more than twice HMAC-SHA-256 an iteration.
           {"PKCS #8 key at the iterations bound with HMAC-SHA-512",
            Pkcs8KeyWithPrf(kPass, kMaxKeyIterations, "hmacWithSHA512"), pass, "", KeyTooSlow().Text()},
       }) {
    SCOPED_TRACE(c.name);
    auto signer = Signer(c.text, c.passphrase);
    if (c.want_error.empty()) {
      ASSERT_TRUE(signer) << signer.error().Text();
      EXPECT_EQ(PublicBlob(signer->get()).value_or(""), BlobOfLine(c.want_public));
    } else {
      ASSERT_FALSE(signer);
      EXPECT_EQ(signer.error().Text(), c.want_error);
    }
  }
  // The request checks tell a missing passphrase by the text's word, and the
  // secrets check by identity.
  auto missing = Signer(locked.private_key, "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), PassphraseRequired()));
  // The most rounds run still open (ssh-keygen's key, seconds of work).
  const std::string slowest = KeygenKeyWithRounds(kPass, kMaxKeyRounds);
  // The bound itself is allowed: 256 rounds open, and 257 were refused above.
  auto opened = Signer(slowest, pass);
  EXPECT_TRUE(opened) << opened.error().Text();
  // Shows that a key from Pkcs8Key does open at a modest count, so the refusal above comes from
  // the iterations and not from the way the key is built.
  auto pkcs8 = Signer(Pkcs8Key(kPass, 2048), pass);
  EXPECT_TRUE(pkcs8) << pkcs8.error().Text();
}

// What the SSH client is given is what the launcher's own reader read: a
// key that only a more lenient reader takes is refused before any of its
// rounds runs, and a real key still opens. With the rounds one above the
// bound, a key that slipped through would open (after its rounds) instead of
// failing.
TEST(SshKeysTest, AKeyOnlyALenientReaderTakesIsRefusedUnread) {
  const KeyPair locked = MakeKey(kPass);
  for (KeyCraft craft : {KeyCraft::kByteAfterRounds, KeyCraft::kVerticalTab, KeyCraft::kFormFeed,
                         KeyCraft::kEmptyPublicKey}) {
    SCOPED_TRACE(static_cast<int>(craft));
    const std::string crafted = CraftedKey(locked.private_key, kMaxKeyRounds + 1, craft);
    // An empty text would be refused as unreadable too, and the checks below would then pass
    // without testing the crafted key.
    ASSERT_FALSE(crafted.empty());
    for (std::string_view passphrase : {std::string_view(kPass), std::string_view()}) {
      auto signer = Signer(crafted, passphrase);
      ASSERT_FALSE(signer);
      // The kind of failure matters: KeyTooSlow or PassphraseRequired would mean that the
      // launcher's reader had accepted the altered text.
      EXPECT_TRUE(base::Is(signer.error(), KeyUnreadable())) << signer.error().Text();
    }
    EXPECT_FALSE(DescribeSshKey(crafted));
  }
  // The same changes at the launcher's own rounds: still no key it reads.
  auto opened = Signer(CraftedKey(locked.private_key, kOpenSshKdfRounds, KeyCraft::kByteAfterRounds), kPass);
  // The passphrase is right and the rounds are within the bound, so only the added byte can be the
  // reason for the refusal.
  EXPECT_FALSE(opened);
  // Blanks, carriage returns and text around the armour are read as before.
  std::string spaced = "\n  " + locked.private_key;
  for (size_t at = spaced.find('\n', 40); at != std::string::npos; at = spaced.find('\n', at + 3)) {
    spaced.replace(at, 1, " \r\n");
  }
  auto read = Signer(spaced + "trailing words\n", kPass);
  EXPECT_TRUE(read) << read.error().Text();
}

// The request checks with the launcher's own key check: what the form shows
// for each way a key may fail to open.
TEST(SshKeysTest, TheFormsVerdictOnAKey) {
  const KeyPair plain = MakeKey("");
  const KeyPair locked = MakeKey(kPass);
  const std::string pass(kPass);
  const std::string kCannotOpen = "The private key could not be opened. Check the key and its passphrase.";
  struct Case {
    std::string name, key, passphrase;
    // Written as "field|message". Unreadable keys and passphrase faults share one message, so the
    // field is what tells the user where to look.
    std::string want;  // the field-error entries; empty for a valid request
  };
  // A fault of the key is put on privateKey even when a passphrase came with it, because Signer
  // judges the text first. The crafted keys give the general message and not the one about slow
  // keys, as their header is refused before its rounds are compared. At roughly 10 ms a round,
  // 0x7fffffff rounds would take about 248 days, so a case that started deriving would hang.
  for (const Case& c : std::vector<Case>{
           {"plain key", plain.private_key, "", ""},
           {"protected key with its passphrase", locked.private_key, pass, ""},
           {"garbage", "garbage", "", "privateKey|" + kCannotOpen},
           {"too large", plain.private_key + std::string(kMaxPrivateKeyBytes, '\n'), "", "privateKey|" + kCannotOpen},
           {"protected key without passphrase", locked.private_key, "", "passphrase|" + kCannotOpen},
           {"protected key with a wrong passphrase", locked.private_key, "wrong", "passphrase|" + kCannotOpen},
           {"passphrase for a plain key", plain.private_key, pass, "passphrase|" + kCannotOpen},
           {"more rounds than run", WithRounds(locked.private_key, kMaxKeyRounds + 1), pass,
            "privateKey|" + std::string(kSlowKeyMessage)},
           {"absurd rounds without passphrase", WithRounds(locked.private_key, 0x7fffffff), "",
            "privateKey|" + std::string(kSlowKeyMessage)},
           {"too large, with a passphrase", plain.private_key + std::string(kMaxPrivateKeyBytes, '\n'), pass,
            "privateKey|" + kCannotOpen},
           {"garbage, with a passphrase", "garbage", pass, "privateKey|" + kCannotOpen},
           // Absurd rounds behind what only a lenient reader takes: refused
           // before any round runs.
           {"absurd rounds, a byte after them", CraftedKey(locked.private_key, 0x7fffffff, KeyCraft::kByteAfterRounds),
            pass, "privateKey|" + kCannotOpen},
           {"absurd rounds, a vertical tab in the base64",
            CraftedKey(locked.private_key, 0x7fffffff, KeyCraft::kVerticalTab), pass, "privateKey|" + kCannotOpen},
           {"absurd rounds, a form feed in the base64", CraftedKey(locked.private_key, 0x7fffffff, KeyCraft::kFormFeed),
            pass, "privateKey|" + kCannotOpen},
           {"absurd rounds, an empty public key", CraftedKey(locked.private_key, 0x7fffffff, KeyCraft::kEmptyPublicKey),
            pass, "privateKey|" + kCannotOpen},
       }) {
    SCOPED_TRACE(c.name);
    // The other fields are valid, so the entries compared below can only come from the key and its
    // passphrase.
    Request request{.address = "192.0.2.10", .port = "22", .user = "root", .method = "key",
                    .private_key = c.key, .passphrase = c.passphrase};
    auto valid = Validate(request, CheckPrivateKey);
    EXPECT_EQ(valid ? "" : test::FieldMessages(valid.error()), c.want);
  }
  // Neither text opens without a passphrase; only the protected key may be reported as needing
  // one.
  EXPECT_TRUE(NeedsPassphrase(CheckPrivateKey(locked.private_key, "")));
  EXPECT_FALSE(NeedsPassphrase(CheckPrivateKey("garbage", "")));
}

TEST(SshKeysTest, RecordsInTheirFieldOrder) {
  KeyRequest request;
  // Called directly to fill an existing request; the JSON name is "confirmPassphrase", unlike the
  // member's.
  from_json(base::OrderedJson::parse(R"({"passphrase":"a","confirmPassphrase":"b"})"), request);
  EXPECT_EQ(request.passphrase, "a");
  EXPECT_EQ(request.confirm_passphrase, "b");
  // Compares the dumped text and not the parsed values, so a change in the order of the fields
  // fails as well. In the second record is_protected is written as "protected".
  EXPECT_EQ(base::Dump(base::OrderedJson(KeyPair{"private", "public"})),
            R"({"privateKey":"private","publicKey":"public"})");
  EXPECT_EQ(base::Dump(base::OrderedJson(SshKey{"RSA", "SHA256:x", true})),
            R"({"algorithm":"RSA","fingerprint":"SHA256:x","protected":true})");
}

}  // namespace
}  // namespace wl::remotedeployment
