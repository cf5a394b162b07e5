#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "base/files.h"
#include "base/text.h"
#include "launcher/remotedeployment/diagnostics.h"
#include "launcher/remotedeployment/key_test_tools.h"
#include "launcher/remotedeployment/root_runner.h"
#include "launcher/remotedeployment/ssh_connection.h"
#include "testing/support/field_errors.h"
#include "testing/support/temp_dir.h"

namespace wl::remotedeployment {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(BoundedOutput, KeepsTheLimitAndNotesMore) {
  BoundedOutput exact;
  EXPECT_EQ(exact.Write(std::string(65000, 'a')), 65000u);
  EXPECT_EQ(exact.Write(std::string(536, 'b')), 536u);
  EXPECT_EQ(exact.buffer().size(), 65536u);
  EXPECT_FALSE(exact.exceeded());
  EXPECT_EQ(exact.Write("c"), 1u);
  EXPECT_TRUE(exact.exceeded());
  EXPECT_EQ(exact.buffer().size(), 65536u);
  EXPECT_EQ(exact.buffer().back(), 'b');
}

TEST(PublicKey, KeyLineAndFingerprintAgreeWithSshKeygen) {
  wl::test::TempDir dir;
  for (std::string type : {"ed25519", "rsa", "ecdsa"}) {
    SCOPED_TRACE(type);
    std::string path = dir.Join(type);
    ASSERT_EQ(RunKeygen({"-q", "-t", type, "-N", "", "-C", "a comment", "-f", path}).exit_code, 0);
    std::string line = base::ReadFile(path + ".pub").value_or("");
    base::Result<PublicKey> key = ParseKeyLine(line);
    ASSERT_TRUE(key) << key.error().Text();
    // The comment is no part of the key line.
    EXPECT_EQ(key->KeyLine(), line.substr(0, line.find(' ', line.find(' ') + 1)) + "\n");
    EXPECT_EQ(key->Fingerprint(), KeygenFingerprint(path + ".pub"));
  }
  for (std::string_view bad : {"", "ssh-ed25519", "ssh-ed25519 !!!", "ssh-rsa AAAAC3NzaC1lZDI1NTE5AAAAIGJ0",
                               "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIO5\n5fA== x"}) {
    EXPECT_FALSE(ParseKeyLine(bad)) << bad;
  }
}

TEST(HostKeyAlgorithms, ExpectedTypeFirstAndNoRepeat) {
  EXPECT_TRUE(HostKeyAlgorithms(std::nullopt).empty());
  std::vector<std::string> ed = HostKeyAlgorithms(PublicKey{"ssh-ed25519", "x"});
  ASSERT_FALSE(ed.empty());
  EXPECT_EQ(ed.front(), "ssh-ed25519");
  EXPECT_EQ(std::count(ed.begin(), ed.end(), "ssh-ed25519"), 1);
  EXPECT_EQ(std::count(ed.begin(), ed.end(), "ssh-rsa"), 0);
  EXPECT_EQ(ed.size(), 12u);
  std::vector<std::string> rsa = HostKeyAlgorithms(PublicKey{"ssh-rsa", "x"});
  ASSERT_GE(rsa.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(rsa.begin(), rsa.begin() + 3),
              ElementsAre("rsa-sha2-256", "rsa-sha2-512", "ssh-rsa"));
  EXPECT_EQ(rsa.size(), 13u);
  EXPECT_EQ(rsa[3], "rsa-sha2-256-cert-v01@openssh.com");
}

TEST(RedactDiagnostic, Cases) {
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk\nAAAAAAB\n-----END OPENSSH PRIVATE KEY-----\n";
  struct Case {
    std::string text;
    Request secrets;
    std::string want;
  } cases[] = {
      // The password is a part of the longer passphrase: one replacement.
      {"failed with swordfish2024 here", {.passphrase = "swordfish2024", .password = "fish"},
       "failed with [redacted] here"},
      {"a fish and a fish", {.password = "fish"}, "a [redacted] and a [redacted]"},
      // A one-letter secret never eats into its own replacement.
      {"a b a", {.sudo_password = "a"}, "[redacted] b [redacted]"},
      // Address, user and method are no secrets.
      {"root@h", {.address = "h", .user = "root", .method = "password"}, "root@h"},
      {"line one\nline two\r\tend", {}, "line one line two  end"},
      {"bell\x07 del\x7f c1\xc2\x85 bad\xff ok\xc3\xa9", {}, "bell  del  c1  bad\uFFFD ok\xc3\xa9"},
      {"key: " + key, {.private_key = key}, "key: [redacted]"},
      // Pieces of the key: its marker words and lines.
      {"parse OPENSSH at line b3BlbnNzaC1rZXk: KEY-----", {.private_key = key},
       "parse [redacted] at line [redacted]: [redacted]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactDiagnostic(c.text, c.secrets), c.want) << c.text;
  }
  std::string exact(4096, 'x');
  EXPECT_EQ(RedactDiagnostic(exact, {}), exact);
  EXPECT_EQ(RedactDiagnostic(exact + "y", {}), exact + " [truncated]");
}

// A strict stand-in: each call must be the next one expected.
class ScriptedConnection final : public Connection {
 public:
  struct Call {
    std::string command, standard_input;
    base::Result<std::string> result;
  };
  explicit ScriptedConnection(std::deque<Call> calls) : calls_(std::move(calls)) {}
  ~ScriptedConnection() override { EXPECT_TRUE(calls_.empty()) << "calls left"; }
  base::Error Close() override {
    ++closed;
    return {};
  }
  base::Result<std::string> Run(const base::Context&, std::string_view command, std::string_view in) override {
    return Next(command, in);
  }
  base::Result<std::string> RunLasting(const base::Context&, std::string_view command, std::string_view in) override {
    return Next(command, in);
  }
  int closed = 0;

 private:
  base::Result<std::string> Next(std::string_view command, std::string_view in) {
    if (calls_.empty()) {
      ADD_FAILURE() << "unexpected command " << command;
      return base::Fail("unexpected");
    }
    Call c = std::move(calls_.front());
    calls_.pop_front();
    EXPECT_EQ(command, c.command);
    EXPECT_EQ(in, c.standard_input);
    return c.result;
  }
  std::deque<Call> calls_;
};

TEST(DiagnosticConnection, LogsEachCommandButNeverItsInput) {
  ScriptedConnection inner({{"id -u", "", std::string("0\n")},
                            {"cat \"x\"", "secret input", base::Fail("remote command exited with status 1")}});
  std::vector<std::string> lines;
  DiagnosticConnection logged(inner, [&](std::string line) { lines.push_back(std::move(line)); });
  base::Result<std::string> ok = logged.Run(base::Context::Background(), "id -u", "");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "0\n");
  base::Result<std::string> failed = logged.RunLasting(base::Context::Background(), "cat \"x\"", "secret input");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "remote command exited with status 1");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(R"(probe completed: command="id -u" duration=[0-9.]+(ms|s))"));
  EXPECT_THAT(lines[1], ::testing::MatchesRegex(
                            R"(probe failed: command="cat \\"x\\"" duration=[0-9.]+(ms|s) error=remote command exited with status 1)"));
  EXPECT_THAT(lines[1], Not(HasSubstr("secret")));
  EXPECT_FALSE(logged.Close());
  EXPECT_EQ(inner.closed, 1);
}

