// The manager over temporary folders, with a strict fake dial: the host-key
// check it is handed is run on the key the fake presents.
#include "launcher/remotedeployment/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "launcher/remotedeployment/auth_file.h"
#include "launcher/remotedeployment/secrets.h"
#include "launcher/remotedeployment/key_file.h"
#include "launcher/remotedeployment/key_test_tools.h"
#include "launcher/remotedeployment/manager_test_access_for_test.h"
#include "launcher/remotedeployment/ssh_keys.h"
#include "testing/support/field_errors.h"
#include "testing/support/temp_dir.h"

namespace wl::remotedeployment {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

base::FolderSources HomeAt(std::string home) {
  return base::FolderSources{
      .env = [home](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "HOME" && !home.empty()) return home;
        return std::nullopt;
      },
      .user_database_home = [] { return std::string(); },
  };
}

// A dial that presents one host key and signs in only when the check took
// it; it records the requests it was given.
struct FakeServer {
  PublicKey presented;
  // Runs inside the dial, before the host-key check: a manager lock held
  // across the dial would deadlock it.
  std::function<void()> during;
  std::vector<Request> requests;
  int connections = 0;

  Dial AsDial() {
    return [this](const base::Context&, const Request& r, const HostKeyCallback& check,
                  const std::optional<PublicKey>&) -> base::Result<std::unique_ptr<Connection>> {
      requests.push_back(r);
      if (during) during();
      if (base::Error err = check(r.address, Endpoint(r), presented)) return base::Fail(base::Wrap(err, "SSH handshake"));
      ++connections;
      return std::unique_ptr<Connection>();  // never used by these tests
    };
  }
};

class ManagerTest : public ::testing::Test {
 protected:
  Options Defaults() {
    return Options{.trust_path = dir_.Join("config/remote-host-trust.json"),
                          .auth_path = dir_.Join("state/server_auth.json"),
                          .dial = server_.AsDial(),
                          .logger = [this](std::string_view line) { log_.emplace_back(line); },
                          .launcher_version = "1.4.0",
                          .folder_sources = &home_};
  }
  std::unique_ptr<Manager> Make() {
    base::Result<std::unique_ptr<Manager>> m = Manager::New(Defaults());
    EXPECT_TRUE(m) << m.error().Text();
    return m ? std::move(*m) : nullptr;
  }
  std::string Read(const std::string& path) { return base::ReadFile(path).value_or("(missing)"); }

  wl::test::TempDir dir_;
  base::FolderSources home_ = HomeAt(dir_.Join("home"));
  FakeServer server_;
  std::vector<std::string> log_;
};

Request PasswordServer(std::string user = "admin") {
  return Request{.address = "192.0.2.10", .port = "22", .user = std::move(user), .method = "password",
                 .password = "ssh-pw-1"};
}

