// The manager against the real sshd on loopback: its trusted dial, a changed
// host key refused before any credential, and root commands.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fd.h"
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

// The loopback sshd at another port: each connection to this one is passed
// on to it, one connection at a time.
class Relay {
 public:
  Relay() {
    listener_.Serve([](base::Fd client) { Pipe(client.Get()); });
  }
  std::string port() const { return listener_.port(); }

 private:
  static void Pipe(int client) {
    base::Fd server(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(Sshd::Port())));
    if (connect(server.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    pollfd fds[2] = {{client, POLLIN, 0}, {server.Get(), POLLIN, 0}};
    char buf[16384];
    for (;;) {
      if (poll(fds, 2, -1) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0 || base::WriteAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n))) != 0) return;
      }
    }
  }

  test::Listener listener_;
};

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

TEST_F(ManagerSshTest, TheKeyTrustedAfterAChangeIsTheOneAnEditedPortStillAccepts) {
  // The server's usual keys come back however the test ends; the relay
  // outlives the connections through it.
  struct UsualKeys {
    ~UsualKeys() { Sshd::Control("restart ed rsa"); }
  } usual_keys;
  Relay relay;
  Request r = Sshd::RequestFor(test::kPasswordUser);
  std::unique_ptr<Manager> m = Make();
  ASSERT_TRUE(m);
  base::Result<std::string> id = m->Register("", r);
  ASSERT_TRUE(id) << id.error().Text();
  const base::Context& bg = base::Context::Background();

  // Confirmed once by inspection, which keeps the key in the setup record.
  Sshd::Control("restart ed");
  base::Result<remotedeployment::Result> shown = m->Inspect(bg, *id, "");
  ASSERT_TRUE(shown) << shown.error().Text();
  ASSERT_TRUE(shown->host_key);
  ASSERT_TRUE(m->Inspect(bg, *id, shown->host_key->fingerprint));
  EXPECT_EQ(m->SetupStatus(*id).host_key, Sshd::HostKey("ed").KeyLine());

  // The server's key changes and the user trusts the new one.
  Sshd::Control("restart ed2");
  base::Result<std::unique_ptr<Connection>> c = m->TrustedDial(bg, *id);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), HostKeyChanged())) << c.error().Text();
  ASSERT_FALSE(m->TrustHostKey(*id, Sshd::HostKey("ed2").Fingerprint()));
  EXPECT_EQ(m->SetupStatus(*id).host_key, Sshd::HostKey("ed2").KeyLine());
  EXPECT_EQ(m->SetupStatus(*id).state, "idle");

  // Another port: no trusted line there, so the record alone vouches. The
  // replaced key is refused before any credential, the confirmed one taken.
  Request moved = r;
  moved.port = relay.port();
  ASSERT_TRUE(m->Register(*id, moved));
  Sshd::Control("restart ed");
  c = m->TrustedDial(bg, *id);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), IdentityNotConfirmed())) << c.error().Text();
  Sshd::Control("restart ed2");
  c = m->TrustedDial(bg, *id);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->Run(bg, "id -un", ""), base::Result<std::string>("wtl-pass\n"));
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
