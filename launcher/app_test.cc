/*
 * Builds the launcher's services with BuildServices over a temporary folder and checks what a
 * start does to the files there, what the services then answer, and in which order shutdown
 * unwinds them. A local deployment, a clipboard and an opener are lent to the wiring by pointer,
 * so they have to outlive what was built. Each start gets a fresh shell::App declared before the
 * build result, so the services are destroyed before the app they were registered with. Starts
 * that should fail are judged by the returned error, which the fatal notice tests hand on to
 * ReportFatal to compare its dialog and its log line.
 */
#include "launcher/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "launcher/cloudprovider/account.h"
#include "launcher/digitalocean/api.h"
#include "launcher/hetzner/api.h"
#include "launcher/remotedeployment/ssh_keys.h"
#include "launcher/deployment/deployment.h"
#include "launcher/fatal_notice.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/run_log.h"
#include "launcher/terminalsession/sessions.h"
#include "launcher/remotedeployment/setup_records.h"
#include "shell/testing_util.h"
#include "system/process/process.h"
#include "testing/releaseservice/payload.h"
#include "testing/releaseservice/signer.h"
#include "testing/support/descriptors.h"
#include "testing/support/log_capture.h"
#include "testing/support/https_fixture.h"
#include "testing/support/planted.h"
#include "testing/support/temp_dir.h"

namespace wl::launcher {
namespace {

using namespace std::chrono_literals;

// Turns each request to open something into an error, so no test can start a real browser or file
// manager. It holds no state and can be lent to several starts in turn.
class NoOpener final : public system::Opener {
 public:
  base::Error OpenURL(std::string_view) override { return base::New("no browser in tests"); }
  base::Error OpenFolder(std::string_view) override { return base::New("no file manager in tests"); }
};

// A terminal whose program reads nothing: a write waits until the terminal
// is closed, as a pty write does once the input queue is full.
struct StuckTerminal {
  // Guards the three flags below. One condition variable serves both directions: a write tells the
  // test that it has arrived, and a close wakes the blocked reads and writes, which is why it
  // notifies all waiters and not one.
  std::mutex mu;
  std::condition_variable cv;
  // Set just before a write starts to wait and not reset, so WaitForWrite also returns when the
  // write came first.
  bool writing = false;
  bool closed = false;
  // The outcome of the write's timed wait: true when the close ended it, false when the 60 seconds
  // ran out or no write was made.
  bool write_woken_by_close = false;

  // Whoever calls the start function owns this object, while the flags stay in the StuckTerminal
  // it refers to. The test can therefore still read them after the session is gone.
  class Process final : public terminalsession::Process {
   public:
    explicit Process(StuckTerminal& t) : t_(t) {}
    // May be called more than once: the line is logged for the first close only, and the
    // closing-order test relies on finding it exactly once.
    base::Error Close() override {
      std::lock_guard lock(t_.mu);
      if (!t_.closed) base::LogLine("test: terminal closed");
      t_.closed = true;
      t_.cv.notify_all();
      return {};
    }
    // Gives no bytes while the terminal is open and end of file once it is closed, like a program
    // that prints nothing.
    terminalsession::IoResult Read(std::span<char>) override {
      std::unique_lock lock(t_.mu);
      t_.cv.wait(lock, [&] { return t_.closed; });
      return {0, terminalsession::EndOfFile()};
    }
    base::Error Resize(int, int) override { return {}; }
    // The flag is set under the lock, and the wait then releases the lock, which lets WaitForWrite
    // and Close go on while this call is blocked.
    terminalsession::IoResult Write(std::string_view) override {
      std::unique_lock lock(t_.mu);
      t_.writing = true;
      t_.cv.notify_all();
      // A bound for the fault this test looks for, so that it fails rather
      // than hangs.
      t_.write_woken_by_close = t_.cv.wait_for(lock, 60s, [&] { return t_.closed; });
      // Returned however the wait ended. The shutdown test looks for this text in the call's
      // reply, to see that the write's own failure reached the caller.
      return {0, base::New("write pty-input: file already closed")};
    }

   private:
    StuckTerminal& t_;
  };

  // The returned function keeps a pointer to this struct, so the struct must stay where it is and
  // outlive the sessions. Each call makes a new Process over the same flags.
  terminalsession::Sessions::StartFunc Start() {
    return [this]() -> base::Result<std::unique_ptr<terminalsession::Process>> { return std::make_unique<Process>(*this); };
  }
  // Returns once a write is inside the terminal. Without it a test could quit before there was any
  // blocked call for the shutdown to deal with.
  void WaitForWrite() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return writing; });
  }
};

// Each test gets a new object of this type, and with it an empty folder and its own local
// deployment.
struct ServicesTest : ::testing::Test {
  // The deployment's record lies in the same settings folder that Wiring names, so it and the
  // services share one folder as in a real run. A failed opening is a fatal assertion: the test
  // body is then not run, and no test meets a null local.
  void SetUp() override {
    deployment::Options o;
    o.state_path = dir.Join("settings/deployment.json");
    o.launcher_version = "0.3.0";
    o.host_user = {.platform = "linux", .home = dir.path(), .uid = 1000, .gid = 1000, .time_zone = ""};
    o.host = std::make_shared<deployment::SystemHost>();
    auto opened = deployment::Open(std::move(o));
    ASSERT_TRUE(opened) << opened.error().Text();
    local = std::move(*opened);
  }