TEST_F(ManagerTest, NewChecksInOrderAndStopsAtTheFirstFailure) {
  static const base::FolderSources kNoHome = HomeAt("");
  struct Case {
    std::string name;
    std::function<void(Options&)> change;
    std::string error;
  } cases[] = {
      {"both paths empty", [](Options& o) { o.auth_path.clear(), o.trust_path.clear(); },
       "remote deployment authentication path is required"},
      {"trust path empty", [](Options& o) { o.trust_path.clear(); },
       "remote deployment host trust path is required"},
      {"trust file damaged", [&](Options& o) { o.trust_path = dir_.Write("bad-trust.json", "[1]"); },
       "remote host trust file is invalid"},
      {"sign-in file damaged", [&](Options& o) { o.auth_path = dir_.Write("bad-auth.json", "{}"); },
       "server authentication file is invalid"},
      {"no home folder",
       [&](Options& o) { o.folder_sources = &kNoHome, o.setup_path = dir_.Write("null.json", "null"); },
       "find the SSH folder: the user's home folder is unknown"},
      {"setup file damaged", [&](Options& o) { o.setup_path = dir_.Write("bad-setup.json", "[1]"); },
       "read server setup: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = Defaults();
    c.change(o);
    base::Result<std::unique_ptr<Manager>> m = Manager::New(o);
    ASSERT_FALSE(m);
    EXPECT_THAT(m.error().Text(), ::testing::StartsWith(c.error));
    // The sign-in file is made (on first run) only after both paths and the
    // trust file passed, and before the key folder is looked for and the
    // setup file is read.
    const bool auth_made = c.name == "no home folder" || c.name == "setup file damaged";
    EXPECT_EQ(std::filesystem::exists(dir_.Join("state/server_auth.json")), auth_made);
    std::filesystem::remove(dir_.Join("state/server_auth.json"));
  }
}

TEST_F(ManagerTest, StartPurgesSecretsReadFromDisk) {
  const std::string auth = dir_.Write(
      "state/server_auth.json",
      R"({"selectedID":"A","servers":{"A":{"id":"A","request":{"address":"192.0.2.10","port":"22","user":"admin",)"
      R"("method":"password","privateKey":"","passphrase":"","password":"pw","sudoPassword":"sudo-pw",)"
      R"("dedicated":true},"publicKey":"","sudoNeeded":false}}})",
      0600);
  std::unique_ptr<Manager> m = Make();
  ASSERT_TRUE(m);
  EXPECT_THAT(Read(auth), Not(HasSubstr("pw\"")));
  EXPECT_THAT(Read(auth), HasSubstr(R"("sudoNeeded":true)"));
  EXPECT_EQ(m->Draft().request.password, "");
  EXPECT_EQ(m->NeededSecrets("A"), (std::vector<std::string>{"password", "sudoPassword"}));
  EXPECT_EQ(m->NeededSecrets("B"), std::nullopt);
  // The live record took the purged request too: a dial finds no password
  // to sign in with, and dials nothing.
  base::Result<std::unique_ptr<Connection>> c = m->TrustedDial(base::Context::Background(), "A");
  ASSERT_FALSE(c);
  EXPECT_EQ(test::FieldMessages(c.error()), "password|Enter your SSH password.");
  EXPECT_EQ(server_.requests.size(), 0u);
}

TEST_F(ManagerTest, SavesKeepSecretsInMemoryAndReachTheLiveRecord) {
  std::unique_ptr<Manager> m = Make();
  ASSERT_TRUE(m);
  SavedConnection draft = m->Draft();
  EXPECT_EQ(draft.request.port, "22");
  EXPECT_EQ(draft.request.user, "root");

  base::Result<std::string> bad = m->Register("", Request{});
  ASSERT_FALSE(bad);
  EXPECT_THAT(test::FieldMessages(bad.error()), HasSubstr("address"));

  base::Result<std::string> id = m->Register("", PasswordServer());
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->size(), kServerIdLength);
  EXPECT_EQ(m->Draft().id, *id);
  EXPECT_EQ(m->Draft().request.password, "ssh-pw-1");
  EXPECT_THAT(Read(Defaults().auth_path), Not(HasSubstr("ssh-pw-1")));

  SavedConnection unknown = m->Draft();
  unknown.id = "NOSUCHSERVER";
  EXPECT_EQ(test::FormMessage(m->SaveDraft(unknown)), "Reopen the connection form before saving your server.");

  SavedConnection edit = m->Draft();
  edit.request.sudo_password = "sudo-1";
  ASSERT_FALSE(m->SaveDraft(edit));
  EXPECT_EQ(m->NeededSecrets(*id), std::vector<std::string>{});

  // A restart forgets them: the sudo password is asked for again, and what
  // is given reaches the dial.
  m.reset();
  m = Make();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->NeededSecrets(*id), (std::vector<std::string>{"password", "sudoPassword"}));
  base::Error refused = m->ProvideSecrets(*id, Secrets{.password = "ssh-pw-2"});
  EXPECT_EQ(test::FieldMessages(refused), "sudoPassword|Enter the sudo password for admin.");
  ASSERT_FALSE(m->ProvideSecrets(*id, Secrets{.password = "ssh-pw-2", .sudo_password = "sudo-2"}));
  ASSERT_FALSE(m->TrustedDial(base::Context::Background(), *id));
  ASSERT_EQ(server_.requests.size(), 1u);
  EXPECT_EQ(server_.requests[0].password, "ssh-pw-2");
  EXPECT_EQ(server_.requests[0].sudo_password, "sudo-2");
  EXPECT_THAT(Read(Defaults().auth_path), Not(HasSubstr("sudo-2")));
}

