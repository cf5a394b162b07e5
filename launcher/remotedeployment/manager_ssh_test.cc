// The manager against the real sshd on loopback: its trusted dial, a changed
// host key refused before any credential, and root commands.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "launcher/remotedeployment/connection_failures.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/remotedeployment/manager_test_access_for_test.h"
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
  ASSERT_FALSE(m->ProvideSecrets(id, Secrets{.password = r.password}));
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


// One way the launcher dials a saved server. No error: the server was let
// in (signed in to); otherwise how it was refused.
struct DialPath {
  std::string name;
  std::function<base::Error(Manager& m, const std::string& id)> dial;
};

// The record of an installed server, as connecting and the container
// terminal want it; its host key stays as it is.
void MarkInstalled(Manager& m, const std::string& id, std::string_view state = "ready") {
  ASSERT_FALSE(ManagerTestAccess::UpdateSetup(m, id, [state](remotedeployment::SetupStatus& s) {
    s.state = std::string(state);
    s.installed = true;
  }));
}

base::Error TerminalOutcome(base::Result<std::unique_ptr<terminalsession::Process>> shell) {
  if (!shell) return shell.error();
  (void)(*shell)->Close();
  return {};
}

const std::vector<DialPath>& EveryDialPath() {
  static const std::vector<DialPath> paths = {
      {"inspection",
       [](Manager& m, const std::string& id) -> base::Error {
         base::Result<remotedeployment::Result> got = m.Inspect(base::Context::Background(), id, "");
         if (!got) return got.error();
         if (got->host_key) return base::New("shown for confirmation: " + got->host_key->fingerprint);
         return {};
       }},
      {"connect",
       [](Manager& m, const std::string& id) -> base::Error {
         MarkInstalled(m, id);
         base::Error err = m.Connect(base::Context::Background(), id);
         m.Disconnect(id);
         return err;
       }},
      {"server terminal",
       [](Manager& m, const std::string& id) {
         return TerminalOutcome(m.HostTerminal(base::Context::Background(), id, 80, 24));
       }},
      {"container terminal",
       [](Manager& m, const std::string& id) {
         MarkInstalled(m, id);
         return TerminalOutcome(m.Terminal(base::Context::Background(), id, 80, 24));
       }},
      {"removal",
       [](Manager& m, const std::string& id) {
         MarkInstalled(m, id);
         return m.Remove(base::Context::Background(), id, "127.0.0.1");
       }},
      {"setup worker",
       [](Manager& m, const std::string& id) -> base::Error {
         // Connecting resumes a setup under way: its worker dials.
         MarkInstalled(m, id, "running");
         if (base::Error err = m.Connect(base::Context::Background(), id)) return err;
         const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         remotedeployment::SetupStatus s = ManagerTestAccess::Setup(m, id);
         while (s.state == "running" && std::chrono::steady_clock::now() < until) {
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
           s = ManagerTestAccess::Setup(m, id);
         }
         m.Disconnect(id);
         // A worker let in goes on to root commands and the checks, which
         // this machine fails otherwise.
         if (s.state == "failed" && (s.message.find("identity") != std::string::npos)) {
           return base::New(s.message);
         }
         return {};
       }},
  };
  return paths;
}

