// The remote server service over a real manager in temporary folders, with a
// strict fake dial, a real terminal registry and a recording browser opener.
// Calls go through the bound form, as the page makes them.
#include "launcher/remotedeployment/bridge/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "common/formerrors/formerrors.h"
#include "launcher/remotedeployment/key_test_tools.h"
#include "testing/support/field_errors.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

namespace wl::remotedeployment::bridge {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kUnknown[] = "NOSUCHSERVERAAAAAAAAAAAAAA";
// Secrets that no line may carry, and that a dial sees when they are passed on.
constexpr char kPassword[] = "ssh-pw-Zq81";
constexpr char kSudoPassword[] = "sudo-pw-Kx72";
constexpr char kPassphrase[] = "key-pass-Wr53";

base::FolderSources HomeAt(std::string home) {
  return base::FolderSources{
      .env = [home](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "HOME") return home;
        return std::nullopt;
      },
      .user_database_home = [] { return std::string(); },
  };
}

// A server that no dial reaches: every dial is recorded and refused, or,
// with hold, left waiting until its context ends.
struct UnreachableServer {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Request> requests;
  bool hold = false;

  Dial AsDial() {
    return [this](const base::Context& ctx, const Request& r, const HostKeyCallback&,
                  const std::optional<PublicKey>&) -> base::Result<std::unique_ptr<Connection>> {
      std::unique_lock lock(mu);
      requests.push_back(r);
      cv.notify_all();
      if (hold) {
        ctx.Wait(lock, cv, [] { return false; });
        return base::Fail(ctx.Err());
      }
      return base::Fail("dial tcp " + r.address + ":" + r.port + ": connection refused");
    };
  }
  void WaitForDials(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return requests.size() >= n; });
  }
  size_t Dials() {
    std::lock_guard lock(mu);
    return requests.size();
  }
};

// A terminal that prints nothing until it is closed.
class QuietProcess final : public terminalsession::Process {
 public:
  base::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  terminalsession::IoResult Read(std::span<char>) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return {0, terminalsession::EndOfFile()};
  }
  base::Error Resize(int, int) override { return {}; }
  terminalsession::IoResult Write(std::string_view bytes) override { return {bytes.size(), {}}; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

Request PasswordServer() {
  return Request{.address = "192.0.2.10", .port = "22", .user = "admin", .method = "password",
                 .password = kPassword, .sudo_password = kSudoPassword};
}

base::Json RequestJson(const Request& r) { return shell::ToJson(r); }

class RemoteServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  Options Defaults() {
    return Options{.trust_path = dir_.Join("settings/remote-host-trust.json"),
                   .auth_path = dir_.Join("data/state/server_auth.json"),
                   .dial = server_.AsDial(),
                   .launcher_version = "1.4.0",
                   .folder_sources = &home_};
  }
  void Open() {
    bound_.reset();
    service_.reset();
    manager_.reset();
    base::Result<std::unique_ptr<Manager>> m = Manager::New(Defaults());
    ASSERT_TRUE(m) << m.error().Text();
    manager_ = std::move(*m);
    service_ = std::make_unique<Service>(
        *manager_,
        [this](const std::string& url) {
          opened_.push_back(url);
          return base::Error();
        },
        "", terminals_);
    bound_ = std::make_unique<shell::Service>(service_->Bind());
  }

  // A bound call as the page makes it: the method's name and its arguments
  // as JSON text.
  base::Result<base::Json> Call(std::string_view method, const base::Json& args,
                                const base::Context& ctx = base::Context::Background()) {
    const shell::Method* m = bound_->Find(method);
    if (!m) return base::Fail("no method " + std::string(method));
    return m->call(ctx, args);
  }

  std::string Saved() {
    base::Result<std::string> id = manager_->Register("", PasswordServer());
    EXPECT_TRUE(id) << id.error().Text();
    return id.value_or("");
  }

  // The service's failure lines.
  std::vector<std::string> FailureLines() const {
    std::vector<std::string> out;
    for (const std::string& line : log_.Lines()) {
      if (line.starts_with("launcher: action=")) out.push_back(line);
    }
    return out;
  }

  std::string AuthFile() { return base::ReadFile(Defaults().auth_path).value_or("(missing)"); }

  test::TempDir dir_;
  test::LogCapture log_;
  base::FolderSources home_ = HomeAt(dir_.Join("home"));
  UnreachableServer server_;
  terminalsession::Sessions terminals_{terminalsession::kLauncherKeep};
  std::vector<std::string> opened_;
  std::unique_ptr<Manager> manager_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<shell::Service> bound_;
};

