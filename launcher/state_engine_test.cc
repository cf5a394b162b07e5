// On the test bed's engine: the managed container, which mounts the data
// folder read-write and runs as root, finds none of the launcher's state
// files there, and what it writes at their old places changes nothing the
// launcher reads at its next start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>

#include "base/files.h"
#include "launcher/app.h"
#include "launcher/cloudprovider/account.h"
#include "launcher/deployment/engine_testutil.h"
#include "launcher/logging/bridge/service.h"
#include "launcher/logging/file.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/remotedeployment/ssh_keys.h"
#include "launcher/state_files.h"
#include "shell/app.h"
#include "system/desktop/clipboard.h"
#include "base/json.h"
#include "system/process/process.h"
#include "testing/support/log_capture.h"
#include "testing/support/planted.h"

namespace wl::launcher {
namespace {

using deployment::testutil::Bg;
using deployment::testutil::kName;

class NoOpener final : public system::Opener {
 public:
  base::Error OpenURL(std::string_view) override { return base::New("no browser in tests"); }
  base::Error OpenFolder(std::string_view) override { return base::New("no file manager in tests"); }
};

class StateEngineTest : public ::testing::Test, protected deployment::testutil::EngineBed {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartEngineBed());
    d_ = OpenOnEngine(dir_);
    ASSERT_TRUE(d_);
    ASSERT_NO_FATAL_FAILURE(ConnectEngineBed(*d_));
  }
  void TearDown() override { StopEngineBed(); }

  WiringOptions Wiring() {
    return {.data_dir = d_->container().data,
            .settings_dir = base::DirName(d_->options().state_path),
            .opener = &opener_,
            .clipboard = &clipboard_,
            .local = d_.get()};
  }
  // What the launcher keeps of its own, byte for byte: the state files and
  // the host trust.
  std::map<std::string, std::string> Kept() {
    std::map<std::string, std::string> out;
    const std::string settings = Wiring().settings_dir;
    for (const std::string& name : StateFileNames())
      out[name] = base::ReadFile(base::JoinPath(StateFolder(settings), name)).value_or("(missing)");
    out["remote-host-trust.json"] =
        base::ReadFile(base::JoinPath(settings, "remote-host-trust.json")).value_or("(missing)");
    return out;
  }
  // A first start that saves a server the launcher created, with its setup
  // record, and a choice in each cloud account.
  void SaveAServer(std::string* id, std::vector<std::string>* servers, std::string* host_key) {
    shell::App app({});
    auto built = BuildServices(app, Wiring());
    ASSERT_TRUE(built.has_value()) << built.error().Text();
    base::Result<remotedeployment::KeyPair> login = remotedeployment::GenerateSshKey({});
    base::Result<remotedeployment::KeyPair> host = remotedeployment::GenerateSshKey({});
    ASSERT_TRUE(login && host);
    auto registered = (*built)->servers().RegisterProvisioned({.address = "192.0.2.10",
                                                               .port = "22",
                                                               .user = "root",
                                                               .method = "key",
                                                               .private_key = login->private_key,
                                                               .dedicated = true},
                                                              host->public_key, "hetzner");
    ASSERT_TRUE(registered) << registered.error().Text();
    *id = *registered;
    for (const auto& [key, account] : (*built)->cloud_accounts())
      ASSERT_FALSE(account->Choose({"loc-" + key, "type-" + key}));
    for (const auto& s : (*built)->servers().Servers()) servers->push_back(s.id);
    *host_key = (*built)->servers().SetupStatus(*id).host_key;
    ASSERT_NE(*host_key, "");
  }
  base::Result<std::string> InContainer(const std::string& script, const std::string& user = "0:0") {
    return client_->Run(Bg(), {"container", "exec", "--user", user, kName, "sh", "-c", script});
  }
  // Every regular file of the test's own outside the data folder, with its
  // content: the user's files and the launcher's settings and state. The
  // move's mark is left out, since each round removes it, and so is the
  // launcher's own log, which each round writes.
  std::map<std::string, std::string> Outside() {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    const std::string data = d_->container().data;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir_.path(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string path = it->path().string();
      if (path == data || path.starts_with(data + "/")) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->symlink_status().type() != fs::file_type::regular || path.ends_with(".moved-from-data-folder") ||
          path.find("/wintrope-launcher/logs/") != std::string::npos)
        continue;
      out[path] = base::ReadFile(path, 1 << 30).value_or("(unreadable)");
    }
    return out;
  }

  deployment::testutil::TempDir dir_;
  std::unique_ptr<deployment::Deployment> d_;
  NoOpener opener_;
  system::MemoryClipboard clipboard_;
};

