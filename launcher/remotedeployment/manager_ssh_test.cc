// The manager against the real sshd on loopback: its trusted dial, a changed
// host key refused before any credential, and root commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/remotedeployment/root_runner.h"
#include "launcher/remotedeployment/sshd_fixture.h"
#include "testing/support/temp_dir.h"

namespace wl::remotedeployment {
namespace {

using test::Sshd;
using ::testing::HasSubstr;
using ::testing::Not;

class ManagerSshTest : public ::testing::Test {
 protected:
  std::unique_ptr<Manager> Make(std::string launcher_version = "1.4.0") {
    base::Result<std::unique_ptr<Manager>> m = Manager::New(Options{
        .trust_path = dir_.Join("remote-host-trust.json"),
        .auth_path = dir_.Join("state/server_auth.json"),
        .logger = [this](std::string_view line) { log_.emplace_back(line); },
        .launcher_version = std::move(launcher_version),
        .key_directory = dir_.Join("ssh"),
    });
    EXPECT_TRUE(m) << m.error().Text();
    return m ? std::move(*m) : nullptr;
  }
  // A manager that trusts the server's usual host key and has r saved;
  // nullptr (the test failed) when it could not be made.
  std::unique_ptr<Manager> WithServer(const Request& r, std::string* id) {
    dir_.Write("remote-host-trust.json", base::OrderedJson{{Endpoint(r), Sshd::HostKey("ed").KeyLine()}}.dump());
    std::unique_ptr<Manager> m = Make();
    if (!m) return nullptr;
    base::Result<std::string> saved = m->Register("", r);
    EXPECT_TRUE(saved) << saved.error().Text();
    if (!saved) return nullptr;
    *id = *saved;
    return m;
  }

  wl::test::TempDir dir_;
  std::vector<std::string> log_;
};

TEST_F(ManagerSshTest, ChangedHostKeyIsRefusedBeforeAnyCredentialUntilTrusted) {
  Request r = Sshd::RequestFor(test::kPasswordUser);
  const std::string endpoint = "127.0.0.1:" + r.port;
  std::string id;
  std::unique_ptr<Manager> m = WithServer(r, &id);
  ASSERT_TRUE(m);

  base::Result<std::unique_ptr<Connection>> c = m->TrustedDial(base::Context::Background(), id);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->Run(base::Context::Background(), "id -un", ""), base::Result<std::string>("wtl-pass\n"));
  c->reset();

  Sshd::Control("restart ed2");
  size_t offset = Sshd::Log().size();
  c = m->TrustedDial(base::Context::Background(), id);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), HostKeyChanged())) << c.error().Text();
  std::string log = Sshd::AwaitLog(offset, "Connection closed by 127.0.0.1");
  EXPECT_THAT(log, HasSubstr("[preauth]"));
  for (const char* auth : {"authenticating user", "Failed", "Accepted", "Postponed", "password", "wtl-pass"}) {
    EXPECT_THAT(log, Not(HasSubstr(auth)));
  }
  std::optional<ChangedKey> note = m->Changed(id);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->endpoint, endpoint);
  EXPECT_EQ(note->key, Sshd::HostKey("ed2"));

  ASSERT_FALSE(m->TrustHostKey(id, Sshd::HostKey("ed2").Fingerprint()));
  c = m->TrustedDial(base::Context::Background(), id);
  ASSERT_TRUE(c) << c.error().Text();
  c->reset();
  Sshd::Control("restart ed rsa");

  // The trust survives a restart of the launcher: the old key is the
  // changed one now.
  m = Make();
  ASSERT_TRUE(m);
  c = m->TrustedDial(base::Context::Background(), id);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), HostKeyChanged())) << c.error().Text();
}

TEST_F(ManagerSshTest, RootCommandsAndTheMarkThroughTheManager) {
  Request r = Sshd::RequestFor(test::kSudoUser);
  r.sudo_password = Sshd::Password(test::kSudoUser);
  std::string id;
  std::unique_ptr<Manager> m = WithServer(r, &id);
  ASSERT_TRUE(m);
  base::Result<std::unique_ptr<Connection>> c = m->TrustedDial(base::Context::Background(), id);
  ASSERT_TRUE(c) << c.error().Text();
  Connection& conn = **c;
  const base::Context& bg = base::Context::Background();

  base::Result<RootRunner> root = RootRun(bg, conn, r.sudo_password);
  ASSERT_TRUE(root) << root.error().Text();
  ASSERT_TRUE(root->Run("rm -rf /var/lib/wintrope-launcher"));
  base::Result<std::optional<std::string>> check = m->CheckLauncher(bg, id, conn, r.sudo_password);
  ASSERT_TRUE(check) << check.error().Text();
  EXPECT_EQ(*check, std::nullopt);
  EXPECT_EQ(m->ManagedBy(id), "");

  ASSERT_TRUE(root->Run("mkdir -p /var/lib/wintrope-launcher && printf '1.5.0\\n' > /var/lib/wintrope-launcher/launcher-version"));
  check = m->CheckLauncher(bg, id, conn, r.sudo_password);
  ASSERT_TRUE(check) << check.error().Text();
  EXPECT_EQ(*check, "Launcher 1.5.0 last set up this server, which is newer than this Launcher (1.4.0). "
                    "Update Launcher to change Wintrope on it.");
  EXPECT_EQ(m->ManagedBy(id), "1.5.0");

  // A wrong sudo password cannot read the mark: the check is skipped and
  // the mark noted before stays.
  check = m->CheckLauncher(bg, id, conn, r.sudo_password + "x");
  ASSERT_TRUE(check) << check.error().Text();
  EXPECT_EQ(*check, std::nullopt);
  EXPECT_EQ(m->ManagedBy(id), "1.5.0");
  EXPECT_TRUE(root->Run("rm -rf /var/lib/wintrope-launcher"));
}

}  // namespace
}  // namespace wl::remotedeployment
