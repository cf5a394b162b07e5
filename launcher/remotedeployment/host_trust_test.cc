/*
 * Checks the trust file's parsing, the changes HostTrust makes to its map and file, and the two
 * acceptance rules. The HostTrust tests work on real files in a temporary folder and compare the
 * map in memory with what ReadTrust gets back from disk. The rule tests need no file: they feed
 * trusted and setup lines straight to the functions.
 */
#include "launcher/remotedeployment/host_trust.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/json.h"
#include "launcher/remotedeployment/key_test_tools.h"
#include "testing/support/field_errors.h"
#include "testing/support/planted.h"
#include "testing/support/temp_dir.h"

namespace wl::remotedeployment {
namespace {

using ::testing::HasSubstr;

// Both lines end in a newline, as KeyLine writes them. Lines are compared as exact text, so
// without it the expectations below would not match.
const char kEd[] = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIMR7uoPIY2kH2hvsGiyEEUOMzIircF1PopcO9vwMm42r\n";
const char kEd2[] = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFqdUeZbRGumQNDW1DSn6+miJV1mwYvPJ1e5fnNYvMHU\n";

PublicKey Key(std::string_view line) {
  base::Result<PublicKey> k = ParseKeyLine(line);
  EXPECT_TRUE(k) << k.error().Text();
  // EXPECT_TRUE records a failure but does not stop, so a bad line still needs a value to return.
  return k ? *k : PublicKey{};
}

TEST(ReadTrust, FileForms) {
  wl::test::TempDir dir;
  EXPECT_EQ(ReadTrust(dir.Join("missing.json")), base::Result<TrustMap>(TrustMap{}));
  // The first five are refused for their form: no object at the top, a value that is not a string,
  // or no JSON at all. The last has the right form but holds a key that does not parse.
  struct Case {
    std::string content, error;
  } cases[] = {
      {"[]", "remote host trust file is invalid"},
      {"null", "remote host trust file is invalid"},
      {"{\"a:22\": 5}", "remote host trust file is invalid"},
      {"{\"a:22\": [\"x\"]}", "remote host trust file is invalid"},
      {"{not json", "remote host trust file is invalid"},
      {"{\"a:22\": \"ssh-ed25519 AAAA\"}", "remote host trust contains an invalid public key"},
  };
  for (const Case& c : cases) {
    base::Result<TrustMap> r = ReadTrust(dir.Write("t.json", c.content));
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error().Text(), c.error) << c.content;
  }
  // A folder exists, so it must give a read error and not the empty map of a missing file.
  base::Result<TrustMap> folder = ReadTrust(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error().Text(), HasSubstr("read remote host trust: "));
  // A FIFO in its place holds no start.
  const std::string fifo = dir.Join("fifo.json");
  wl::test::Planted planted(wl::test::Plant::kFifo, fifo, "");
  // Starts as a success, so the failure asserted below can only come from ReadTrust.
  base::Result<TrustMap> read = TrustMap{};
  // Opening a FIFO for reading normally blocks until a writer appears, which would hang a start.
  EXPECT_TRUE(wl::test::ReturnsWithoutWaiting([&] { read = ReadTrust(fifo); }, fifo));
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().Text(), HasSubstr("not a regular file (a FIFO)"));
}

TEST(HostTrust, WritesReadBackTheSameAndRefusesAChangedKey) {
  wl::test::TempDir dir;
  const std::string path = dir.Join("wintrope-launcher/remote-host-trust.json");
  HostTrust trust(path, {});
  // A base::Error is true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(trust.Remember("b.example:22", Key(kEd)));
  ASSERT_FALSE(trust.Remember("[2001:db8::5]:22", Key(kEd2)));
  // sizeof counts the closing NUL, so taking off 2 drops it and the newline, which the file holds
  // as the escape \n. The IPv6 endpoint was added second but comes first, since "[" sorts before
  // "b".
  EXPECT_EQ(base::ReadFile(path).value_or(""),
            std::string("{\"[2001:db8::5]:22\":\"") + std::string(kEd2, sizeof kEd2 - 2) + "\\n\",\"b.example:22\":\"" +
                std::string(kEd, sizeof kEd - 2) + "\\n\"}");
  base::Result<TrustMap> read = ReadTrust(path);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, trust.Snapshot());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same key again rewrites the file.
  ino_t before = st.st_ino;
  ASSERT_FALSE(trust.Remember("b.example:22", Key(kEd)));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The atomic write puts a new file in place of the old one, so a changed inode number proves a
  // rewrite that equal content would hide.
  EXPECT_NE(st.st_ino, before);

  base::Error changed = trust.Remember("b.example:22", Key(kEd2));
  EXPECT_EQ(wl::test::FormMessage(changed),
            "This server's SSH host key has changed. Verify the server's identity before reconnecting.");
  // The refusal must leave the earlier key in place.
  EXPECT_EQ(trust.Line("b.example:22"), std::optional<std::string>(kEd));

  // Trust stands for the user's own confirmation, so it replaces the key that Remember just
  // refused to change.
  ASSERT_FALSE(trust.Trust("b.example:22", Key(kEd2)));
  EXPECT_EQ(trust.Line("b.example:22"), std::optional<std::string>(kEd2));
  ASSERT_FALSE(trust.Forget("b.example:22"));
  EXPECT_EQ(trust.Line("b.example:22"), std::nullopt);
  read = ReadTrust(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (TrustMap{{"[2001:db8::5]:22", kEd2}}));
  // No staged file is left beside it.
  EXPECT_EQ(wl::test::FolderNames(dir.Join("wintrope-launcher")), std::vector<std::string>{"remote-host-trust.json"});
}

