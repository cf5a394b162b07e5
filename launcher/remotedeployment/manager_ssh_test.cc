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
#include <condition_variable>
#include <mutex>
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
         return m.Remove(base::Context::Background(), id, ManagerTestAccess::SavedAddress(m, id));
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

  // Saves a server at r and confirms the key it presents through the form,
  // unless another server there did already; its id. With tolerant, a
  // request that does not validate is saved as typed and left unconfirmed.
  const auto confirmed_at = [&](Manager& m, const Request& r, bool tolerant) -> std::string {
    base::Result<std::string> id = m.Register("", usual);
    EXPECT_TRUE(id) << id.error().Text();
    if (!id) return "";
    SavedConnection draft = m.Draft();
    EXPECT_EQ(draft.id, *id);
    draft.request = r;
    EXPECT_FALSE(m.SaveDraft(draft));
    base::Result<remotedeployment::Result> shown = m.Inspect(bg, *id, "");
    if (tolerant && !shown) return *id;
    EXPECT_TRUE(shown) << shown.error().Text();
    if (shown && shown->host_key) {
      base::Result<remotedeployment::Result> checked = m.Inspect(bg, *id, shown->host_key->fingerprint);
      EXPECT_TRUE(checked) << checked.error().Text();
    }
    return *id;
  };
  const auto confirmed = [&](Manager& m) { return confirmed_at(m, usual, false); };
  // The server was reinstalled (key ed2, a new password): the user confirms
  // its new key in the form, but the sign-in fails or is cancelled.
  const auto confirmed_without_sign_in = [&](Manager& m, const std::string& id, bool cancel) {
    Sshd::Control("restart ed2");
    ASSERT_TRUE(m.Register(id, wrong_password));
    base::Result<remotedeployment::Result> shown = m.Inspect(bg, id, "");
    ASSERT_TRUE(shown && shown->host_key) << (shown ? "no key shown" : shown.error().Text());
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
  // An edit of the connection form: the relay's port, or another address,
  // reaches the same server.
  const auto edited = [&](Manager& m, const std::string& id, std::string address, std::string port) {
    Request moved = usual;
    moved.address = std::move(address);
    moved.port = std::move(port);
    EXPECT_TRUE(m.Register(id, moved));
  };
  const auto move_to_relay = [&](Manager& m, const std::string& id) { edited(m, id, usual.address, relay.port()); };
  // A terminal there: the record vouches for the key, which the endpoint's
  // trust line then remembers.
  const auto signed_in = [&](Manager& m, const std::string& id) {
    EXPECT_FALSE(TerminalOutcome(m.HostTerminal(bg, id, 80, 24)));
  };
  const auto form_trust_then_port_edit = [&](bool cancel) {
    return [&, cancel](Manager& m) {
      std::string id = confirmed(m);
      confirmed_without_sign_in(m, id, cancel);
      move_to_relay(m, id);
      return id;
    };
  };
  // The key trusted at the usual endpoint while the server's record, or a
  // line elsewhere, still held the old one: the edit away and back again.
  const auto away_and_back = [&](std::string address, bool relay_port) {
    return [&, address, relay_port](Manager& m) {
      const std::string port = relay_port ? relay.port() : usual.port;
      std::string id = confirmed(m);
      edited(m, id, address, port);
      signed_in(m, id);
      edited(m, id, usual.address, usual.port);
      confirmed_without_sign_in(m, id, false);
      edited(m, id, address, port);
      return id;
    };
  };
  // A second server at another spelling of the address, confirmed there;
  // the new key is trusted through the first one.
  const auto second_spelling = [&](std::string address, bool then_port_edit) {
    return [&, address, then_port_edit](Manager& m) {
      std::string first = confirmed(m);
      Request spelled = usual;
      spelled.address = address;
      std::string second = confirmed_at(m, spelled, true);
      Sshd::Control("restart ed2");
      EXPECT_FALSE(m.TrustedDial(bg, first));
      EXPECT_FALSE(m.TrustHostKey(first, Sshd::HostKey("ed2").Fingerprint()));
      if (then_port_edit) {
        SavedConnection draft = m.Draft();
        draft.request = spelled;
        draft.request.port = relay.port();
        if (draft.id == second) {
          EXPECT_FALSE(m.SaveDraft(draft));
        }
      }
      return second;
    };
  };
  struct Sequence {
    std::string name;
    // Leaves the server to dial (its id) with its old key ed presented; may
    // make the manager again (a restart of the launcher) through remake.
    std::function<std::string(std::unique_ptr<Manager>& m, const std::function<std::unique_ptr<Manager>()>& remake)>
        run;
    // The manager's dial; default DialSsh.
    Dial dial;
  };
  const auto plain = [](std::function<std::string(Manager&)> run) {
    return [run](std::unique_ptr<Manager>& m, const std::function<std::unique_ptr<Manager>()>&) { return run(*m); };
  };
  // A dial whose sign-in waits, once armed, after the key was accepted:
  // the sign-ins of a slow server.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool armed = false, reached = false, released = false;
  };
  auto hold = std::make_shared<Hold>();
  const Dial held_dial = [hold](const base::Context& ctx, const Request& request, const HostKeyCallback& callback,
                                const std::optional<PublicKey>& expected) -> base::Result<std::unique_ptr<Connection>> {
    HostKeyCallback slow = [&](std::string_view host, std::string_view address, const PublicKey& key) {
      base::Error err = callback(host, address, key);
      std::unique_lock lock(hold->mu);
      if (!err && hold->armed) {
        hold->armed = false;
        hold->reached = true;
        hold->cv.notify_all();
        hold->cv.wait(lock, [&] { return hold->released; });
      }
      return err;
    };
    base::Result<std::unique_ptr<SshConnection>> c = DialSsh(ctx, request, slow, expected);
    if (!c) return base::Fail(c.error());
    return std::unique_ptr<Connection>(std::move(*c));
  };

  // Server first's dial (by dial) is held once its key was accepted, while
  // the user trusts a new key through a second server at the endpoint; then
  // first's port is edited.
  const auto trusted_while_held = [&](std::function<base::Error(Manager&, const std::string&)> dial) {
    return [&, dial](std::unique_ptr<Manager>& m, const std::function<std::unique_ptr<Manager>()>&) {
      std::string first = confirmed(*m);
      std::string second = confirmed(*m);
      {
        std::lock_guard lock(hold->mu);
        hold->reached = hold->released = false;
        hold->armed = true;
      }
      base::Error held = base::New("not dialled");
      std::thread dialling([&] { held = dial(*m, first); });
      {
        std::unique_lock lock(hold->mu);
        hold->cv.wait(lock, [&] { return hold->reached; });
      }
      m->NoteChanged(second, "127.0.0.1:" + usual.port, Sshd::HostKey("ed2"));
      EXPECT_FALSE(m->TrustHostKey(second, Sshd::HostKey("ed2").Fingerprint()));
      {
        std::lock_guard lock(hold->mu);
        hold->released = true;
        hold->cv.notify_all();
      }
      dialling.join();
      // The key the user replaced meanwhile is not used.
      EXPECT_TRUE(held) << "the held sign-in went on";
      move_to_relay(*m, first);
      return first;
    };
  };

  const std::vector<Sequence> sequences = {
      {"trusted in the form, sign-in failed, port edited", plain(form_trust_then_port_edit(false))},
      {"trusted in the form, sign-in cancelled, port edited", plain(form_trust_then_port_edit(true))},
      {"changed key trusted through another server at the endpoint, port edited",
       plain([&](Manager& m) {
         std::string first = confirmed(m);
         std::string second = confirmed(m);
         Sshd::Control("restart ed2");
         base::Result<std::unique_ptr<Connection>> c = m.TrustedDial(bg, first);
         EXPECT_FALSE(c);
         EXPECT_FALSE(m.TrustHostKey(first, Sshd::HostKey("ed2").Fingerprint()));
         move_to_relay(m, second);
         return second;
       })},
      {"trusted in the form, sign-in failed, port saved zero-padded",
       plain([&](Manager& m) {
         std::string id = confirmed(m);
         confirmed_without_sign_in(m, id, false);
         SavedConnection draft = m.Draft();
         EXPECT_EQ(draft.id, id);
         draft.request = usual;
         draft.request.port = "0" + usual.port;
         EXPECT_FALSE(m.SaveDraft(draft));
         return id;
       })},
      {"port edited away and back before the key change, then away again", plain(away_and_back(usual.address, true))},
      {"address edited and back before the key change, then again", plain(away_and_back("localhost", false))},
      {"a second server saved as LOCALHOST", plain(second_spelling("LOCALHOST", false))},
      {"a second server saved as 127.000.000.001", plain(second_spelling("127.000.000.001", false))},
      {"a second server saved as 127.1", plain(second_spelling("127.1", false))},
      {"a second server saved as ::ffff:127.0.0.1", plain(second_spelling("::ffff:127.0.0.1", false))},
      {"a second server saved as LOCALHOST, then its port edited", plain(second_spelling("LOCALHOST", true))},
      {"a second server saved as ::ffff:127.0.0.1, then its port edited",
       plain(second_spelling("::ffff:127.0.0.1", true))},
      {"forgotten after a restart with a padded address and port, then a new server there",
       [&](std::unique_ptr<Manager>& m, const std::function<std::unique_ptr<Manager>()>& remake) {
         std::string id = confirmed(*m);
         SavedConnection draft = m->Draft();
         draft.request.address = " " + usual.address + " ";
         draft.request.port = " 0" + usual.port;
         EXPECT_FALSE(m->SaveDraft(draft));
         m.reset();
         m = remake();
         if (!m) return std::string();
         // The password went with the restart.
         EXPECT_FALSE(m->Forget(id));
         base::Result<std::string> fresh = m->Register("", usual);
         EXPECT_TRUE(fresh) << fresh.error().Text();
         return fresh.value_or("");
       }},
      {"the new key trusted through a second server while the first one's trusted dial is held",
       trusted_while_held([&](Manager& m, const std::string& id) -> base::Error {
         base::Result<std::unique_ptr<Connection>> c = m.TrustedDial(bg, id);
         return c ? base::Error() : c.error();
       }),
       held_dial},
      {"the new key trusted through a second server while the first one's inspection is held",
       trusted_while_held([&](Manager& m, const std::string& id) -> base::Error {
         base::Result<remotedeployment::Result> got = m.Inspect(bg, id, "");
         if (!got) return got.error();
         if (got->host_key) return base::New("shown for confirmation");
         return {};
       }),
       held_dial},
  };

  for (const Sequence& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    wl::test::TempDir dir;
    Sshd::Control("restart ed");
    // Workers log from their own threads.
    auto lines = std::make_shared<std::mutex>();
    const auto make = [&]() -> std::unique_ptr<Manager> {
      base::Result<std::unique_ptr<Manager>> made = Manager::New(Options{
          .trust_path = dir.Join("remote-host-trust.json"),
          .auth_path = dir.Join("state/server_auth.json"),
          .dial = sequence.dial,
          .logger = [lines](std::string_view) { std::lock_guard lock(*lines); },
          .launcher_version = "1.4.0",
          .key_directory = dir.Join("ssh"),
      });
      EXPECT_TRUE(made) << made.error().Text();
      return made ? std::move(*made) : nullptr;
    };
    std::unique_ptr<Manager> m = make();
    ASSERT_TRUE(m);
    const std::string id = sequence.run(m, make);
    ASSERT_TRUE(m);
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
    // authentication. A last one of the test's own, refused in its
    // handshake, marks the end of the log to read (the dials may not have
    // reached the server at all).
    EXPECT_FALSE(DialSsh(bg, usual, [](std::string_view, std::string_view, const PublicKey&) {
      return base::New("the test's own end of the log");
    }, std::nullopt));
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