TEST_F(RemoteServiceTest, EveryMethodOfTheTableIsBound) {
  for (std::string_view name :
       {"Servers", "Adding", "StartAdding", "StopAdding", "Draft", "SaveDraft", "Register", "Inspect",
        "TrustHostKey", "Cancel", "GenerateSSHKey", "DescribeSSHKey", "SaveSSHKey", "StartSetup", "SetupStatus",
        "RefreshDetails", "SupportReport", "NeededSecrets", "ProvideSecrets", "Connect", "Disconnect", "Open",
        "OpenTerminal", "OpenHostTerminal", "SwitchChannel", "CheckForUpdates", "Update", "Revert", "Repair",
        "Remove", "RemoveWithoutWiping", "Forget"}) {
    EXPECT_NE(bound_->Find(name), nullptr) << name;
  }
  EXPECT_EQ(bound_->name(), "RemoteServerService");
}

// Each failing method returns the manager's error unchanged and writes one
// line with its action and, when it names a server, deployment=<id>.
TEST_F(RemoteServiceTest, AFailureIsLoggedOnceWithItsActionAndServer) {
  const std::string id = Saved();
  SavedConnection unknown_draft = manager_->Draft();
  unknown_draft.id = kUnknown;
  struct Case {
    std::string method;
    base::Json args;
    std::string action;
    std::string server;  // "" : no deployment key
  } cases[] = {
      {"StartAdding", {"Hetzner"}, "start-adding", ""},
      {"SaveDraft", base::Json::array({shell::ToJson(unknown_draft)}), "save-connection", kUnknown},
      {"Register", {"", RequestJson(Request{})}, "register", ""},
      {"Inspect", {id, ""}, "inspect", id},
      {"TrustHostKey", {id, "SHA256:nothing"}, "trust-host-key", id},
      {"GenerateSSHKey", base::Json::array({{{"passphrase", kPassphrase}, {"confirmPassphrase", "other"}}}), "generate-ssh-key", ""},
      {"SaveSSHKey", {id}, "save-ssh-key", id},
      {"StartSetup", {kUnknown}, "start-setup", kUnknown},
      {"RefreshDetails", {id}, "refresh-details", id},
      {"ProvideSecrets", {kUnknown, {{"password", kPassword}}}, "provide-sign-in", kUnknown},
      {"Connect", {kUnknown}, "connect", kUnknown},
      {"Open", {id}, "open", id},
      {"OpenTerminal", {kUnknown, 80, 24}, "open-terminal", kUnknown},
      {"OpenHostTerminal", {kUnknown, 80, 24}, "open-server-terminal", kUnknown},
      {"SwitchChannel", {id, "no-such-channel"}, "switch-channel", id},
      {"Update", {kUnknown}, "update", kUnknown},
      {"Revert", {kUnknown}, "revert", kUnknown},
      {"Repair", {kUnknown}, "repair", kUnknown},
      {"Remove", {id, "not the address"}, "remove", id},
      {"RemoveWithoutWiping", {id, "not the address"}, "remove-without-wiping", id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.args.dump());
    log_.Clear();
    base::Result<base::Json> r = Call(c.method, c.args);
    ASSERT_FALSE(r) << r->dump();
    std::vector<std::string> lines = FailureLines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log_.Lines());
    std::string head = "launcher: action=\"" + c.action + "\"";
    if (!c.server.empty()) head += " deployment=\"" + c.server + "\"";
    EXPECT_THAT(lines[0], StartsWith(head + (base::As<formerrors::List>(r.error()) ? " rejected: " : " failed: ")));
    EXPECT_THAT(lines[0], ::testing::EndsWith(base::EscapeForLog(r.error().Text())));
    for (const char* secret : {kPassword, kSudoPassword, kPassphrase}) EXPECT_THAT(lines[0], Not(HasSubstr(secret)));
  }
}