// Sequences that leave a replaced host key behind somewhere (the setup
// record of a server, another saved server at the endpoint, an endpoint
// written another way), then bring the server back with that old key: every
// dial must refuse it inside the handshake.
TEST_F(ManagerSshTest, AReplacedHostKeyIsRefusedOnEveryDialAfterEachSequence) {
  struct UsualKeys {
    ~UsualKeys() { Sshd::Control("restart ed rsa"); }
  } usual_keys;
  Relay relay;
  const base::Context& bg = base::Context::Background();
  const Request usual = Sshd::RequestFor(test::kPasswordUser);
  Request wrong_password = usual;
  wrong_password.password += "-old";

  // Saves a server at the usual endpoint and confirms its key ed through the
  // form, unless another server there did already; its id.
  const auto confirmed = [&](Manager& m) -> std::string {
    base::Result<std::string> id = m.Register("", usual);
    EXPECT_TRUE(id) << id.error().Text();
    if (!id) return "";
    base::Result<remotedeployment::Result> shown = m.Inspect(bg, *id, "");
    EXPECT_TRUE(shown) << shown.error().Text();
    if (shown && shown->host_key) {
      base::Result<remotedeployment::Result> checked = m.Inspect(bg, *id, shown->host_key->fingerprint);
      EXPECT_TRUE(checked) << checked.error().Text();
    }
    return *id;
  };
  // The server was reinstalled (key ed2, a new password): the user confirms
  // its new key in the form, but the sign-in fails or is cancelled.
  const auto confirmed_without_sign_in = [&](Manager& m, const std::string& id, bool cancel) {
    Sshd::Control("restart ed2");
    ASSERT_TRUE(m.Register(id, wrong_password));
    base::Result<remotedeployment::Result> shown = m.Inspect(bg, id, "");
    ASSERT_TRUE(shown && shown->host_key) << (shown ? "no key shown" : shown.error().Text());
    EXPECT_TRUE(shown->host_key->changed);
    base::ScopedContext call = base::WithCancel(bg);
    if (cancel) call.Cancel();
    base::Result<remotedeployment::Result> checked = m.Inspect(call.ctx(), id, shown->host_key->fingerprint);
    ASSERT_FALSE(checked);
    if (cancel) {
      EXPECT_TRUE(base::Is(checked.error(), base::Canceled())) << checked.error().Text();
    } else {
      EXPECT_THAT(checked.error().Text(), HasSubstr("password")) << checked.error().Text();
    }
  };
  // The port edit: the relay's port reaches the same server.
  const auto move_to_relay = [&](Manager& m, const std::string& id) {
    Request moved = usual;
    moved.port = relay.port();
    EXPECT_TRUE(m.Register(id, moved));
  };
  const auto form_trust_then_port_edit = [&](bool cancel) {
    return [&, cancel](Manager& m) {
      std::string id = confirmed(m);
      confirmed_without_sign_in(m, id, cancel);
      move_to_relay(m, id);
      return id;
    };
  };
  struct Sequence {
    std::string name;
    // Leaves the server to dial (its id) with its old key ed presented.
    std::function<std::string(Manager& m)> run;
  };
  const std::vector<Sequence> sequences = {
      {"trusted in the form, sign-in failed, port edited", form_trust_then_port_edit(false)},
      {"trusted in the form, sign-in cancelled, port edited", form_trust_then_port_edit(true)},
      {"changed key trusted through another server at the endpoint, port edited",
       [&](Manager& m) {
         std::string first = confirmed(m);
         std::string second = confirmed(m);
         Sshd::Control("restart ed2");
         base::Result<std::unique_ptr<Connection>> c = m.TrustedDial(bg, first);
         EXPECT_FALSE(c);
         EXPECT_FALSE(m.TrustHostKey(first, Sshd::HostKey("ed2").Fingerprint()));
         move_to_relay(m, second);
         return second;
       }},
      {"trusted in the form, sign-in failed, port saved zero-padded",
       [&](Manager& m) {
         std::string id = confirmed(m);
         confirmed_without_sign_in(m, id, false);
         SavedConnection draft = m.Draft();
         EXPECT_EQ(draft.id, id);
         draft.request = usual;
         draft.request.port = "0" + usual.port;
         EXPECT_FALSE(m.SaveDraft(draft));
         return id;
       }},
  };

  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    wl::test::TempDir dir;
    Sshd::Control("restart ed");
    // Workers log from their own threads.
    auto lines = std::make_shared<std::mutex>();
    base::Result<std::unique_ptr<Manager>> made = Manager::New(Options{
        .trust_path = dir.Join("remote-host-trust.json"),
        .auth_path = dir.Join("state/server_auth.json"),
        .logger = [lines](std::string_view) { std::lock_guard lock(*lines); },
        .launcher_version = "1.4.0",
        .key_directory = dir.Join("ssh"),
    });
    ASSERT_TRUE(made) << made.error().Text();
    std::unique_ptr<Manager> m = std::move(*made);
    const std::string id = sequence.run(*m);
    ASSERT_FALSE(id.empty());
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    Sshd::Control("restart ed");
    const size_t offset = Sshd::Log().size();
    for (const DialPath& path : EveryDialPath()) {
      SCOPED_TRACE(path.name);
      base::Error refused = path.dial(*m, id);
      EXPECT_TRUE(refused) << "the old key was let in";
    }
    // No credential reached the server: every connection ended before
    // authentication.
    std::string signed_in;
    std::istringstream server_log(Sshd::AwaitLog(offset, "[preauth]"));
    for (std::string line; std::getline(server_log, line);) {
      for (const char* auth : {"Accepted", "Failed", "authenticating user", "Postponed", "Invalid user"}) {
        if (line.find(auth) != std::string::npos) signed_in += line + "\n";
      }
    }
    EXPECT_EQ(signed_in, "");
    // The key was judged under the endpoint it was dialled at, so nothing
    // was remembered under another spelling of it.
    base::Result<std::string> trust = base::ReadFile(dir.Join("remote-host-trust.json"));
    ASSERT_TRUE(trust) << trust.error().Text();
    EXPECT_THAT(*trust, Not(HasSubstr(":0" + usual.port)));
    m.reset();
  }
}

}  // namespace
}  // namespace wl::remotedeployment
