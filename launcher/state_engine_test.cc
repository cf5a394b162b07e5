// On the test bed's engine: the managed container, which mounts the data
// folder read-write and runs as root, finds none of the launcher's state
// files there, and what it writes at their old places changes nothing the
// launcher reads at its next start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/files.h"
#include "launcher/app.h"
#include "launcher/cloudprovider/account.h"
#include "launcher/deployment/engine_testutil.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/remotedeployment/ssh_keys.h"
#include "launcher/state_files.h"
#include "shell/app.h"
#include "system/desktop/clipboard.h"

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
  base::Result<std::string> InContainer(const std::string& script) {
    return client_->Run(Bg(), {"container", "exec", kName, "sh", "-c", script});
  }

  deployment::testutil::TempDir dir_;
  std::unique_ptr<deployment::Deployment> d_;
  NoOpener opener_;
  system::MemoryClipboard clipboard_;
};

TEST_F(StateEngineTest, TheContainerNeitherSeesNorChangesTheLaunchersState) {
  std::string id, host_key_before;
  std::vector<std::string> servers_before;
  {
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
    id = *registered;
    for (const auto& [key, account] : (*built)->cloud_accounts())
      ASSERT_FALSE(account->Choose({"loc-" + key, "type-" + key}));
    for (const auto& s : (*built)->servers().Servers()) servers_before.push_back(s.id);
    host_key_before = (*built)->servers().SetupStatus(id).host_key;
    ASSERT_NE(host_key_before, "");
  }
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

}  // namespace
}  // namespace wl::launcher