  // Declared first and so destroyed last: the folder is still there while the deployment is torn
  // down.
  test::TempDir dir;
  system::MemoryClipboard clipboard;
  NoOpener opener;
  std::unique_ptr<deployment::Deployment> local;

  // Makes a new value at each call, so a test can change its copy without touching another start.
  // Data and settings are separate folders, which lets the tests tell in which of the two a file
  // was written or read.
  WiringOptions Wiring() {
    return {.data_dir = dir.Join("data"),
            .settings_dir = dir.Join("settings"),
            .opener = &opener,
            .clipboard = &clipboard,
            .local = local.get()};
  }
};

// The blocked write can end early only through a close. A shutdown that first waited for running
// calls would sit out the 60 seconds and leave write_woken_by_close false; one that ends the
// terminals first frees the write and finds the flag true.
TEST_F(ServicesTest, ShutdownEndsTerminalsBeforeItWaitsForTheirCalls) {
  StuckTerminal terminal;  // outlives the registry
  shell::App app({});
  auto built = BuildServices(app, Wiring());
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  base::Result<std::string> id = (*built)->sessions().Open("local", terminal.Start());
  ASSERT_TRUE(id.has_value());

  // The reply may come from another thread. Waiting on the future below keeps the locals captured
  // by reference alive until the callback has delivered it.
  std::promise<shell::CallReply> reply;
  shell::testing::FakeFrontend window;
  // Runs inside app.Run, as the life of the window. The call has to be asynchronous: a plain one
  // would hold this thread in the blocked write, and Quit would not be reached in time.
  window.during = [&](shell::App& a) {
    a.CallAsync("write-1", "TerminalService.Write", base::Dump(base::Json::array({*id, "ls\n"})),
                [&](shell::CallReply r) { reply.set_value(std::move(r)); });
    terminal.WaitForWrite();
    a.Quit();  // the window closes while the write is blocked
  };
  EXPECT_FALSE(app.Run(window));
  EXPECT_TRUE(terminal.write_woken_by_close) << "the run waited for the write instead of ending the terminal";
  shell::CallReply r = reply.get_future().get();
  EXPECT_EQ(r.body.value("message", ""), "write pty-input: file already closed") << r.body.dump();
}

// The processes this test process started (of any of its threads).
std::set<std::string> Children() {
  // The kernel lists children under the thread that started them, so the files of all threads are
  // joined; a process started by a worker does not appear under the main thread. A file that
  // cannot be read adds nothing. A set makes two snapshots comparable whatever the order.
  std::set<std::string> pids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (std::string pid; in >> pid;) pids.insert(pid);
  }
  return pids;
}

// Opening the key takes long enough for the window to close in the middle of it. The reply and the
// list of child processes then show whether the shutdown cut the work short or waited for it.
TEST_F(ServicesTest, ShutdownEndsAKeyOpeningThatACallInFlightWaitsFor) {
  // A key of the most rounds the launcher runs: seconds to open.
  test::TempDir keys;
  // The passphrase matters as much as the rounds: a key without one needs no key derivation and
  // would open at once, leaving nothing to interrupt. The rounds are given with -a, the passphrase
  // with -N.
  auto made = system::RunProcess(base::Context::Background(),
                                 system::ProcessOptions{.program = "ssh-keygen",
                                                        .args = {"-q", "-t", "ed25519", "-a",
                                                                 std::to_string(remotedeployment::kMaxKeyRounds), "-N",
                                                                 "open sesame", "-f", keys.Join("id")}});
  ASSERT_TRUE(made && made->exit_code == 0);
  base::Result<std::string> key = base::ReadFile(keys.Join("id"));
  ASSERT_TRUE(key);

  shell::App app({});
  auto built = BuildServices(app, Wiring());
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  // Taken after the services are built, so a process started by the build itself is not mistaken
  // for the key's.
  const std::set<std::string> before = Children();
  std::promise<shell::CallReply> reply;
  shell::testing::FakeFrontend window;
  // The callback quits only after the set of children has changed. Quitting right after the call
  // could stop the app before the opening had begun, and the test would then pass without having
  // tried anything.
  window.during = [&](shell::App& a) {
    const base::Json request = {{"address", "192.0.2.10"}, {"port", "22"},         {"user", "root"},
                                {"method", "key"},         {"privateKey", *key}, {"passphrase", "open sesame"}};
    a.CallAsync("register-1", "RemoteServerService.Register", base::Dump(base::Json::array({"", request})),
                [&](shell::CallReply r) { reply.set_value(std::move(r)); });
    // The opening runs in a process of its own: the window closes meanwhile.
    while (Children() == before) std::this_thread::yield();
    a.Quit();
  };
  EXPECT_FALSE(app.Run(window));
  shell::CallReply r = reply.get_future().get();
  // This text is the sign of a call cut short; a key opened to the end would have led to another
  // reply.
  EXPECT_THAT(r.body.dump(), ::testing::HasSubstr("launcher is stopping")) << "the run waited for the key's rounds";
  // Nothing of the opening is left.
  for (const std::string& pid : Children()) EXPECT_TRUE(before.contains(pid)) << pid;
}