TEST(RootRunner, CommandTextsAndInputByRoute) {
  const std::string quoted = "sh -c 'echo '\"'\"'a'\"'\"''";
  {
    // Root: the sudo password is ignored.
    ScriptedConnection root({{"id -u", "", std::string("0\n")}, {quoted, "", std::string("a\n")}});
    base::Result<RootRunner> r = RootRun(base::Context::Background(), root, "unused");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Run("echo 'a'"), base::Result<std::string>("a\n"));
  }
  {
    ScriptedConnection sudo({{"id -u", "", std::string(" 1000\n")},
                             {"sudo -S -p '' -- " + quoted, "pass word\n", std::string("a\n")}});
    base::Result<RootRunner> r = RootRun(base::Context::Background(), sudo, "pass word");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Run("echo 'a'"));
  }
  {
    ScriptedConnection nopw({{"id -u", "", std::string("1000\n")}, {"sudo -n -- " + quoted, "", std::string("a\n")}});
    base::Result<RootRunner> r = RootRun(base::Context::Background(), nopw, "");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->Run("echo 'a'"));
  }
  {
    ScriptedConnection failing({{"id -u", "", base::Fail("ssh: connection lost")}});
    base::Result<RootRunner> r = RootRun(base::Context::Background(), failing, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "ssh: connection lost");
  }
  for (std::string_view broken : {"one\ntwo", "one\r"}) {
    ScriptedConnection none({});
    base::Result<RootRunner> r = RootRun(base::Context::Background(), none, broken);
    ASSERT_FALSE(r);
    EXPECT_EQ(wl::test::FieldMessages(r.error()), "sudoPassword|The sudo password must not contain a line break.");
  }
}

TEST(RootRunner, RecordedLauncherIsTrimmedAndEmptyWhenMissing) {
  const std::string read = "sh -c 'cat /var/lib/wintrope-launcher/launcher-version 2>/dev/null || true'";
  ScriptedConnection c({{"id -u", "", std::string("0\n")},
                        {read, "", std::string("  1.4.0\n")},
                        {read, "", std::string("")},
                        {read, "", base::Fail("remote command exited with status 1")}});
  base::Result<RootRunner> r = RootRun(base::Context::Background(), c, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(RecordedLauncher(*r), base::Result<std::string>("1.4.0"));
  EXPECT_EQ(RecordedLauncher(*r), base::Result<std::string>(""));
  EXPECT_FALSE(RecordedLauncher(*r));
}

TEST(NewerLauncher, OnlyAReadableNewerVersion) {
  struct Case {
    std::string_view mark, own;
    bool newer;
  } cases[] = {{"1.3.0", "1.2.0", true}, {"1.2.0", "1.2.0", false}, {"1.1.9", "1.2.0", false},
               {"", "1.2.0", false},     {"1.3.0", "", false},       {"not a version", "1.2.0", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(NewerLauncher(c.mark, c.own), c.newer) << c.mark << " vs " << c.own;
  }
  EXPECT_EQ(wl::test::FormMessage(NewerLauncherProblem("1.3.0", "1.2.0")),
            "Launcher 1.3.0 last set up this server, which is newer than this Launcher (1.2.0). Update Launcher to "
            "change Wintrope on it.");
}

}  // namespace
}  // namespace wl::remotedeployment