TEST_F(ManagerTest, AddingAndChannels) {
  std::unique_ptr<Manager> m = Make();
  ASSERT_TRUE(m);
  EXPECT_EQ(test::FormMessage(m->StartAdding("Hetzner")), "Choose a source for your server.");
  ASSERT_FALSE(m->StartAdding("hetzner"));
  EXPECT_EQ(m->Adding(), "hetzner");
  EXPECT_THAT(Read(Defaults().auth_path), HasSubstr(R"("adding":"hetzner")"));
  ASSERT_FALSE(m->StopAdding());
  EXPECT_EQ(m->Adding(), "");
  EXPECT_THAT(Read(Defaults().auth_path), Not(HasSubstr("adding")));
  EXPECT_EQ(m->Channels(), (std::vector<Channel>{{"latest", "Latest", ""}}));
}

TEST_F(ManagerTest, AStartCutsAnOversizedSignInFileAndTightensItsModes) {
  // A draft of 20 MiB, as a launcher without caps saved it, in a file and a
  // folder that others may read.
  AuthFile file{.selected_id = "AAA", .servers = {{"AAA", NewDraft("AAA")}}, .adding = {}};
  file.servers["AAA"].request.address.assign(20 << 20, 'a');
  ASSERT_FALSE(PersistAuth(dir_.Join("state/server_auth.json"), file));
  ASSERT_EQ(::chmod(dir_.Join("state/server_auth.json").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir_.Join("state").c_str(), 0755), 0);

  std::unique_ptr<Manager> m = Make();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Draft().request.address, std::string(kMaxAddressBytes, 'a'));
  EXPECT_LT(Read(dir_.Join("state/server_auth.json")).size(), size_t{4096});
  EXPECT_EQ(std::filesystem::status(dir_.Join("state")).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(dir_.Join("state/server_auth.json")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_THAT(log_, ::testing::Contains(HasSubstr("saved address was over its limit and is cut")));
  EXPECT_THAT(log_, ::testing::Contains(HasSubstr("server sign-in folder")));
}

TEST_F(ManagerTest, SaveSshKeyGoesToTheHomeSshFolder) {
  std::unique_ptr<Manager> m = Make();
  ASSERT_TRUE(m);
  base::Result<KeyPair> pair = GenerateSshKey({});
  ASSERT_TRUE(pair);
  base::Result<std::string> id = m->Register(
      "", Request{.address = "192.0.2.10", .port = "22", .user = "root", .method = "key",
                  .private_key = pair->private_key + "\n\n"});
  ASSERT_TRUE(id) << id.error().Text();
  base::Result<std::string> path = m->SaveSshKey(*id);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, dir_.Join("home/.ssh/wintrope-192.0.2.10"));
  EXPECT_EQ(Read(*path), pair->private_key);

  base::Result<std::string> password = m->Register("", PasswordServer());
  ASSERT_TRUE(password);
  for (std::string_view server : {std::string_view(*password), std::string_view("NOSUCHSERVER")}) {
    base::Result<std::string> none = m->SaveSshKey(server);
    ASSERT_FALSE(none);
    EXPECT_EQ(test::FormMessage(none.error()), kNoKeyToSaveMessage);
  }
}