TEST_F(RemoteServiceTest, MethodsThatCannotFailWriteNoLine) {
  const std::string id = Saved();
  struct Case {
    std::string method;
    base::Json args;
    base::Json want;  // null: only that it answers
  } cases[] = {
      {"Servers", base::Json::array(), base::Json::array()},
      {"Adding", base::Json::array(), ""},
      {"Draft", base::Json::array(), shell::ToJson(manager_->Draft())},
      {"SetupStatus", {kUnknown}, shell::ToJson(manager_->SetupStatus(kUnknown))},
      {"SupportReport", {id}, manager_->SupportReport(id)},
      {"NeededSecrets", {kUnknown}, nullptr},
      {"NeededSecrets", {id}, base::Json::array()},
      {"Cancel", {kUnknown}, nullptr},
      {"Disconnect", {id}, nullptr},
      {"Forget", {kUnknown}, nullptr},  // nothing to forget is done at once
      {"DescribeSSHKey", {"not a key"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.args.dump());
    log_.Clear();
    base::Result<base::Json> r = Call(c.method, c.args);
    if (c.method == "DescribeSSHKey") {
      ASSERT_FALSE(r);
      EXPECT_EQ(test::FormMessage(r.error()), kUnreadableKeyMessage);
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    }
    EXPECT_EQ(FailureLines(), std::vector<std::string>{});
  }
}

TEST_F(RemoteServiceTest, ArgumentsReachTheManagerAsGiven) {
  ASSERT_TRUE(Call("StartAdding", {"own"}));
  EXPECT_EQ(*Call("Adding", base::Json::array()), "own");

  Request request = PasswordServer();
  request.address = "server.example.net";
  request.port = "2222";
  base::Result<base::Json> id = Call("Register", {"", RequestJson(request)});
  ASSERT_TRUE(id) << id.error().Text();
  ASSERT_TRUE(id->is_string());
  EXPECT_EQ(*Call("Servers", base::Json::array()), base::Json::array());  // no setup record yet
  SavedConnection draft = manager_->Draft();
  EXPECT_EQ(draft.id, id->get<std::string>());
  EXPECT_EQ(draft.request, request);

  // The draft comes back with its secrets held in memory; a save with a new
  // sudo password passes it on, and a dial signs in with what was given.
  draft.request.sudo_password = "sudo-2";
  base::Result<base::Json> saved = Call("SaveDraft", base::Json::array({shell::ToJson(draft)}));
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(manager_->Draft().request.sudo_password, "sudo-2");
  Open();  // a restart forgets the secrets
  EXPECT_EQ(*Call("NeededSecrets", base::Json::array({*id})), (base::Json{"password", "sudoPassword"}));
  ASSERT_TRUE(Call("ProvideSecrets", {*id, {{"password", "pw-3"}, {"sudoPassword", "sudo-3"}}}));
  ASSERT_FALSE(Call("Inspect", {*id, ""}));
  ASSERT_EQ(server_.Dials(), 1u);
  EXPECT_EQ(server_.requests[0].address, "server.example.net");
  EXPECT_EQ(server_.requests[0].port, "2222");
  EXPECT_EQ(server_.requests[0].password, "pw-3");
  EXPECT_EQ(server_.requests[0].sudo_password, "sudo-3");

  // A protected key made here is described as one, with its fingerprint.
  base::Result<base::Json> pair = Call("GenerateSSHKey", base::Json::array({{{"passphrase", kPassphrase}, {"confirmPassphrase", kPassphrase}}}));
  ASSERT_TRUE(pair) << pair.error().Text();
  base::Result<base::Json> key = Call("DescribeSSHKey", base::Json::array({(*pair)["privateKey"]}));
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ((*key)["algorithm"], "ED25519");
  EXPECT_EQ((*key)["protected"], true);
  EXPECT_THAT((*pair)["publicKey"].get<std::string>(), StartsWith("ssh-ed25519 "));
  EXPECT_THAT((*key)["fingerprint"].get<std::string>(), StartsWith("SHA256:"));
}

// The draft names a saved key's file only while that file holds the key:
// a file the user moved, deleted or overwrote is no copy of it, and the page
// offers the save again. Saving again makes it one.
TEST_F(RemoteServiceTest, TheDraftNamesASavedKeyOnlyWhileItsFileHoldsTheKey) {
  base::Result<KeyPair> pair = GenerateSshKey({});
  base::Result<KeyPair> other = GenerateSshKey({});
  ASSERT_TRUE(pair && other);
  base::Result<std::string> id = manager_->Register(
      "", Request{.address = "192.0.2.10", .port = "22", .user = "root", .method = "key", .private_key = pair->private_key});
  ASSERT_TRUE(id) << id.error().Text();
  base::Result<base::Json> saved = Call("SaveSSHKey", {*id});
  ASSERT_TRUE(saved) << saved.error().Text();
  const std::string path = saved->get<std::string>();
  const std::string held = *base::ReadFile(path);
  const auto shown = [&] { return (*Call("Draft", base::Json::array())).value("savedKeyPath", ""); };
  const auto put = [&](std::string_view content) { ASSERT_FALSE(base::WriteFileAtomic(path, content)); };
  EXPECT_EQ(shown(), path);

  struct Case {
    std::string what;
    std::function<void()> make;
    bool named;
  } cases[] = {
      {"deleted", [&] { ::unlink(path.c_str()); }, false},
      {"put back", [&] { put(held); }, true},
      {"overwritten with another key", [&] { put(other->private_key); }, false},
      {"cut short", [&] { put(held.substr(0, held.size() / 2)); }, false},
      {"with more after the key", [&] { put(held + held); }, false},
      {"a folder", [&] { ::unlink(path.c_str()); ::mkdir(path.c_str(), 0700); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    EXPECT_EQ(shown(), c.named ? path : "");
  }
  // Manager and sign-in file keep the note; the file made again is named.
  EXPECT_EQ(manager_->Draft().saved_key_path, path);
  ::rmdir(path.c_str());
  saved = Call("SaveSSHKey", {*id});
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->get<std::string>(), path);
  EXPECT_EQ(*base::ReadFile(path), held);
  EXPECT_EQ(shown(), path);
}

TEST_F(RemoteServiceTest, RefreshDetailsLeavesAServerInTheHandsOfItsSetup) {
  const std::string id = Saved();
  // A setup attempt stored as running that no worker follows reads
  // "disconnected": a connection is in charge, nothing is inspected.
  SetupStatus running;
  running.state = "running";
  running.attempt = "KBJ3YDXWN5LQ2ZT6HFPA7RMC4E";
  manager_.reset();
  dir_.Write("data/state/server_setup.json", base::Dump(base::OrderedJson{{id, shell::ToJson<SetupStatus, base::OrderedJson>(running)}}));
  Open();
  log_.Clear();
  base::Result<base::Json> status = Call("RefreshDetails", {id});
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ((*status)["state"], "disconnected");
  EXPECT_EQ(*status, shell::ToJson(manager_->SetupStatus(id)));
  EXPECT_EQ(server_.Dials(), 0u);
  EXPECT_EQ(FailureLines(), std::vector<std::string>{});
}

// The update methods of a server where Wintrope runs reach the release
// source; without one they fail, each with its own line, and the check
// also when nothing is asked of the server yet.
TEST_F(RemoteServiceTest, UpdatesOfAnInstalledServerFailWithTheirOwnLines) {
  const std::string id = Saved();
  SetupStatus ready;
  ready.state = "ready";
  ready.attempt = "KBJ3YDXWN5LQ2ZT6HFPA7RMC4E";
  ready.installed = true;
  ready.running = Release{"1.0.0", "amd64", "127.0.0.1:5000/wintrope/headless@sha256:" + std::string(64, 'a')};
  ready.release = ready.running;
  manager_.reset();
  dir_.Write("data/state/server_setup.json", base::Dump(base::OrderedJson{{id, shell::ToJson<SetupStatus, base::OrderedJson>(ready)}}));
  Open();
  for (std::string_view method : {"CheckForUpdates", "Update"}) {
    SCOPED_TRACE(method);
    log_.Clear();
    base::Result<base::Json> r = Call(method, {id});
    ASSERT_FALSE(r);
    std::vector<std::string> lines = FailureLines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log_.Lines());
    const std::string action = method == "Update" ? "update" : "check-for-updates";
    EXPECT_THAT(lines[0], StartsWith("launcher: action=\"" + action + "\" deployment=\"" + id + "\" rejected: "));
  }
  EXPECT_EQ(server_.Dials(), 0u);
  EXPECT_EQ(manager_->SetupStatus(id).state, "ready");
}

TEST_F(RemoteServiceTest, RefreshDetailsInspectsAnIdleServerAndReturnsOnlyTheError) {
  const std::string id = Saved();
  base::Result<base::Json> direct_error = Call("Inspect", {id, ""});
  ASSERT_FALSE(direct_error);
  log_.Clear();
  base::Result<base::Json> r = Call("RefreshDetails", {id});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), direct_error.error().Text());
  EXPECT_EQ(server_.Dials(), 2u);
  EXPECT_EQ(server_.requests[1].password, kPassword);
  ASSERT_EQ(FailureLines().size(), 1u);
  EXPECT_THAT(FailureLines()[0], StartsWith("launcher: action=\"refresh-details\" deployment=\"" + id + "\""));
}