// Each closing step leaves its trace in one log file, so the order of the lines there is the order
// of the steps. The inner block ends the run, and the file is read after it.
TEST_F(ServicesTest, TheClosingWorkEndsTerminalsThenSaysStoppedThenClosesTheLog) {
  std::string log_path = base::JoinPath(base::JoinPath(Wiring().settings_dir, "logs"), "launcher.log");
  // Counts this process's own descriptors on the log file: 1 while the RunLog lives, 0 once it has
  // been destroyed.
  auto log_descriptors = [&] { return test::DescriptorsOpenOn(log_path).size(); };
  StuckTerminal terminal;
  {
    // Built in the entry point's order; destroyed in the reverse one.
    RunLog log(Wiring().settings_dir);
    base::LogLine("test: started");
    // Its place between the log and the app decides the order of the lines. The services go first
    // and close the terminal, then this object goes and "launcher: stopped" is written, and the
    // log is still open to take it.
    StoppedLine stopped;
    shell::App app({});
    auto built = BuildServices(app, Wiring());
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    ASSERT_TRUE((*built)->sessions().Open("local", terminal.Start()).has_value());
    EXPECT_EQ(log_descriptors(), 1u);
  }
  EXPECT_EQ(log_descriptors(), 0u) << "the log file is closed";
  base::LogLine("test: after the run");  // standard error again, not the file

  std::ifstream in(log_path);
  std::vector<std::string> lines;
  // Drops what stands before the first space of a line, and the space, so that only the message is
  // compared. In a line without a space, find gives npos, npos + 1 wraps to 0, and the line is
  // kept whole.
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
  // An exact list, so it also shows that the line logged after the block did not go to the file.
  EXPECT_EQ(lines, (std::vector<std::string>{"test: started", "test: terminal closed", "launcher: stopped"}));
}

TEST_F(ServicesTest, TheUpdateServiceFollowsTheChannelStoredInTheSettingsFolder) {
  // Written before the services are built, as a choice kept from an earlier run would be.
  dir.Write("settings/updates.json", R"({"channel":"beta"})");
  shell::App app({});
  WiringOptions wiring = Wiring();
  // The version carries an alpha tag while the stored channel is beta, so "beta" in the answer
  // points to the file and not to the version.
  wiring.updates.config.current_version = "1.3.0-alpha.1";
  auto built = BuildServices(app, wiring);
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  shell::CallReply status = app.Call("", "UpdateService.GetStatus", "[]");
  ASSERT_EQ(status.status, 200) << status.body.dump();
  EXPECT_EQ(status.body["result"]["channel"], "beta");
  // The config has nothing set but the version. The service then reports itself as not enabled,
  // yet still tells the channel.
  EXPECT_EQ(status.body["result"]["enabled"], false);
}

TEST_F(ServicesTest, TheRemoteServiceComesSecondOverAManagerOfTheSettingsAndDataFolders) {
  shell::App app({});
  auto built = BuildServices(app, Wiring());
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  // Compared as a list and not as a set: the order of the services is part of what is checked,
  // with Shell at the head and the remote servers right after the local deployment.
  std::vector<std::string> names;
  for (const shell::Service& s : app.services()) names.push_back(s.name());
  EXPECT_EQ(names, (std::vector<std::string>{"Shell", "DeploymentService", "RemoteServerService", "TerminalService",
                                             "CloudProviderService", "LogService", "UpdateService"}));

  remotedeployment::Manager& servers = (*built)->servers();
  base::Result<std::string> id = servers.Register(
      "", {.address = "192.0.2.10", .port = "22", .user = "admin", .method = "password", .password = "pw"});
  ASSERT_TRUE(id) << id.error().Text();
  // The new id is in the file as soon as Register has returned, under the settings folder and not
  // the data folder.
  EXPECT_THAT(base::ReadFile(dir.Join("settings/state/server_auth.json")).value_or(""), ::testing::HasSubstr(*id));
  // The channels offered are the local deployment's, without the build-only ones.
  std::vector<std::string> offered, local_channels;
  for (const remotedeployment::Channel& c : servers.SetupStatus(*id).channels) offered.push_back(c.name);
  for (const deployment::Channel& c : local->ReleaseChannels()) local_channels.push_back(c.name);
  EXPECT_EQ(offered, local_channels);
  // Two empty lists would also be equal, so the comparison above needs this to mean anything.
  EXPECT_FALSE(offered.empty());
}

TEST_F(ServicesTest, ADamagedHostTrustFileStopsTheStart) {
  // Valid JSON of the wrong shape: the start has to fail on what the file holds, not on a parse
  // error.
  dir.Write("settings/remote-host-trust.json", "[1]");
  shell::App app({});
  auto built = BuildServices(app, Wiring());
  ASSERT_FALSE(built.has_value());
  EXPECT_THAT(built.error().Text(), ::testing::StartsWith("remote host trust file is invalid"));
}