// Where the key was saved is a fact of the sign-in file: it outlives the
// run, the page cannot set it, and another key drops it.
TEST_F(ManagerTest, TheSavedKeysPathIsKeptWithTheServer) {
  base::Result<KeyPair> pair = GenerateSshKey({});
  base::Result<KeyPair> other = GenerateSshKey({});
  ASSERT_TRUE(pair && other);
  const Request request{.address = "192.0.2.10", .port = "22", .user = "root", .method = "key",
                        .private_key = pair->private_key};
  std::string id;
  std::string path;
  {
    std::unique_ptr<Manager> m = Make();
    ASSERT_TRUE(m);
    base::Result<std::string> registered = m->Register("", request);
    ASSERT_TRUE(registered) << registered.error().Text();
    id = *registered;
    EXPECT_EQ(m->Draft().saved_key_path, "");
    EXPECT_THAT(Read(dir_.Join("state/server_auth.json")), Not(HasSubstr("savedKeyPath")));
    base::Result<std::string> saved = m->SaveSshKey(id);
    ASSERT_TRUE(saved) << saved.error().Text();
    path = *saved;
    EXPECT_EQ(m->Draft().saved_key_path, path);
  }
  std::unique_ptr<Manager> m = Make();
  ASSERT_TRUE(m);
  SavedConnection draft = m->Draft();
  EXPECT_EQ(draft.saved_key_path, path);

  // A draft saved from the page keeps the noted path, whatever it carries.
  draft.saved_key_path = "/elsewhere";
  draft.request.user = "admin";
  ASSERT_FALSE(m->SaveDraft(draft));
  EXPECT_EQ(m->Draft().saved_key_path, path);
  draft.saved_key_path = "";
  ASSERT_FALSE(m->SaveDraft(draft));
  EXPECT_EQ(m->Draft().saved_key_path, path);

  // Another key was not saved.
  Request changed = request;
  changed.private_key = other->private_key;
  ASSERT_TRUE(m->Register(id, changed));
  EXPECT_EQ(m->Draft().saved_key_path, "");
  EXPECT_THAT(Read(dir_.Join("state/server_auth.json")), Not(HasSubstr("savedKeyPath")));
}

TEST_F(ManagerTest, ChangedHostKeyIsNotedAndTrustedByItsFingerprint) {
  const PublicKey confirmed = MakeHostKey();
  const PublicKey other = MakeHostKey();
  std::unique_ptr<Manager> m = Make();
  ASSERT_TRUE(m);
  base::Result<std::string> id = m->Register("", PasswordServer());
  ASSERT_TRUE(id);
  const std::string endpoint = "192.0.2.10:22";
  server_.during = [&] { EXPECT_EQ(m->Adding(), ""); };

  // Nothing vouches for the key: refused, and no changed key noted.
  server_.presented = confirmed;
  base::Result<std::unique_ptr<Connection>> c = m->TrustedDial(base::Context::Background(), *id);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "SSH handshake: server identity has not been confirmed at " + endpoint);
  EXPECT_EQ(m->Changed(*id), std::nullopt);
  EXPECT_EQ(m->ExpectedKey(*id, endpoint), std::nullopt);
  EXPECT_EQ(test::FormMessage(m->TrustHostKey(*id, confirmed.Fingerprint())),
            "Connect again to check your server’s identity.");

  // A trusted key is accepted; another one is noted as changed.
  m.reset();
  dir_.Write("config/remote-host-trust.json", base::OrderedJson{{endpoint, confirmed.KeyLine()}}.dump());
  m = Make();
  ASSERT_TRUE(m);
  ASSERT_FALSE(m->ProvideSecrets(*id, Secrets{.password = "ssh-pw-1"}));
  EXPECT_EQ(m->ExpectedKey(*id, endpoint), confirmed);
  ASSERT_TRUE(m->TrustedDial(base::Context::Background(), *id));
  server_.presented = other;
  c = m->TrustedDial(base::Context::Background(), *id);
  ASSERT_FALSE(c);
  EXPECT_TRUE(base::Is(c.error(), HostKeyChanged()));
  std::optional<ChangedKey> note = m->Changed(*id);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->endpoint, endpoint);
  EXPECT_EQ(note->key, other);

  EXPECT_EQ(test::FormMessage(m->TrustHostKey(*id, confirmed.Fingerprint())),
            "Connect again to check your server’s identity.");
  EXPECT_EQ(m->ExpectedKey(*id, endpoint), confirmed);
  ASSERT_FALSE(m->TrustHostKey(*id, other.Fingerprint()));
  EXPECT_EQ(m->Changed(*id), std::nullopt);
  EXPECT_EQ(m->ExpectedKey(*id, endpoint), other);
  // The setup record vouches for the new key too, not the one it replaced.
  EXPECT_EQ(m->SetupStatus(*id).host_key, other.KeyLine());
  EXPECT_EQ(m->SetupStatus(*id).state, "idle");
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back(), "launcher: remote deployment=\"" + *id + "\" user trusted the changed host key at " + endpoint +
                         ": " + other.Fingerprint());
  ASSERT_TRUE(m->TrustedDial(base::Context::Background(), *id));
  EXPECT_EQ(server_.connections, 2);

  // After Close nothing dials any more.
  m->Close();
  c = m->TrustedDial(base::Context::Background(), *id);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "launcher is stopping");
  EXPECT_EQ(server_.connections, 2);
}