// An inspection under way ends when the page cancels the call, and when it
// cancels the server's inspection; either way one line says so.
TEST_F(RemoteServiceTest, AnInspectionEndsWithTheCallOrTheServersCancel) {
  const std::string id = Saved();
  server_.hold = true;
  for (bool by_server : {false, true}) {
    SCOPED_TRACE(by_server ? "Cancel of the server" : "the call's context");
    log_.Clear();
    const size_t dials = server_.Dials();
    base::ScopedContext call = base::WithCancel(base::Context::Background());
    std::future<base::Result<base::Json>> inspecting =
        std::async(std::launch::async, [&] { return Call("Inspect", {id, ""}, call.ctx()); });
    server_.WaitForDials(dials + 1);
    if (by_server) {
      ASSERT_TRUE(Call("Cancel", {id}));
    } else {
      call.Cancel();
    }
    base::Result<base::Json> r = inspecting.get();
    ASSERT_FALSE(r);
    std::vector<std::string> lines = FailureLines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(log_.Lines());
    EXPECT_THAT(lines[0], StartsWith("launcher: action=\"inspect\" deployment=\"" + id + "\""));
    EXPECT_TRUE(base::Is(r.error(), base::Canceled())) << r.error().Text();
  }
}

TEST_F(RemoteServiceTest, OpenBeforeTheTunnelOpensNothing) {
  const std::string id = Saved();
  base::Result<base::Json> r = Call("Open", {id});
  ASSERT_FALSE(r);
  EXPECT_EQ(opened_, std::vector<std::string>{});
  EXPECT_EQ(FailureLines().size(), 1u);
  for (const std::string& line : log_.Lines()) EXPECT_THAT(line, Not(HasSubstr("browser")));
}