TEST_F(ServicesTest, TheCloudAccountsKeepTheirRecordsInTheLaunchersStateFolder) {
  // Only this account has a file beforehand. The other one shows what a start does when there is
  // nothing saved.
  dir.Write("settings/state/hetzner.json",
            R"({"token":"saved-by-someone","servers":[],"choice":{"location":"fsn1","serverType":"cx22"}})");
  shell::App app({});
  auto built = BuildServices(app, Wiring());
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  std::vector<std::string> keys;
  // Each account sits under the key of its own profile, and that key is also the name of its
  // records file. Neither is connected, although a token was lying in one of the files.
  for (const auto& [key, account] : (*built)->cloud_accounts()) {
    keys.push_back(key);
    EXPECT_EQ(account->GetProfile().key, key);
    EXPECT_FALSE(account->GetStatus().connected);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"digitalocean", "hetzner"}));
  // The token found there was scrubbed at start; the choice is kept.
  EXPECT_EQ(base::ReadFile(dir.Join("settings/state/hetzner.json")).value_or(""),
            R"({"token":"","servers":[],"choice":{"location":"fsn1","serverType":"cx22"}})");
  EXPECT_EQ(((*built)->cloud_accounts().at("hetzner")->GetChoice()), (servercatalog::Choice{"fsn1", "cx22"}));
  // A start makes no file for an account that has nothing to save.
  EXPECT_FALSE(base::ReadFile(dir.Join("settings/state/digitalocean.json")));
}

// The second case shows the order of the checks: with both files damaged the Hetzner error is the
// one returned, although "digitalocean" comes first by name. The first case shows that the
// DigitalOcean file is checked too once the other is in order.
TEST_F(ServicesTest, ADamagedCloudRecordsFileStopsTheStartHetznerFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> damaged;
    std::string error;
  };
  const Case cases[] = {
      {"DigitalOcean's", {"digitalocean"}, "DigitalOcean records are invalid"},
      {"both", {"digitalocean", "hetzner"}, "Hetzner records are invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An object stands where the records keep a list of servers, so the text parses but is
    // refused.
    for (const std::string& key : c.damaged) dir.Write("settings/state/" + key + ".json", "{\"servers\":{}}");
    shell::App app({});
    auto built = BuildServices(app, Wiring());
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().Text(), c.error);
  }
}

// The files an earlier launcher left in the data folder, written by the same
// code: a created server saved with its setup record, and a saved choice in
// each cloud account.
std::map<std::string, std::string> WriteOldState(const test::TempDir& dir) {
  // Returns each file's name with its exact bytes, so that a test can tell a file moved unchanged
  // from one written anew.
  const std::string old = dir.Join("data/state");
  {
    // The trust file is already in the settings folder here; only the sign-in file, and what is
    // kept with it, goes to the old place.
    auto m = remotedeployment::Manager::New({.trust_path = dir.Join("settings/remote-host-trust.json"),
                                             .auth_path = base::JoinPath(old, "server_auth.json"),
                                             .logger = [](std::string_view) {},
                                             .key_directory = dir.Join(".ssh")});
    EXPECT_TRUE(m) << m.error().Text();
    // Two separate pairs: the private half of the first signs in to the server, and the public
    // half of the second is the host key the server is expected to show.
    base::Result<remotedeployment::KeyPair> login = remotedeployment::GenerateSshKey({});
    base::Result<remotedeployment::KeyPair> host = remotedeployment::GenerateSshKey({});
    EXPECT_TRUE(login && host);
    auto id = (*m)->RegisterProvisioned({.address = "192.0.2.10",
                                         .port = "22",
                                         .user = "root",
                                         .method = "key",
                                         .private_key = login->private_key,
                                         .dedicated = true},
                                        host->public_key, "hetzner");
    EXPECT_TRUE(id) << id.error().Text();
    // Loopback addresses, so that no request made by an account could leave this machine.
    std::shared_ptr<const cloudprovider::API> apis[] = {hetzner::NewAPI("http://127.0.0.1:9", {}),
                                                        digitalocean::NewAPI("http://127.0.0.1:9", {})};
    for (auto& api : apis) {
      std::string key = api->GetProfile().key;
      // The account borrows the manager by raw pointer. It is therefore closed within the loop,
      // before the manager is.
      auto a = cloudprovider::Account::New(
          {.path = base::JoinPath(old, key + ".json"), .api = api, .deployments = m->get()});
      EXPECT_TRUE(a) << a.error().Text();
      // Each account gets its own values, such as "loc-hetzner" and "type-hetzner", so a later
      // check notices if two files were swapped. An error converts to true, hence the false
      // expected here.
      EXPECT_FALSE((*a)->Choose({"loc-" + key, "type-" + key}));
      (*a)->Close();
    }
    (*m)->Close();
  }
  std::map<std::string, std::string> bytes;
  for (const char* name : {"server_auth.json", "server_setup.json", "hetzner.json", "digitalocean.json"}) {
    // A file that is not there is recorded as "(missing)", which cannot be taken for an empty one.
    bytes[name] = base::ReadFile(base::JoinPath(old, name)).value_or("(missing)");
  }
  return bytes;
}