TEST_F(ManagerTest, APortSavedAsTypedIsTheEndpointItNormalisesTo) {
  const PublicKey key = MakeHostKey();
  server_.presented = key;
  dir_.Write("config/remote-host-trust.json", base::OrderedJson{{"192.0.2.10:22", key.KeyLine()}}.dump());
  std::unique_ptr<Manager> m = Make();
  ASSERT_TRUE(m);
  base::Result<std::string> first = m->Register("", PasswordServer());
  base::Result<std::string> typed = m->Register("", PasswordServer());
  ASSERT_TRUE(first && typed);
  // The form saves the draft as it is typed.
  SavedConnection draft = m->Draft();
  ASSERT_EQ(draft.id, *typed);
  draft.request.port = " 022";
  ASSERT_FALSE(m->SaveDraft(draft));

  EXPECT_FALSE(m->SetupStatus(*typed).unconfirmed);
  ASSERT_TRUE(m->TrustedDial(base::Context::Background(), *typed));
  ASSERT_EQ(server_.requests.size(), 1u);
  EXPECT_EQ(server_.requests[0].port, "22");
  // Forgetting the other server keeps the line the typed one still uses.
  ASSERT_FALSE(m->Forget(*first));
  EXPECT_THAT(Read(dir_.Join("config/remote-host-trust.json")), HasSubstr("192.0.2.10:22"));
  ASSERT_FALSE(m->Forget(*typed));
  EXPECT_THAT(Read(dir_.Join("config/remote-host-trust.json")), Not(HasSubstr("192.0.2.10:22")));
}

// The endpoint of a saved server comes from its address and port alone: a
// restart that dropped its password changes neither its status nor what
// forgetting it removes.
TEST_F(ManagerTest, AServerWhoseSecretsARestartDroppedKeepsItsEndpoint) {
  const PublicKey key = MakeHostKey();
  dir_.Write("config/remote-host-trust.json", base::OrderedJson{{"192.0.2.10:23617", key.KeyLine()}}.dump());
  Request typed = PasswordServer();
  typed.port = "23617";
  std::string id;
  {
    std::unique_ptr<Manager> m = Make();
    ASSERT_TRUE(m);
    base::Result<std::string> saved = m->Register("", typed);
    ASSERT_TRUE(saved) << saved.error().Text();
    id = *saved;
    SavedConnection draft = m->Draft();
    draft.request.address = " 192.0.2.10 ";
    draft.request.port = " 023617";
    ASSERT_FALSE(m->SaveDraft(draft));
  }
  std::unique_ptr<Manager> m = Make();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->NeededSecrets(id), std::vector<std::string>{"password"});
  EXPECT_FALSE(m->SetupStatus(id).unconfirmed);
  ASSERT_FALSE(m->Forget(id));
  EXPECT_THAT(Read(dir_.Join("config/remote-host-trust.json")), Not(HasSubstr("23617")));
}