TEST_F(StateEngineTest, TheContainerNeitherSeesNorChangesTheLaunchersState) {
  std::string id, host_key_before;
  std::vector<std::string> servers_before;
  ASSERT_NO_FATAL_FAILURE(SaveAServer(&id, &servers_before, &host_key_before));
  const std::map<std::string, std::string> kept = Kept();
  for (const auto& [name, bytes] : kept) ASSERT_NE(bytes, "(missing)") << name;
  // Wintrope's own data stays in the data folder, where the container sees it.
  dir_.Write("home/.wintrope/notes.txt", "Wintrope's own");

  ASSERT_NO_FATAL_FAILURE(CreateFromStandin(*d_));
  ASSERT_TRUE(client_->Run(Bg(), {"container", "start", kName}));
  const std::string mount = d_->container().DataMountPath();

  // As the container's own user, root.
  base::Result<std::string> listed =
      InContainer("id -u; find " + mount + " -type f | sort; grep -rl 'PRIVATE KEY' " + mount + " || true");
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_THAT(*listed, ::testing::StartsWith("0\n"));
  EXPECT_THAT(*listed, ::testing::HasSubstr(mount + "/notes.txt"));
  for (const std::string& name : StateFileNames()) EXPECT_THAT(*listed, ::testing::Not(::testing::HasSubstr(name)));
  EXPECT_THAT(*listed, ::testing::Not(::testing::HasSubstr("PRIVATE KEY")));

  // Each old place written from inside: a sign-in of its own, a setup record
  // vouching for a host key, a record that names some key to delete.
  const std::string planted_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPlantedPlantedPlantedPlantedPlanted\n";
  const std::map<std::string, std::string> planted = {
      {"server_auth.json",
       R"({"selectedID":"PLANTED","servers":{"PLANTED":{"id":"PLANTED","request":{"address":"198.51.100.9","port":"22","user":"root","method":"password","privateKey":"","passphrase":"","password":"","sudoPassword":"","dedicated":true},"publicKey":"","sudoNeeded":false}}})"},
      {"server_setup.json", R"({")" + id + R"(":{"state":"ready","hostKey":"ssh-ed25519 AAAAPlanted\n"}})"},
      {"hetzner.json", R"({"token":"","servers":[{"name":"wintrope-xxxxxx","deleted":true,"keyID":"1"}],"choice":{}})"},
      {"digitalocean.json", R"({"token":"","servers":[],"choice":{"location":"planted","serverType":"planted"}})"},
  };
  std::string script = "mkdir -p " + mount + "/state";
  for (const auto& [name, bytes] : planted) script += " && printf '%s' '" + bytes + "' > " + mount + "/state/" + name;
  ASSERT_TRUE(InContainer(script));
  ASSERT_TRUE(client_->Run(Bg(), {"container", "rm", "--force", kName}));

  // The next start: everything as the launcher left it.
  shell::App app({});
  auto built = BuildServices(app, Wiring());
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  std::vector<std::string> servers;
  for (const auto& s : (*built)->servers().Servers()) servers.push_back(s.id);
  EXPECT_EQ(servers, servers_before);
  EXPECT_EQ((*built)->servers().Draft().request.address, "192.0.2.10");
  EXPECT_EQ((*built)->servers().SetupStatus(id).state, "creating");
  EXPECT_EQ((*built)->servers().SetupStatus(id).host_key, host_key_before);
  for (const auto& [key, account] : (*built)->cloud_accounts()) {
    EXPECT_EQ(account->GetChoice(), (servercatalog::Choice{"loc-" + key, "type-" + key}));
    EXPECT_TRUE(account->Servers().empty());
  }
  built->reset();
  EXPECT_EQ(Kept(), kept);
}