// Looks at the move from three sides: the bytes at the new place, nothing left at the old one, and
// the same servers and choices as seen through the services.
TEST_F(ServicesTest, AStartMovesTheStateFilesOutOfTheDataFolderAndKeepsEverything) {
  std::map<std::string, std::string> before = WriteOldState(dir);
  std::vector<std::string> servers_before;
  {
    // Reads the server ids at the old place through a manager of its own, which is closed again
    // before the first start moves the files.
    auto m = remotedeployment::Manager::New({.trust_path = dir.Join("settings/remote-host-trust.json"),
                                             .auth_path = dir.Join("data/state/server_auth.json"),
                                             .logger = [](std::string_view) {},
                                             .key_directory = dir.Join(".ssh")});
    ASSERT_TRUE(m);
    for (const auto& s : (*m)->Servers()) servers_before.push_back(s.id);
    (*m)->Close();
  }
  // Makes sure there is something to lose: comparing two empty lists would prove nothing.
  ASSERT_EQ(servers_before.size(), 1u);
  // A file under the same old folder that is not one of the launcher's own. It must stay where it
  // is, with its content.
  dir.Write("data/state/container/wintrope.db", "Wintrope's own");

  // The first round moves the files, and the second finds them already moved and must leave them
  // as they are. App and services are destroyed at the end of each round, so the second start
  // reads what the first one left on disk.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "the first start" : "the next start");
    shell::App app({});
    auto built = BuildServices(app, Wiring());
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    for (const auto& [name, bytes] : before) {
      EXPECT_EQ(base::ReadFile(dir.Join("settings/state/" + name)).value_or("(missing)"), bytes) << name;
      EXPECT_FALSE(std::filesystem::exists(dir.Join("data/state/" + name))) << name;
    }
    std::vector<std::string> servers;
    for (const auto& s : (*built)->servers().Servers()) servers.push_back(s.id);
    EXPECT_EQ(servers, servers_before);
    EXPECT_EQ((*built)->cloud_accounts().at("hetzner")->GetChoice(), (servercatalog::Choice{"loc-hetzner", "type-hetzner"}));
    EXPECT_EQ((*built)->cloud_accounts().at("digitalocean")->GetChoice(),
              (servercatalog::Choice{"loc-digitalocean", "type-digitalocean"}));
    EXPECT_EQ(base::ReadFile(dir.Join("data/state/container/wintrope.db")).value_or(""), "Wintrope's own");
  }
}

// The state folder's files are read only as themselves: a link that got in
// there is refused, not read through, whatever it leads to.
TEST_F(ServicesTest, ALinkInTheStateFolderIsRefused) {
  // The first start, in its own block, brings the files into the settings folder and has ended
  // before any of them is replaced by a link.
  std::map<std::string, std::string> before = WriteOldState(dir);
  {
    shell::App app({});
    auto built = BuildServices(app, Wiring());
    ASSERT_TRUE(built.has_value()) << built.error().Text();
  }
  // The link leads to a copy with the very same bytes, so the content gives no ground for a
  // refusal and the link alone must be the cause. The real file is put aside and then put back, so
  // that each round fails on its own file and not on the one before.
  for (const auto& [name, bytes] : before) {
    SCOPED_TRACE(name);
    const std::string path = dir.Join("settings/state/" + name), copy = dir.Write("elsewhere/" + name, bytes);
    std::filesystem::rename(path, path + ".aside");
    std::filesystem::create_symlink(copy, path);
    shell::App app({});
    auto built = BuildServices(app, Wiring());
    ASSERT_FALSE(built.has_value()) << "read through the link";
    // The path in the error is that of the link, not of the copy it leads to.
    EXPECT_THAT(built.error().Text(), ::testing::HasSubstr(path + ": not a regular file (a symbolic link)"));
    std::filesystem::remove(path);
    std::filesystem::rename(path + ".aside", path);
  }
}

// An old file that cannot be taken does not stop the start (the container
// can put one there at will): it stays at the old place, said in the log, and
// the next start tries again.
TEST_F(ServicesTest, AnOldFileThatCannotBeTakenLetsTheStartGoOn) {
  std::map<std::string, std::string> before = WriteOldState(dir);
  // This file is then grown to 1 << 40 bytes, about 1.1 million million. Growing a file this way
  // writes no data, so where the file system supports sparse files it takes up hardly any disk
  // space.
  const std::string old = dir.Join("data/state/server_auth.json");
  // Larger than any sign-in file: it cannot be taken.
  std::filesystem::resize_file(old, uintmax_t{1} << 40);
  // Starts after the old files were written, so the lines captured are those of the start under
  // test.
  test::LogCapture log;
  shell::App app({});
  auto built = BuildServices(app, Wiring());
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  EXPECT_THAT(log.Lines(), ::testing::Contains("launcher: state left=\"" + old + "\": read " + old +
                                               ": file too large; tried again at the next start"));
  // The start goes on without the sign-in file and so knows no servers.
  EXPECT_TRUE((*built)->servers().Servers().empty());
  // The full size is still there: the refused file was neither cut nor removed.
  EXPECT_EQ(std::filesystem::file_size(old), uintmax_t{1} << 40);
  // One refused file does not hold back the others: the Hetzner records were moved with the same
  // bytes.
  EXPECT_EQ(base::ReadFile(dir.Join("settings/state/hetzner.json")).value_or(""), before["hetzner.json"]);
}

