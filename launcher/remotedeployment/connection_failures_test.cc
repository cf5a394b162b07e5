// Dial failures told in the connection form's words, and their one log line.
#include "launcher/remotedeployment/connection_failures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/remotedeployment/host_trust.h"
#include "launcher/remotedeployment/manager.h"
#include "testing/support/field_errors.h"
#include "testing/support/temp_dir.h"

namespace wl::remotedeployment {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const Request kPassword{.address = "203.0.113.7", .port = "22", .user = "admin", .method = "password",
                        .password = "pw-7531"};
const Request kKey{.address = "203.0.113.7", .port = "22", .user = "root", .method = "key",
                   .private_key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n-----END OPENSSH PRIVATE KEY-----\n"};
const Request kIpv6{.address = "2001:db8::5", .port = "22", .user = "root", .method = "password", .password = "x"};

const std::string kChanged =
    "|Your server’s identity has changed. Launcher hasn’t sent your credentials. Review the change before connecting.";

TEST(ConnectionProblem, FirstMatchWins) {
  const base::Error refused = base::New("SSH handshake: ssh: unable to authenticate, attempted methods [none password]");
  struct Case {
    std::string name;
    base::Error err;
    Request request;
    std::string want;  // FieldMessages, or "" for none
  } cases[] = {
      {"a changed key, even beside a sign-in text",
       base::Wrap(base::WithText(HostKeyChanged(), "unable to authenticate: host key"), "SSH handshake"), kPassword,
       kChanged},
      {"an unconfirmed identity at an IPv6 address",
       base::Wrap(base::WithText(IdentityNotConfirmed(), "server identity has not been confirmed at [2001:db8::5]:22"),
                  "SSH handshake"),
       kIpv6, "|Check your server under Change sign-in to confirm its identity at [2001:db8::5]:22."},
      {"a refused key", refused, kKey, "privateKey|203.0.113.7 didn’t accept your SSH key for root. Choose a key it knows."},
      {"a refused password", refused, kPassword,
       "password|203.0.113.7 didn’t accept the password for admin. Enter it again."},
      // A server's own disconnect text says what it likes: only the
      // launcher's own refusals count.
      {"a server posing as a changed key",
       base::New("SSH handshake: disconnected: server host key no longer matches the confirmed identity"), kPassword,
       ""},
      {"a server posing as unconfirmed", base::New("server identity has not been confirmed at 203.0.113.7:22"),
       kPassword, ""},
      {"a timeout", base::New("SSH handshake: the server did not answer in time"), kPassword, ""},
      {"a cancellation", base::Canceled(), kKey, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::Error> problem = ConnectionProblem(c.err, c.request);
    if (c.want.empty()) {
      EXPECT_EQ(problem, std::nullopt) << problem->Text();
    } else {
      ASSERT_TRUE(problem);
      EXPECT_EQ(test::FieldMessages(*problem), c.want);
    }
  }
  EXPECT_FALSE(RefusedSignIn(base::Error()));
  EXPECT_TRUE(RefusedSignIn(refused));
  EXPECT_EQ(test::FieldMessages(HostKeyChangedProblem()), kChanged);
  EXPECT_EQ("|" + HostKeyChangedMessage(), kChanged);
}

TEST(ConnectionFailed, RedactsAndLogsOnlyAList) {
  wl::test::TempDir dir;
  std::vector<std::string> log;
  base::Result<std::unique_ptr<Manager>> m = Manager::New(Options{
      .trust_path = dir.Join("remote-host-trust.json"),
      .auth_path = dir.Join("state/server_auth.json"),
      .logger = [&](std::string_view line) { log.emplace_back(line); },
      .key_directory = dir.Join("ssh"),
  });
  ASSERT_TRUE(m) << m.error().Text();

  base::Error refused = (*m)->ConnectionFailed(
      "ID1", base::New("SSH handshake: unable to authenticate with pw-7531\nsecond line"), kPassword);
  EXPECT_EQ(test::FieldMessages(refused), "password|203.0.113.7 didn’t accept the password for admin. Enter it again.");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "launcher: remote deployment=\"ID1\" SSH connection to 203.0.113.7:22 as admin failed: SSH "
                    "handshake: unable to authenticate with [redacted] second line");

  log.clear();
  base::Error plain = (*m)->ConnectionFailed(
      "ID1", base::Wrap(base::Canceled(), "dial 203.0.113.7 with OPENSSH b3Blbn"), kKey);
  EXPECT_EQ(plain.Text(), "dial 203.0.113.7 with [redacted] [redacted]: context canceled");
  EXPECT_TRUE(base::Is(plain, base::Canceled()));
  EXPECT_EQ(test::FieldMessages(plain), "not a list: " + plain.Text());
  base::Error timeout =
      (*m)->ConnectionFailed("ID1", base::New("SSH handshake: the server did not answer in time"), kPassword);
  EXPECT_EQ(timeout.Text(), "SSH handshake: the server did not answer in time");
  EXPECT_THAT(log, ::testing::IsEmpty());
}

}  // namespace
}  // namespace wl::remotedeployment