// An edit that takes a server away from an endpoint takes the endpoint's
// trust line with it, unless another saved server is still there.
TEST_F(ManagerTest, AnEndpointEditedAwayLosesItsLineUnlessAnotherServerIsThere) {
  const PublicKey key = MakeHostKey();
  const std::string trust_path = dir_.Join("config/remote-host-trust.json");
  dir_.Write("config/remote-host-trust.json", base::OrderedJson{{"192.0.2.10:22", key.KeyLine()}}.dump());
  std::unique_ptr<Manager> m = Make();
  ASSERT_TRUE(m);
  base::Result<std::string> first = m->Register("", PasswordServer());
  base::Result<std::string> second = m->Register("", PasswordServer());
  ASSERT_TRUE(first && second);
  Request moved = PasswordServer();
  moved.port = "2222";
  ASSERT_TRUE(m->Register(*first, moved));
  EXPECT_THAT(Read(trust_path), HasSubstr("192.0.2.10:22\""));
  // Another spelling of the same endpoint is no edit.
  Request spelled = PasswordServer();
  spelled.address = "::ffff:192.0.2.10";
  spelled.port = "022";
  ASSERT_TRUE(m->Register(*second, spelled));
  EXPECT_THAT(Read(trust_path), HasSubstr("192.0.2.10:22\""));
  moved.address = "192.0.2.11";
  ASSERT_TRUE(m->Register(*second, moved));
  EXPECT_THAT(Read(trust_path), Not(HasSubstr("192.0.2.10:22\"")));
  // Nothing vouches there any more: the key is shown for confirmation.
  EXPECT_TRUE(m->SetupStatus(*second).unconfirmed);
}

TEST_F(ManagerTest, NewerLauncherFollowsTheVersionRule) {
  std::unique_ptr<Manager> m = Make();
  ASSERT_TRUE(m);
  struct Case {
    std::string version;
    bool newer;
  } cases[] = {{"", false}, {"1.4.0", false}, {"1.3.9", false}, {"1.4.1", true}, {"not a version", false}};
  for (const Case& c : cases) EXPECT_EQ(m->NewerLauncher(c.version), c.newer) << c.version;
  EXPECT_EQ(m->ManagedBy("A"), "");
  ASSERT_FALSE(m->NoteLauncher("A", "1.5.0"));
  EXPECT_EQ(m->ManagedBy("A"), "1.5.0");
}


// The operations that open a server's saved key, each on a server saved as
// the form saves a draft (unchecked): with the passphrase in memory, or for
// the passphrase's own call without it.
struct KeyOperation {
  std::string name;
  bool passphrase_saved;
  std::function<base::Error(Manager& m, const std::string& id, const Request& r)> run;
};

const std::vector<KeyOperation>& KeyOperations() {
  static const std::vector<KeyOperation> operations = {
      {"register", true,
       [](Manager& m, const std::string& id, const Request& r) -> base::Error {
         base::Result<std::string> saved = m.Register(id, r);
         return saved ? base::Error() : saved.error();
       }},
      {"provide the passphrase", false,
       [](Manager& m, const std::string& id, const Request& r) {
         return m.ProvideSecrets(id, Secrets{.passphrase = r.passphrase});
       }},
      {"start setup", true, [](Manager& m, const std::string& id, const Request&) { return m.StartSetup(id); }},
      {"connect", true,
       [](Manager& m, const std::string& id, const Request&) {
         return m.Connect(base::Context::Background(), id);
       }},
  };
  return operations;
}