TEST_F(RemoteServiceTest, EachServerHasAContainerAndAHostTerminalKey) {
  // Sessions already live under the two keys are the ones the service
  // gives: no start function runs.
  const std::string id = Saved();
  auto quiet = [] { return base::Result<std::unique_ptr<terminalsession::Process>>(std::make_unique<QuietProcess>()); };
  base::Result<std::string> container = terminals_.Open("remote:" + id, quiet);
  base::Result<std::string> host = terminals_.Open("remote-host:" + id, quiet);
  ASSERT_TRUE(container && host);
  EXPECT_NE(*container, *host);

  EXPECT_EQ(*Call("OpenTerminal", {id, 80, 24}), *container);
  EXPECT_EQ(*Call("OpenHostTerminal", {id, 80, 24}), *host);
  EXPECT_EQ(server_.Dials(), 0u);
  // Another server's keys are its own.
  EXPECT_FALSE(Call("OpenTerminal", {kUnknown, 80, 24}));
  EXPECT_FALSE(Call("OpenHostTerminal", {kUnknown, 80, 24}));
  terminals_.Close();
}

// Arguments that do not fit are refused before the manager is called;
// values the form's rules refuse come back as field errors in their list
// form; nothing reaches the files or a dial.
TEST_F(RemoteServiceTest, BadInputIsRefusedClearlyAndNothingIsStored) {
  const std::string before = AuthFile();
  const std::string huge(1 << 20, 'a');
  auto request_with = [](std::function<void(Request&)> change) {
    Request r = PasswordServer();
    change(r);
    return RequestJson(r);
  };
  struct Case {
    std::string name;
    std::string method;
    base::Json args;
    std::string error;  // the start of the error's text, or the field of its list
    bool field_error = false;
  } cases[] = {
      {"no arguments", "Register", base::Json::array(), "takes 2 arguments, got 0"},
      {"not an array", "Connect", base::Json::object(), "takes 1 argument, got 0"},
      {"a number for the id", "Connect", {42}, "server is not a string"},
      {"a list for the request", "Register", {"", {1, 2}}, "request is not an object"},
      {"a port as a number", "Register", {"", {{"address", "192.0.2.1"}, {"port", 22}}}, "request.port is not a string"},
      {"columns beyond int", "OpenTerminal", {kUnknown, 1e12, 24}, "columns"},
      {"columns as text", "OpenTerminal", {kUnknown, "80", 24}, "columns is not"},
      {"a huge address", "Register", {"", request_with([&](Request& r) { r.address = huge; })}, "address", true},
      {"a control character in the address", "Register",
       {"", request_with([](Request& r) { r.address = "192.0.2.1\x07x"; })}, "address", true},
      {"a control character in the user", "Register",
       {"", request_with([](Request& r) { r.user = "ad\x01min"; })}, "user", true},
      {"a huge user", "Register", {"", request_with([&](Request& r) { r.user = huge; })}, "user", true},
      {"a huge private key", "Register", {"", request_with([&](Request& r) {
         r.method = "key";
         r.private_key = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + huge + "\n-----END OPENSSH PRIVATE KEY-----\n";
       })}, "privateKey", true},
      {"a huge port", "Register", {"", request_with([&](Request& r) { r.port = huge; })}, "port", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<base::Json> r = Call(c.method, c.args);
    ASSERT_FALSE(r);
    if (c.field_error) {
      EXPECT_THAT(test::FieldMessages(r.error()), StartsWith(c.error + "|"));
      std::optional<std::string> form = formerrors::Marshal(r.error());
      ASSERT_TRUE(form);
      EXPECT_TRUE(base::Json::parse(*form)["errors"].is_array()) << *form;
    } else {
      EXPECT_THAT(r.error().Text(), HasSubstr(c.error));
    }
  }
  EXPECT_EQ(AuthFile(), before);
  EXPECT_EQ(server_.Dials(), 0u);
  EXPECT_EQ(manager_->Draft().request.address, "");
  for (const std::string& line : log_.Lines()) {
    EXPECT_LT(line.size(), 4096u) << "a huge value reached the log";
    EXPECT_EQ(line.find('\n'), std::string::npos);
    for (const char* secret : {kPassword, kSudoPassword}) EXPECT_THAT(line, Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace wl::remotedeployment::bridge