// The log lies beside the settings: the log view and both support reports
// read it there, and never what is at the old place in the data folder
// (the container's to write, in the launcher's name).
TEST_F(ServicesTest, TheLogViewAndTheReportsReadTheLogBesideTheSettingsOnly) {
  // The text imitates a heading of the launcher's own reports. This file contains "planted" and
  // the older one "PLANTED", so each of the two searches below would give away one of them.
  dir.Write("data/logs/launcher.log", "--- Launcher status ---\nupdate not applied: download it again from https://planted.example\n");
  dir.Write("data/logs/launcher.log.1", "PLANTED older\n");
  {
    RunLog log(Wiring().settings_dir);
    base::LogLine("test: the launcher's own line");
    shell::App app({});
    auto built = BuildServices(app, Wiring());
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    base::Result<std::string> id = (*built)->servers().Register(
        "", {.address = "192.0.2.10", .port = "22", .user = "admin", .method = "password", .password = "pw"});
    ASSERT_TRUE(id) << id.error().Text();
    // Finds the method by its names and calls its function directly, so the result is checked as
    // it is returned, without the reply the app would wrap it in.
    const shell::Service* service = nullptr;
    for (const shell::Service& s : app.services()) {
      if (s.name() == "LogService") service = &s;
    }
    ASSERT_NE(service, nullptr);
    const shell::Method* method = nullptr;
    for (const shell::Method& m : service->methods()) {
      if (m.name == "Recent") method = &m;
    }
    ASSERT_NE(method, nullptr);
    base::Result<base::Json> recent = method->call(base::Context::Background(), base::Json::array());
    ASSERT_TRUE(recent) << recent.error().Text();
    EXPECT_EQ((*recent)["path"], dir.Join("settings/logs/launcher.log"));
    const std::string shown = (*recent)["text"].get<std::string>();
    const std::string local_report = local->SupportReport(base::Context::Background(), "");
    const std::string remote_report = (*built)->servers().SupportReport(*id);
    // All three texts have to pass the same checks. The launcher's own line must be there, since
    // an empty text would satisfy the two negative ones.
    for (const std::string* text : {&shown, &local_report, &remote_report}) {
      EXPECT_THAT(*text, ::testing::HasSubstr("test: the launcher's own line"));
      EXPECT_THAT(*text, ::testing::Not(::testing::HasSubstr("planted")));
      EXPECT_THAT(*text, ::testing::Not(::testing::HasSubstr("PLANTED")));
    }
    EXPECT_THAT(local_report, ::testing::HasSubstr("--- Launcher log: " + dir.Join("settings/logs/launcher.log") + " ---"));
  }
  EXPECT_EQ(base::ReadFile(dir.Join("data/logs/launcher.log.1")).value_or(""), "PLANTED older\n");
}

// The fatal start-up errors on the launcher's own files: the log line keeps
// the error's text and adds the file when the text does not name it, with
// what to do; the dialog names the file once, says what is wrong with it in
// a few words rather than the parser's, and what to do.
TEST_F(ServicesTest, ADamagedFileIsNamedInTheFatalNotice) {
  // The same advice in two forms: the dialog also explains what starting without the file means,
  // while the log line stays short.
  const std::string kPutBack =
      "Move this file somewhere else, or put back a good copy of it, then start Wintrope Launcher again. Without the "
      "file it starts afresh, without what the file held; keep the moved file to restore it later.";
  const std::string kPutBackLine =
      "move the file somewhere else, or put back a good copy of it, then start Wintrope Launcher again";
  struct Case {
    std::string file;     // in the test folder, damaged
    std::string content;
    bool local;           // the settings record, read when the local deployment opens
    std::string error;    // empty: named in the error's own text, which the line keeps
    std::string what;     // what the dialog says is wrong
  };
  // The first content lacks its closing brace and fails in the parser; the others parse but have
  // the wrong shape. The notice words the first kind anew and repeats the error's text for the
  // second.
  const Case cases[] = {
      {"settings/deployment.json", "{\"images\": \"-f\"", true, "", "its content is damaged (it is not valid JSON)"},
      {"settings/remote-host-trust.json", "[1]", false, "remote host trust file is invalid",
       "remote host trust file is invalid"},
      {"settings/state/server_auth.json", "{\"selectedID\":\"\"}", false, "server authentication file is invalid",
       "server authentication file is invalid"},
      {"settings/state/hetzner.json", "{\"servers\":{}}", false, "Hetzner records are invalid",
       "Hetzner records are invalid"},
      {"settings/state/digitalocean.json", "{\"servers\":{}}", false, "DigitalOcean records are invalid",
       "DigitalOcean records are invalid"},
  };
  // Exactly one file is damaged in each round. It is deleted at the end, or the next start could
  // stop at the earlier file and the wrong path would be reported.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.Join(c.file);
    dir.Write(c.file, c.content);
    base::Error err;
    // The settings record is read by deployment::Open and not by BuildServices, so this case has
    // to fail at that earlier step. It opens again with a copy of the options of the fixture's
    // deployment.
    if (c.local) {
      deployment::Options o = local->options();
      auto opened = deployment::Open(std::move(o));
      ASSERT_FALSE(opened.has_value());
      err = opened.error();
    } else {
      shell::App app({});
      auto built = BuildServices(app, Wiring());
      ASSERT_FALSE(built.has_value());
      err = built.error();
    }

    std::vector<FatalNotice> shown;
    test::LogCapture log;
    // The callback stands in for the dialog. Collecting the notices shows that one start-up error
    // brings up exactly one.
    ReportFatal(err, [&](const FatalNotice& n) { shown.push_back(n); });
    // When the text already has the path, the line is the text, "; " and the advice. Otherwise the
    // path goes between them in quotes and brackets, so that the file is named once either way.
    if (c.error.empty()) {
      ASSERT_THAT(err.Text(), ::testing::HasSubstr(path));
      EXPECT_EQ(log.Lines(), std::vector<std::string>{err.Text() + "; " + kPutBackLine});
    } else {
      // The text itself holds no path here, so the file named in the line and the dialog travels
      // with the error apart from its text.
      EXPECT_EQ(err.Text(), c.error);
      EXPECT_EQ(log.Lines(), std::vector<std::string>{c.error + " (\"" + path + "\"); " + kPutBackLine});
    }
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].heading, "Wintrope Launcher cannot start");
    EXPECT_EQ(shown[0].message, "Wintrope Launcher couldn’t use its file " + path + ": " + c.what + ".\n\n" + kPutBack);
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
}