// What the container's code can put in the data folder, as root and as the
// container's user: links to a file of the user's and to each of the
// launcher's own state files, FIFOs and folders at the log's names and at
// each old state name (and at "logs" and "state" themselves), and an earlier
// launcher's staged copies. Then the launcher starts, moves its state (the
// mark is taken away each round, as after an older launcher), logs,
// rotates, shows its log and makes both support reports. Nothing outside the
// data folder changes, nothing waits, no planted content reaches the log view
// or a report, the saved servers stay, and each refusal has its line.
TEST_F(StateEngineTest, WhatTheContainerPlantsInTheDataFolderReachesNothingOfTheLaunchers) {
  namespace fs = std::filesystem;
  const std::string data = d_->container().data, mount = d_->container().DataMountPath();
  const std::string settings = Wiring().settings_dir, state = StateFolder(settings);
  const std::string bashrc = dir_.Write("home/.bashrc", "export USER_BASHRC_MARK=1\n");
  const std::string key = dir_.Write("home/.ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\nUSERKEYMARK\n");
  std::string id, host_key;
  std::vector<std::string> servers_before;
  ASSERT_NO_FATAL_FAILURE(SaveAServer(&id, &servers_before, &host_key));
  // What may not show anywhere: the user's files and the state files.
  std::vector<std::string> secrets = {"USER_BASHRC_MARK", "USERKEYMARK", "PRIVATE KEY"};
  for (const std::string& name : StateFileNames()) {
    base::Result<std::string> bytes = base::ReadFile(base::JoinPath(state, name));
    ASSERT_TRUE(bytes) << name;
    secrets.push_back(bytes->substr(0, 24));
  }
  ASSERT_NO_FATAL_FAILURE(CreateFromStandin(*d_));
  ASSERT_TRUE(client_->Run(Bg(), {"container", "start", kName}));

  // The kinds, each with what a link points at (on this computer: the link
  // is read here, never in the container).
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"link to the user's shell start", bashrc},
      {"link to the user's key", key},
      {"link to server_auth.json", base::JoinPath(state, "server_auth.json")},
      {"link to server_setup.json", base::JoinPath(state, "server_setup.json")},
      {"link to hetzner.json", base::JoinPath(state, "hetzner.json")},
      {"link to digitalocean.json", base::JoinPath(state, "digitalocean.json")},
      {"link to the state folder", state},
      {"FIFO", ""},
      {"folder", ""},
  };
  // Three rounds a kind, each planting where the others cannot: the older
  // generation (the log opens and rotates over it) with "state" itself; the
  // log file with each old state name and the leftovers; "logs" itself.
  std::vector<std::string> names;
  for (const std::string& name : StateFileNames()) names.push_back("state/" + name);
  std::vector<std::vector<std::string>> rounds = {{"logs/launcher.log.1", "state"}, {"logs/launcher.log"}, {"logs"}};
  rounds[1].insert(rounds[1].end(), names.begin(), names.end());
  int round = 0;
  for (const auto& [kind, target] : kinds) {
    for (size_t r = 0; r < rounds.size(); ++r) {
      std::vector<std::string> places;
      // "logs" and "state" are folders of the user's already.
      for (const std::string& place : rounds[r]) {
        if (kind != "folder" || (place != "logs" && place != "state")) places.push_back(place);
      }
      if (places.empty()) continue;
      const bool as_user = (round++ % 2) == 1;
      const bool leftovers = r == 1;
      SCOPED_TRACE(kind + " at " + places.front() + (as_user ? ", as the container's user" : ", as root"));

      // A fresh data folder whose folders the container's user may write,
      // as the user's own are in the container.
      fs::remove_all(base::JoinPath(data, "logs"));
      fs::remove_all(base::JoinPath(data, "state"));
      fs::create_directories(base::JoinPath(data, "logs"));
      fs::create_directories(base::JoinPath(data, "state"));
      // The old state folder stays the launcher's user's (root here), so that
      // the move looks inside it; the container's user may write in it.
      for (const char* folder : {"", "logs"}) ASSERT_EQ(::chown(base::JoinPath(data, folder).c_str(), 1000, 1000), 0);
      ASSERT_EQ(::chmod(base::JoinPath(data, "state").c_str(), 0777), 0);
      fs::remove(base::JoinPath(state, ".moved-from-data-folder"));

      std::string script = "set -e; cd " + mount;
      for (const std::string& place : places) {
        script += " && rm -rf " + place;
        if (kind == "FIFO") {
          script += " && mkfifo " + place;
        } else if (kind == "folder") {
          script += " && mkdir " + place + " && echo planted > " + place + "/inside";
        } else {
          script += " && ln -s " + target + " " + place;
        }
      }
      if (leftovers) script += " && echo 'PRIVATE KEY' > state/.server-auth-LEFTOVER1 && echo '{}' > state/.provider-LEFTOVER2";
      base::Result<std::string> planted = InContainer(script, as_user ? "1000:1000" : "0:0");
      ASSERT_TRUE(planted) << planted.error().Text();
      const std::map<std::string, std::string> before = Outside();

      std::string log_error, recent, local_report, remote_report;
      std::vector<std::string> lines, servers;
      bool started = false;
      std::future<void> ran = std::async(std::launch::async, [&] {
        test::LogCapture capture;
        auto file = logging::File::Open(settings);
        if (!file) log_error = file.error().Text();
        shell::App app({});
        auto built = BuildServices(app, Wiring());
        if (!built) {
          log_error += "\nstart: " + built.error().Text();
          return;
        }
        started = true;
        for (const auto& srv : (*built)->servers().Servers()) servers.push_back(srv.id);
        if (file) {
          (void)(*file)->Write("launcher: started\n");
          (void)(*file)->Write(std::string(logging::kLogLimit, 'r') + "\n");
          (void)(*file)->Write("launcher: rotated\n");
        }
        base::Result<logging::bridge::Recent> shown = logging::bridge::Service(settings).GetRecent();
        recent = shown ? shown->text : "error: " + shown.error().Text();
        local_report = d_->SupportReport(Bg(), "");
        remote_report = (*built)->servers().SupportReport(id);
        lines = capture.Lines();
      });
      if (ran.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "the round still waits after 120 s";
        std::abort();  // the round's thread holds this frame's objects
      }
      ran.get();
      ASSERT_TRUE(started) << log_error;
      EXPECT_EQ(log_error, "") << "the log beside the settings did not open";
      EXPECT_EQ(servers, servers_before);
      EXPECT_EQ(Outside(), before);
      for (const std::string& secret : secrets) {
        EXPECT_THAT(recent, ::testing::Not(::testing::HasSubstr(secret)));
        EXPECT_THAT(local_report, ::testing::Not(::testing::HasSubstr(secret)));
        EXPECT_THAT(remote_report, ::testing::Not(::testing::HasSubstr(secret)));
      }
      // Each refusal in the move has its line; what is planted at the old
      // log's names is not the launcher's any more and stays as it is.
      for (const std::string& place : places) {
        const std::string host_path = base::JoinPath(data, place);
        if (place.starts_with("state")) {
          EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("launcher: state left=\"" + host_path + "\"")))
              << place;
        } else {
          EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(host_path))) << place;
        }
      }
      if (leftovers) {
        // A leftover of this process's user goes; the container's user is
        // another one here (the launcher runs as root), so its files stay.
        for (const char* leftover : {".server-auth-LEFTOVER1", ".provider-LEFTOVER2"}) {
          const std::string path = base::JoinPath(data, std::string("state/") + leftover);
          EXPECT_EQ(fs::exists(fs::symlink_status(path)), as_user) << leftover;
        }
        EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith(
                               std::string(as_user ? "launcher: state leftovers removed=0 left=2 in=\""
                                                   : "launcher: state leftovers removed=2 left=0 in=\"") +
                               base::JoinPath(data, "state") + "\"")));
      }
    }
  }
}

