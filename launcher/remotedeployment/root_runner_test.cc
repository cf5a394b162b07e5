// Root commands against the real sshd on loopback and its sudo.
#include "launcher/remotedeployment/root_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "launcher/remotedeployment/sshd_fixture.h"

namespace wl::remotedeployment {
namespace {

using test::Sshd;
using ::testing::HasSubstr;
using ::testing::Not;

// A busy machine may take longer than the product's limit for a command's
// first run; that limit has tests of its own.
std::unique_ptr<SshConnection> MustDial(std::string_view user) {
  base::Result<std::unique_ptr<SshConnection>> c = DialSsh(base::Context::Background(), Sshd::RequestFor(user),
                                                           test::AcceptAny(), std::nullopt,
                                                           {.probe_limit = std::chrono::seconds(60)});
  // The function returns a value, so a fatal assertion cannot be used here; the failure is
  // recorded, null is returned and the caller has to check for it.
  if (!c) ADD_FAILURE() << "dial " << user << ": " << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

TEST(RootCommands, EachRouteRunsAsRoot) {
  // One case for each branch of Run: root goes straight to sh and its password is not used, an
  // empty password takes sudo -n, and a given one takes sudo -S with the password as input.
  struct Case {
    std::string_view user;
    std::string sudo_password;
  } cases[] = {{test::kRoot, "ignored"}, {test::kNoPasswordSudoUser, ""}, {test::kSudoUser, Sshd::Password(test::kSudoUser)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    std::unique_ptr<SshConnection> conn = MustDial(c.user);
    ASSERT_TRUE(conn);
    base::Result<RootRunner> root = RootRun(base::Context::Background(), *conn, c.sudo_password);
    ASSERT_TRUE(root) << root.error().Text();
    // Both kinds of quotes are in the command, so it comes through whole only when ShellQuote
    // escapes the single ones; the root shell then joins 'a' and "b" to ab.
    base::Result<std::string> out = root->Run("id -u; echo 'a'\"b\"");
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_EQ(*out, "0\nab\n");
  }
}

// RootRun succeeds with a wrong password, because its "id -u" runs without sudo. The refusal shows
// at the first Run, as the exit status of the command.
TEST(RootCommands, SudoRefusalsAreTheCommandsExit) {
  std::unique_ptr<SshConnection> conn = MustDial(test::kSudoUser);
  ASSERT_TRUE(conn);
  // The password with an extra letter goes through sudo -S, the empty one through sudo -n; both
  // end with status 1.
  for (std::string wrong : {Sshd::Password(test::kSudoUser) + "x", std::string()}) {
    SCOPED_TRACE(wrong.empty() ? "no password" : "wrong password");
    base::Result<RootRunner> root = RootRun(base::Context::Background(), *conn, wrong);
    ASSERT_TRUE(root) << root.error().Text();
    base::Result<std::string> out = root->Run("id -u");
    ASSERT_FALSE(out);
    // The error's type tells a command that ran and failed from a connection that broke.
    const CommandExit* exit = base::As<CommandExit>(out.error());
    ASSERT_NE(exit, nullptr) << out.error().Text();
    EXPECT_EQ(out.error().Text(), "remote command exited with status 1");
  }
  // A user who may not use sudo at all.
  std::unique_ptr<SshConnection> plain = MustDial(test::kPasswordUser);
  ASSERT_TRUE(plain);
  base::Result<RootRunner> root = RootRun(base::Context::Background(), *plain, Sshd::Password(test::kPasswordUser));
  ASSERT_TRUE(root);
  base::Result<std::string> out = root->Run("id -u");
  ASSERT_FALSE(out);
  EXPECT_NE(base::As<CommandExit>(out.error()), nullptr) << out.error().Text();
}

TEST(RootCommands, TheSudoPasswordIsInNoProcessListLogOrOutput) {
  const std::string password = Sshd::Password(test::kSudoUser);
  // Taken before the dial, so that the wait below starts at this test's part of the log.
  size_t offset = Sshd::Log().size();
  std::unique_ptr<SshConnection> conn = MustDial(test::kSudoUser);
  ASSERT_TRUE(conn);
  base::Result<RootRunner> root = RootRun(base::Context::Background(), *conn, password);
  ASSERT_TRUE(root);
  // Every command line of the sudo session (sudo, its shell and what that
  // runs) while they run; the machine's other processes are not ours to list.
  base::Result<std::string> listed = root->Run("ps -ww -o args= -s \"$(ps -o sid= -p $$ | tr -d ' ')\"");
  ASSERT_TRUE(listed) << listed.error().Text();
  // ps joins arguments with spaces, so the empty prompt after -p shows as two spaces. This match
  // also proves that the list caught the sudo command; without it, the next check would pass on an
  // empty list.
  EXPECT_THAT(*listed, HasSubstr("sudo -S -p  -- sh -c"));
  EXPECT_THAT(*listed, Not(HasSubstr(password)));
  // Closing the connection ends the session, and the log wait below needs the line that sshd
  // writes then.
  conn.reset();
  std::string log = Sshd::AwaitLog(offset, "Close session: user wtl-sudo");
  EXPECT_THAT(log, Not(HasSubstr(password)));
}

TEST(RootCommands, TheLaunchersMark) {
  std::unique_ptr<SshConnection> conn = MustDial(test::kNoPasswordSudoUser);
  ASSERT_TRUE(conn);
  base::Result<RootRunner> root = RootRun(base::Context::Background(), *conn, "");
  ASSERT_TRUE(root);
  // A mark left by an earlier run would break the check for an empty one.
  ASSERT_TRUE(root->Run("rm -rf /var/lib/wintrope-launcher"));
  EXPECT_EQ(RecordedLauncher(*root), base::Result<std::string>(""));
  // The version is written with a line break at its end, which RecordedLauncher must trim to give
  // 2.0.1.
  ASSERT_TRUE(root->Run("mkdir -p /var/lib/wintrope-launcher && printf '2.0.1\\n' > /var/lib/wintrope-launcher/launcher-version.tmp"
                        " && mv /var/lib/wintrope-launcher/launcher-version.tmp /var/lib/wintrope-launcher/launcher-version"));
  base::Result<std::string> mark = RecordedLauncher(*root);
  ASSERT_TRUE(mark) << mark.error().Text();
  EXPECT_EQ(*mark, "2.0.1");
  EXPECT_TRUE(NewerLauncher(*mark, "1.9.0"));
  // An equal version gives order 0, which is not above 0, so the same launcher may go on.
  EXPECT_FALSE(NewerLauncher(*mark, "2.0.1"));
  EXPECT_TRUE(root->Run("rm -rf /var/lib/wintrope-launcher"));
}

}  // namespace
}  // namespace wl::remotedeployment