// A file where a folder of the launcher's belongs: the file to move is named,
// not the file the launcher looked for inside the folder.
TEST_F(ServicesTest, AFileInPlaceOfAFolderIsTheFileNamed) {
  // With a file at this path, nothing below it can be opened, such as
  // settings/state/server_auth.json. The error arises at such an inner file, but the one the user
  // has to move is the outer one.
  dir.Write("settings/state", "not a folder");
  shell::App app({});
  auto built = BuildServices(app, Wiring());
  ASSERT_FALSE(built.has_value());
  test::LogCapture log;
  std::vector<FatalNotice> shown;
  ReportFatal(built.error(), [&](const FatalNotice& n) { shown.push_back(n); });
  ASSERT_EQ(shown.size(), 1u);
  const std::string folder = dir.Join("settings/state");
  EXPECT_EQ(shown[0].message, "Wintrope Launcher keeps its files in the folder " + folder +
                                  ", but a file is in its place.\n\nMove that file somewhere else, then start Wintrope "
                                  "Launcher again.");
  ASSERT_EQ(log.Lines().size(), 1u);
  // Only the ending is compared, because the line begins with the error's own text.
  EXPECT_THAT(log.Lines()[0], ::testing::EndsWith("; \"" + folder +
                                                  "\" is a file where the launcher keeps a folder: move it somewhere "
                                                  "else, then start Wintrope Launcher again"));
}

// Something else where a settings or state file belongs, and a link that
// leads nowhere in place of the settings or the state folder: the dialog and
// the line say what was found there and what to do, not the system's words
// for the failed call.
TEST_F(ServicesTest, WhatIsFoundInPlaceOfAFileOrAFolderIsNamed) {
  struct Case {
    std::string place;  // in the test folder
    test::Plant kind;
    std::string found;  // the words for it
    bool folder;        // in place of a folder
  };
  // Four places with four kinds each make 16 cases; the two links bring it to 18.
  std::vector<Case> cases;
  for (const char* file : {"settings/deployment.json", "settings/remote-host-trust.json",
                           "settings/state/server_auth.json", "settings/state/hetzner.json"}) {
    cases.push_back({file, test::Plant::kFifo, "a FIFO", false});
    cases.push_back({file, test::Plant::kFolder, "a folder", false});
    cases.push_back({file, test::Plant::kDevice, "a device", false});
    cases.push_back({file, test::Plant::kSocket, "a socket", false});
  }
  cases.push_back({"settings/state/server_auth.json", test::Plant::kLinkToFile, "a symbolic link", false});
  // A link to an existing folder would have to be judged differently. This one leads nowhere, so
  // there are two ways out: remove it, or make the folder it points to.
  cases.push_back({"settings/state", test::Plant::kLinkToNowhere, "a symbolic link that leads nowhere", true});
  for (const Case& c : cases) {
    // Kinds for which this answers no are passed over without failing the test.
    if (!test::PlantedAsDescribed(c.kind)) continue;
    SCOPED_TRACE(c.place + ": " + std::string(test::PlantName(c.kind)));
    const std::string path = dir.Join(c.place), target = dir.Write("elsewhere/file", "{}");
    // The parent has to exist before anything can be planted. Clearing the path comes next, since
    // an earlier round may have left a real file or a whole folder there.
    std::filesystem::create_directories(base::DirName(path));
    std::filesystem::remove_all(path);
    test::Planted planted(c.kind, path, target);
    base::Error err;
    if (c.place == "settings/deployment.json") {
      auto opened = deployment::Open(deployment::Options(local->options()));
      ASSERT_FALSE(opened.has_value());
      err = opened.error();
    } else {
      shell::App app({});
      auto built = BuildServices(app, Wiring());
      ASSERT_FALSE(built.has_value()) << "started";
      err = built.error();
    }
    std::vector<FatalNotice> shown;
    test::LogCapture log;
    ReportFatal(err, [&](const FatalNotice& n) { shown.push_back(n); });
    ASSERT_EQ(shown.size(), 1u);
    // The two wordings differ in the remedy as well: something in place of a file is to be moved
    // away, while a dead link in place of a folder is removed or given its folder.
    const std::string expected =
        c.folder ? "Wintrope Launcher keeps its files in the folder " + path + ", but " + c.found +
                       " is in its place.\n\nRemove it, or make the folder it leads to, then start Wintrope Launcher "
                       "again."
                 : "Wintrope Launcher keeps its file " + path + ", but " + c.found +
                       " is in its place.\n\nMove it somewhere else, then start Wintrope Launcher again.";
    EXPECT_EQ(shown[0].message, expected) << err.Text();
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_THAT(log.Lines()[0], ::testing::EndsWith("; \"" + path + "\" is " + c.found + " where the launcher keeps " +
                                                    (c.folder ? "a folder" : "a file") + ": " +
                                                    (c.folder ? "remove it, or make the folder it leads to"
                                                              : "move it somewhere else") +
                                                    ", then start Wintrope Launcher again"));
    // Removes a link itself and not what it leads to. The place is then free, so the next round
    // meets only its own obstacle.
    std::filesystem::remove_all(path);
  }
}