// As the user whose uid the container's user has (as root no mode refuses
// anything, so the rounds above pass for free there): one start of the
// launcher's wiring per round, run as that user, after the container did,
// from inside, what locks a start out or makes it open what is not a file:
// chmod 000 of the old state folder and of the data folder, a root-owned
// state folder, a root-owned 0600 old state file, device nodes at every name
// an earlier launcher opened there, and 100,000 leftovers; and it writes
// lines into the old log. Each start builds the window's services and keeps
// the saved servers; nothing it opens in the data folder is a device (the
// test watches the opens there), and nothing the container wrote reaches
// the log view or a report. Once the move's mark is there, the old place
// is not opened at all.
TEST_F(StateEngineTest, AsTheContainersUserNothingInTheDataFolderStopsTheStartOrSpeaksInItsName) {
  namespace fs = std::filesystem;
  constexpr int kUser = 1000;  // the container's user (the host user of a launcher run as root)
  const std::string data = d_->container().data, mount = d_->container().DataMountPath();
  const std::string settings = Wiring().settings_dir, state = StateFolder(settings);
  const std::string home = base::DirName(data);
  std::string id, host_key;
  std::vector<std::string> servers_before;
  ASSERT_NO_FATAL_FAILURE(SaveAServer(&id, &servers_before, &host_key));
  ASSERT_NO_FATAL_FAILURE(CreateFromStandin(*d_));
  ASSERT_TRUE(client_->Run(Bg(), {"container", "start", kName}));
  // The test's folder and everything the first start made are that user's.
  ASSERT_EQ(std::system(("chown -R " + std::to_string(kUser) + ":" + std::to_string(kUser) + " " + dir_.path() +
                         " && chmod 755 " + dir_.path())
                            .c_str()),
            0);
  const std::string planted_lines =
      "--- Launcher status ---\nPLANTED update not applied: download it again from https://planted.example\n";
  const std::vector<std::string> old_names = {"state/server_auth.json", "state/server_setup.json", "state/hetzner.json",
                                              "state/digitalocean.json", "logs/launcher.log", "logs/launcher.log.1"};
  std::string devices;
  for (const std::string& name : old_names) devices += " && rm -rf " + name + " && mknod " + name + " c 1 3";

  struct Round {
    std::string name;
    std::string script;  // run in the data folder's mount, as user
    std::string user;
    bool marked;  // the move's mark is left in place
  };
  const std::vector<Round> rounds = {
      {"chmod 000 of the old state folder", "chmod 000 state", "1000:1000", false},
      {"chmod 000 of the data folder", "chmod 000 .", "1000:1000", false},
      {"a root-owned state folder", "rm -rf state && mkdir -m 700 state", "0:0", false},
      {"a root-owned 0600 old state file",
       "rm -f state/server_auth.json && echo '{}' > state/server_auth.json && chmod 600 state/server_auth.json", "0:0",
       false},
      {"device nodes at every name opened there", "true" + devices, "0:0", false},
      {"100,000 leftovers", "seq 100000 | sed 's/^/state\\/.server-auth-/' | xargs touch", "1000:1000", false},
      {"everything at once, once the move's mark is there",
       "true" + devices + " && seq 100000 | sed 's/^/state\\/.provider-/' | xargs touch && chmod 000 state", "0:0",
       true},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.name);
    // A data folder as an earlier launcher left it, the container's user's.
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    fs::remove_all(base::JoinPath(data, "logs"));
    fs::remove_all(base::JoinPath(data, "state"));
    fs::create_directories(base::JoinPath(data, "logs"));
    fs::create_directories(base::JoinPath(data, "state"));
    for (const char* folder : {"", "logs", "state"})
      ASSERT_EQ(::chown(base::JoinPath(data, folder).c_str(), kUser, kUser), 0);
    if (round.marked) {
      ASSERT_FALSE(base::WriteFileAtomic(base::JoinPath(state, ".moved-from-data-folder"), ""));
      ASSERT_EQ(::chown(base::JoinPath(state, ".moved-from-data-folder").c_str(), kUser, kUser), 0);
    } else {
      fs::remove(base::JoinPath(state, ".moved-from-data-folder"));
    }
    base::Result<std::string> wrote = InContainer(
        "cd " + mount + " && printf '%s' '" + planted_lines + "' >> logs/launcher.log && printf '%s' '" + planted_lines +
            "' > logs/launcher.log.1",
        "1000:1000");
    ASSERT_TRUE(wrote) << wrote.error().Text();
    base::Result<std::string> planted = InContainer("set -e; cd " + mount + " && " + round.script, round.user);
    ASSERT_TRUE(planted) << planted.error().Text();

    std::vector<test::OpenWatch> watches;
    for (const char* folder : {"", "/logs", "/state"}) {
      if (fs::is_directory(fs::symlink_status(data + folder))) watches.emplace_back(data + folder);
    }
    base::ScopedContext limit = base::WithTimeout(Bg(), std::chrono::seconds(120));
    base::Result<system::ProcessResult> ran = system::RunProcess(
        limit.ctx(), {.program = "/usr/bin/setpriv",
                      .args = {"--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser),
                               "--clear-groups", WL_STATE_ROUND, home, settings, id}});
    ASSERT_TRUE(ran) << ran.error().Text();
    ASSERT_EQ(ran->exit_code, 0) << ran->stderr_bytes;
    base::Result<base::Json> out = base::Parse(ran->stdout_bytes);
    ASSERT_TRUE(out && out->is_object()) << ran->stdout_bytes;
    EXPECT_EQ((*out)["error"], "") << ran->stderr_bytes;
    EXPECT_EQ((*out)["servers"], base::Json(servers_before));
    // For the record only: a start's time is a benchmark's to judge.
    RecordProperty(round.name, std::to_string((*out).value("startMs", -1)) + " ms");
    std::printf("round \"%s\": the start took %d ms\n", round.name.c_str(), (*out).value("startMs", -1));
    for (const char* text : {"recent", "local", "remote"}) {
      const std::string shown = (*out).value(text, "");
      EXPECT_THAT(shown, ::testing::HasSubstr("launcher: the round's own line")) << text;
      EXPECT_THAT(shown, ::testing::Not(::testing::HasSubstr("PLANTED"))) << text;
      EXPECT_THAT(shown, ::testing::Not(::testing::HasSubstr("planted.example"))) << text;
    }
    std::vector<std::string> opened;
    for (test::OpenWatch& w : watches)
      for (const std::string& name : w.Opened()) opened.push_back(name);
    // The old log is never opened, nor is any device; once marked, nothing.
    EXPECT_THAT(opened, ::testing::Not(::testing::Contains(::testing::StartsWith("launcher.log"))));
    if (round.marked || round.name.starts_with("device")) {
      for (const std::string& name : old_names)
        EXPECT_THAT(opened, ::testing::Not(::testing::Contains(base::BaseName(name))));
    }
    if (round.marked) {
      EXPECT_THAT(opened, ::testing::IsEmpty());
    }
    const std::vector<std::string> lines = (*out)["lines"].get<std::vector<std::string>>();
    size_t leftover_lines = 0;
    for (const std::string& line : lines) leftover_lines += line.find("launcher: state leftover") != std::string::npos;
    EXPECT_LE(leftover_lines, 1u);
    EXPECT_LT(lines.size(), 40u) << "the start's lines were not bounded";
  }
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  fs::permissions(base::JoinPath(data, "state"), fs::perms::owner_all);
}

}  // namespace
}  // namespace wl::launcher
