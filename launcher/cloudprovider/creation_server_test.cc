// A server created through the Hetzner fake whose public address leads to
// the server test host: the host gets the login key the provider was given
// and the host key the user data carries, as the provider and cloud-init
// would, and creation goes on over real SSH, trusting that preset key
// without asking, into a whole setup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "launcher/cloudprovider/account.h"
#include "launcher/cloudprovider/creation_testing.h"
#include "launcher/hetzner/api.h"
#include "launcher/hetzner/fake.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/remotedeployment/server_fixture.h"
#include "testing/support/server.h"
#include "testing/support/temp_dir.h"

namespace wl::cloudprovider {
namespace {

using namespace std::chrono_literals;
using base::Json;
using Host = remotedeployment::test::Server;

// The test host is reached on loopback; a created server's SSH port is 22,
// which the relay's port stands in for.
constexpr std::string_view kAddress = "127.0.0.1";

// The private key text of the document's literal block.
std::string HostPrivateKey(const std::string& user_data) {
  const std::string opener = "  ed25519_private: |\n";
  size_t at = user_data.find(opener);
  if (at == std::string::npos) return {};
  std::string key;
  for (at += opener.size(); user_data.compare(at, 4, "    ") == 0;) {
    size_t end = user_data.find('\n', at);
    key += user_data.substr(at + 4, end - at - 4) + "\n";
    at = end + 1;
  }
  return key;
}

// The test host as the test found it, however the test ends.
struct Restore {
  Restore() { Host::Reset(); }
  ~Restore() { Host::Reset(); }
};

TEST(CreationServerTest, ACreatedServerIsSetUpOverSshWithItsPresetHostKey) {
  Restore restore;
  wl::test::TempDir dir;
  auto ca = httptest::TestCa::Create();
  ASSERT_TRUE(ca) << ca.error().Text();
  auto server = httptest::Server::StartHttps(**ca);
  ASSERT_TRUE(server) << server.error().Text();
  hetzner::Fake fake(**server);
  fake.ipv4 = kAddress;
  fake.server_types = {testing::HetznerServerType("cx22", 4)};

  remotedeployment::test::LogWatch log;
  std::vector<std::string> dialled;
  std::mutex dialled_mu;
  base::Result<std::unique_ptr<remotedeployment::Manager>> m = remotedeployment::Manager::New({
      .trust_path = dir.Join("config/remote-host-trust.json"),
      .auth_path = dir.Join("state/server_auth.json"),
      .dial = [&](const base::Context& ctx, const remotedeployment::Request& r,
                  const remotedeployment::HostKeyCallback& check,
                  const std::optional<remotedeployment::PublicKey>& expected)
          -> base::Result<std::unique_ptr<remotedeployment::Connection>> {
        {
          std::lock_guard lock(dialled_mu);
          dialled.push_back(remotedeployment::Endpoint(r));
        }
        remotedeployment::Request relay = r;
        relay.port = Host::Port();
        base::Result<std::unique_ptr<remotedeployment::SshConnection>> c =
            remotedeployment::DialSsh(ctx, relay, check, expected);
        if (!c) return base::Fail(c.error());
        return std::unique_ptr<remotedeployment::Connection>(std::move(*c));
      },
      .logger = [&](std::string_view line) { log.Add(line); },
      .launcher_version = "1.4.0",
      .key_directory = dir.Join("ssh"),
      .resolve_release = [](const base::Context&, std::string_view,
                            std::string_view architecture) -> base::Result<remotedeployment::Release> {
        return remotedeployment::Release{"1.0.0", std::string(architecture), Host::Image("healthy")};
      },
      // Shortened pauses: the order of the steps is what is tested.
      .wait = [](const base::Context& ctx, base::Clock::duration d) {
        return ctx.SleepFor(std::min<base::Clock::duration>(d, 500ms));
      },
  });
  ASSERT_TRUE(m) << m.error().Text();
  std::unique_ptr<remotedeployment::Manager> manager = std::move(*m);

  testing::Pauses pauses;
  pauses.Hold();
  base::http::Client http;
  http.ca_file = (*ca)->ca_file();
  base::Result<std::shared_ptr<Account>> a = Account::New(AccountOptions{
      .path = dir.Join("state/hetzner.json"),
      .api = hetzner::NewAPI((*server)->Url("/"), http),
      .deployments = manager.get(),
      .wait = pauses.Func(),
      .logger = [&](std::string_view line) { log.Add(line); }});
  ASSERT_TRUE(a) << a.error().Text();
  std::shared_ptr<Account> account = *a;
  manager->UseCloudProvider("hetzner", account);
  const base::Context ctx = base::Context::Background();
  ASSERT_FALSE(account->SaveToken(ctx, hetzner::Fake::kToken));

  base::Result<std::string> id = account->CreateServer(ctx, "fsn1", "cx22");
  ASSERT_TRUE(id) << id.error().Text();
  // The server is booting: the provider put the login key in place, and
  // cloud-init the host key of the user data.
  pauses.AwaitPause();
  std::string login_key;
  for (const hetzner::Fake::Seen& r : fake.requests()) {
    if (r.method == "POST" && r.target == "/v1/ssh_keys") login_key = Json::parse(r.body)["public_key"];
  }
  const std::string host_key = HostPrivateKey(fake.last_created()["user_data"]);
  ASSERT_NE(login_key, "");
  ASSERT_NE(host_key, "");
  Host::MakeCreated(login_key, host_key);
  pauses.Release();

  ASSERT_GE(log.Await(0, "setup=ready", 600s), 0);
  remotedeployment::SetupStatus setup = manager->SetupStatus(*id);
  EXPECT_EQ(setup.state, "ready");
  EXPECT_TRUE(setup.installed);
  EXPECT_EQ(setup.cloud_provider, "hetzner");
  EXPECT_FALSE(setup.unconfirmed);
  EXPECT_FALSE(setup.changed_host_key.has_value());
  {
    std::lock_guard lock(dialled_mu);
    ASSERT_FALSE(dialled.empty());
    for (const std::string& endpoint : dialled) EXPECT_EQ(endpoint, "127.0.0.1:22");
  }
  std::vector<Server> servers = account->Servers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].deployment, *id);
  EXPECT_FALSE(servers[0].starting);

  account->Close();
  manager->Close();
}

}  // namespace
}  // namespace wl::cloudprovider