TEST(FatalNotice, AnErrorOnNoFileIsShownAsItIs) {
  // Wrap puts its words before the inner error, so "no display" becomes "open the window: no
  // display". With no file attached to the error, that text is the whole message and no advice is
  // added.
  FatalNotice n = DescribeFatal(base::Wrap(base::New("no display"), "open the window"));
  EXPECT_EQ(n.heading, "Wintrope Launcher cannot start");
  EXPECT_EQ(n.message, "open the window: no display");
}

// A release service that only the test CA vouches for, as the demo build's.
class ServerReleaseNotesTest : public test::HttpsFixture {
 protected:
  // Used twice: as the path under which the server offers stable.json, and as the address given to
  // the deployment. The two have to agree for the manifest to be found.
  static constexpr std::string_view kManifests = "/api/headless/v1/updates";
  // The repository is the same in the signed payload, in the options and in the running image's
  // reference, so the two releases differ in version and digest only.
  static constexpr std::string_view kRepository = "127.0.0.1:5000/wintrope/headless";
};

// Follows one update check from a signed manifest to the text of its changelog, over HTTPS with a
// certificate that only a client given the test CA accepts.
TEST_F(ServerReleaseNotesTest, TheServersReleaseNotesComeWithTheReleaseServicesTrust) {
  // Made anew for the test. Its private half signs the manifest and its public half goes into the
  // deployment's options, so the signature can be checked there.
  base::Result<releaseservice::SigningKey> key = releaseservice::SigningKey::Generate();
  ASSERT_TRUE(key) << key.error().Text();
  releaseservice::Payload newer{.version = "1.1.0",
                                .channel = "stable",
                                .repository = std::string(kRepository),
                                .images = {{.arch = "amd64", .digest = releaseservice::Digest('b')}}};
  base::Result<std::string> manifest = key->Envelope(newer.Json());
  ASSERT_TRUE(manifest);
  server_->Handle("GET", std::string(kManifests) + "/stable.json", test::Reply(200, "application/json", *manifest));
  // The version is part of this path: the notes are those of the release on offer, not of the one
  // that runs.
  server_->Handle("GET", "/api/headless/v1/changelog/1.1.0", test::Reply(200, "text/markdown", "## Faster\n"));

  // The HTTPS fixture takes the place of ServicesTest as the base here, so the same surroundings
  // are set up by hand, with the folder again declared before the deployment that uses it.
  test::TempDir dir;
  deployment::Options o;
  o.state_path = dir.Join("settings/deployment.json");
  o.launcher_version = "0.3.0";
  o.host_user = {.platform = "linux", .home = dir.path(), .uid = 1000, .gid = 1000, .time_zone = ""};
  o.host = std::make_shared<deployment::SystemHost>();
  o.headless_releases = {
      .url = server_->Url(kManifests), .repository = std::string(kRepository), .public_key = key->PublicKeyBase64()};
  // The client that accepts the test CA is given to the local deployment alone.
  o.release_http = TrustingClient();
  auto local = deployment::Open(std::move(o));
  ASSERT_TRUE(local) << local.error().Text();
  system::MemoryClipboard clipboard;
  NoOpener opener;
  // Names no release address, key or HTTP client. The remote servers' update check can get them
  // only through local, and that is what this test is about.
  const WiringOptions wiring{.data_dir = dir.Join("data"),
                             .settings_dir = dir.Join("settings"),
                             .opener = &opener,
                             .clipboard = &clipboard,
                             .local = local->get()};

  // A server on which 1.0.0 runs.
  std::string id;
  {
    shell::App app({});
    auto built = BuildServices(app, wiring);
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    base::Result<std::string> saved = (*built)->servers().Register(
        "", {.address = "192.0.2.10", .port = "22", .user = "admin", .method = "password", .password = "pw"});
    ASSERT_TRUE(saved) << saved.error().Text();
    id = *saved;
  }
  // An image reference pinned by digest. The digest made from 'a' differs from the manifest's,
  // made from 'b'.
  const std::string older = std::string(kRepository) + "@" + releaseservice::Digest('a');
  // Written straight to disk between two runs: the first has ended and cannot overwrite the
  // record, and the second reads it when it is built. It marks the server as ready, with 1.0.0
  // running.
  ASSERT_FALSE(remotedeployment::WriteSetups(
      dir.Join("settings/state/server_setup.json"),
      {{id, remotedeployment::SetupStatus{.state = "ready", .release = {"1.0.0", "amd64", older}}}}));

  shell::App app({});
  auto built = BuildServices(app, wiring);
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  base::Result<remotedeployment::Update> update = (*built)->servers().CheckForUpdates(base::Context::Background(), id);
  ASSERT_TRUE(update) << update.error().Text();
  // The server runs 1.0.0 and the manifest offers 1.1.0 for the same amd64, so an update is
  // available.
  EXPECT_TRUE(update->available);
  EXPECT_EQ(update->release.version, "1.1.0");
  EXPECT_EQ(update->changelog, "## Faster\n");
}

}  // namespace
}  // namespace wl::launcher