TEST(ReadTrust, LinesAreReadThroughTheCanonicalEndpoint) {
  wl::test::TempDir dir;
  base::Result<TrustMap> read = ReadTrust(dir.Write(
      "t.json", base::OrderedJson{{"LOCALHOST:022", kEd},
                                  {"[::ffff:127.0.0.1]:22", kEd},
                                  {"127.0.0.1:22", kEd2},
                                  {"127.1:22", kEd},
                                  {"[2001:DB8::5]:2222", kEd2}}
                    .dump()));
  ASSERT_TRUE(read) << read.error().Text();
  // Two spellings of 127.0.0.1:22 that disagree leave it to be asked again.
  EXPECT_EQ(*read, (TrustMap{{"localhost:22", kEd}, {"[2001:db8::5]:2222", kEd2}}));
}

TEST(HostTrust, ATrustedKeyDropsEveryLineOfTheKeysItReplaced) {
  wl::test::TempDir dir;
  const std::string path = dir.Join("remote-host-trust.json");
  const std::string kOther = MakeHostKey().KeyLine();
  HostTrust trust(path, {{"127.0.0.1:23617", kEd}, {"127.0.0.1:23618", kEd}, {"localhost:22", kEd},
                         {"b.example:22", kOther}});
  // kEd is replaced on port 23617, so its lines for port 23618 and localhost go too. b.example
  // holds another key and stays.
  ASSERT_FALSE(trust.Trust("127.0.0.1:23617", Key(kEd2), {kEd}));
  const TrustMap want{{"127.0.0.1:23617", kEd2}, {"b.example:22", kOther}};
  EXPECT_EQ(trust.Snapshot(), want);
  EXPECT_EQ(ReadTrust(path), base::Result<TrustMap>(want));
}

TEST(HostTrust, FailedWriteLeavesTheMapAsItWas) {
  wl::test::TempDir dir;
  // The file's place is a folder with something in it: the rename fails, also for root.
  dir.Write("trust.json/x", "");
  HostTrust trust(dir.Join("trust.json"), {});
  // Here the error is expected; the next line checks that the key did not reach the map without
  // reaching the file.
  EXPECT_TRUE(trust.Remember("a:22", Key(kEd)));
  EXPECT_EQ(trust.Line("a:22"), std::nullopt);
}

TEST(TrustRules, Table) {
  PublicKey ed = Key(kEd);
  // Each row presents kEd. The second shows that a matching trusted line outweighs a different
  // setup key, the third that a matching setup key does not rescue a server whose trusted line
  // differs.
  struct Case {
    std::optional<std::string> trusted;
    std::string setup;
    Confirmation confirmation;
    const base::Error* dial_error;
    bool remember;
  } cases[] = {
      {kEd, "", Confirmation::kAccepted, nullptr, false},
      {kEd, kEd2, Confirmation::kAccepted, nullptr, false},
      {kEd2, kEd, Confirmation::kChanged, &HostKeyChanged(), false},
      {std::nullopt, kEd, Confirmation::kAcceptedRemember, nullptr, true},
      {std::nullopt, kEd2, Confirmation::kUnconfirmed, &IdentityNotConfirmed(), false},
      {std::nullopt, "", Confirmation::kUnconfirmed, &IdentityNotConfirmed(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConfirmationRule(c.trusted, c.setup, ed), c.confirmation);
    // Starts as true, so rows that expect false prove that the rule clears it.
    bool remember = true;
    base::Error err = TrustedDialRule(c.trusted, c.setup, "h:22", ed, &remember);
    EXPECT_EQ(remember, c.remember);
    if (c.dial_error == nullptr) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_TRUE(base::Is(err, *c.dial_error)) << err.Text();
    }
  }
  bool remember = false;
  // The endpoint's own brackets are kept and the port follows as given.
  EXPECT_EQ(TrustedDialRule(std::nullopt, "", "[2001:db8::5]:22", ed, &remember).Text(),
            "server identity has not been confirmed at [2001:db8::5]:22");
}

}  // namespace
}  // namespace wl::remotedeployment