class KeyOpeningTest : public ManagerTest {
 protected:
  // A saved, installed server at a trusted endpoint whose key is key.
  std::string Saved(Manager& m, const std::string& key, const KeyOperation& op, Request* request) {
    *request = Request{.address = "192.0.2.10", .port = "22", .user = "root", .method = "key",
                       .private_key = key, .passphrase = "open sesame", .dedicated = true};
    base::Result<std::string> id = m.Register("", PasswordServer());
    EXPECT_TRUE(id) << id.error().Text();
    SavedConnection draft{.id = id.value_or(""), .request = *request};
    if (!op.passphrase_saved) draft.request.passphrase.clear();
    EXPECT_FALSE(m.SaveDraft(draft));
    EXPECT_FALSE(ManagerTestAccess::UpdateSetup(m, draft.id, [](remotedeployment::SetupStatus& s) {
      s.state = "ready";
      s.installed = true;
    }));
    return draft.id;
  }
  std::unique_ptr<Manager> Trusting() {
    server_.presented = MakeHostKey();
    dir_.Write("config/remote-host-trust.json",
               base::OrderedJson{{"192.0.2.10:22", server_.presented.KeyLine()}}.dump());
    return Make();
  }
};

TEST_F(KeyOpeningTest, AKeyAskingForAbsurdRoundsIsRefusedAtOnceAsAPrivateKeyError) {
  std::unique_ptr<Manager> m = Trusting();
  ASSERT_TRUE(m);
  const std::string absurd = WithRounds(MakeKey("open sesame").private_key, 0x7fffffff);
  for (const KeyOperation& op : KeyOperations()) {
    SCOPED_TRACE(op.name);
    Request r;
    const std::string id = Saved(*m, absurd, op, &r);
    const auto start = std::chrono::steady_clock::now();
    base::Error err = op.run(*m, id, r);
    // At the measured 10 ms a round, opening it would take months.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(test::FieldMessages(err), "privateKey|" + std::string(kSlowKeyMessage));
  }
  EXPECT_EQ(server_.requests.size(), 0u);
}

TEST_F(KeyOpeningTest, TheCallerStopsWaitingForASlowKeyWhenItsContextEnds) {
  std::unique_ptr<Manager> m = Trusting();
  ASSERT_TRUE(m);
  const std::string slow = KeygenKeyWithRounds("open sesame", kMaxKeyRounds);
  Request r;
  const std::string id = Saved(*m, slow, KeyOperations().back(), &r);
  base::ScopedContext call = base::WithCancel(base::Context::Background());
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    call.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  base::Error err = m->Connect(call.ctx(), id);
  const auto waited = std::chrono::steady_clock::now() - start;
  cancel.join();
  EXPECT_TRUE(base::Is(err, base::Canceled())) << err.Text();
  // The opening itself takes seconds.
  EXPECT_LT(waited, std::chrono::seconds(1));
  EXPECT_EQ(server_.requests.size(), 0u);
}

TEST_F(KeyOpeningTest, StatusIsAnsweredWhileASlowKeyOpens) {
  std::unique_ptr<Manager> m = Trusting();
  ASSERT_TRUE(m);
  // The most rounds run: seconds of work on each opening.
  const std::string slow = KeygenKeyWithRounds("open sesame", kMaxKeyRounds);
  for (const KeyOperation& op : KeyOperations()) {
    SCOPED_TRACE(op.name);
    Request r;
    const std::string id = Saved(*m, slow, op, &r);
    std::atomic<bool> done = false;
    base::Error err;
    std::thread run([&] {
      err = op.run(*m, id, r);
      done = true;
    });
    // The interface's polls while the key opens: none waits behind it. A
    // second is far beyond what one takes even on a busy machine, and far
    // below what the opening takes.
    int polls = 0;
    std::chrono::steady_clock::duration longest{};
    while (!done) {
      const auto start = std::chrono::steady_clock::now();
      (void)m->SetupStatus(id);
      (void)m->Servers();
      (void)m->NeededSecrets(id);
      (void)m->Draft();
      longest = std::max(longest, std::chrono::steady_clock::now() - start);
      ++polls;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    run.join();
    EXPECT_GE(polls, 3) << "the key opened too fast to show anything";
    EXPECT_LT(longest, std::chrono::seconds(1));
    EXPECT_THAT(err.Text(), Not(HasSubstr("private key"))) << "the key did not open";
    m->Disconnect(id);
  }
}

}  // namespace
}  // namespace wl::remotedeployment
