// The launcher killed with SIGKILL at each point of a creation, then started
// again on the same data folder: settling finds the server and deletes it,
// or remote deployment's record relinks it and its start-up wait resumes;
// and a server that is not the launcher's is never deleted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "launcher/cloudprovider/account.h"
#include "launcher/cloudprovider/creation_testing.h"
#include "launcher/hetzner/api.h"
#include "launcher/hetzner/fake.h"
#include "launcher/remotedeployment/manager.h"
#include "system/process/process.h"
#include "testing/support/https_fixture.h"
#include "testing/support/temp_dir.h"

namespace wl::cloudprovider {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Remote deployment after the restart, telling the test when setup was
// begun for a resumed server.
class Handover {
 public:
  explicit Handover(remotedeployment::Manager& m) : hooked_(m) {
    hooked_.after_started = [this](std::string_view id, bool fresh) {
      std::lock_guard lock(mu_);
      started_.emplace_back(id);
      fresh_ = fresh_ || fresh;
      changed_.notify_all();
    };
    hooked_.after_failed = [](std::string_view message) { ADD_FAILURE() << "creation failed: " << message; };
  }
  Deployments* get() { return &hooked_; }
  // The ids setup began for, once there is one; none when the account gave
  // up (a wait without end would hang the test, not fail it).
  std::vector<std::string> AwaitStarted() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !started_.empty(); });
    return started_;
  }
  bool fresh_ = false;

 private:
  testing::HookedDeployments hooked_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
};

struct Launch {
  std::unique_ptr<remotedeployment::Manager> manager;
  std::unique_ptr<Handover> handover;
  std::shared_ptr<Account> account;
  ~Launch() {
    if (account) account->Close();
    if (manager) manager->Close();
  }
};

class CreationKillTest : public test::HttpsFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(HttpsFixture::SetUp());
    fake_ = std::make_unique<hetzner::Fake>(*server_);
    fake_->server_types = {testing::HetznerServerType("cx22", 4)};
  }

  // Runs the killed launcher on data; the records it left.
  std::vector<Server> KilledAt(const std::string& data, const std::string& point) {
    base::ScopedContext limit = base::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
    base::Result<system::ProcessResult> run = system::RunProcess(
        limit.ctx(), {.program = WL_CREATION_KILL,
                      .args = {server_->Url("/"), ca().ca_file(), data, hetzner::Fake::kToken, point}});
    EXPECT_TRUE(run) << run.error().Text();
    if (!run) return {};
    EXPECT_EQ(run->signal, SIGKILL) << "exit " << run->exit_code << ": " << run->stderr_bytes;
    return Records(data);
  }
  std::vector<Server> Records(const std::string& data) {
    base::Result<std::string> text = base::ReadFile(base::JoinPath(data, "state/hetzner.json"));
    if (!text) return {};
    auto j = base::ParseOrdered(*text);
    EXPECT_TRUE(j);
    return j ? (*j)["servers"].get<std::vector<Server>>() : std::vector<Server>{};
  }

  // The launcher started again on data, with the token pasted.
  std::unique_ptr<Launch> Restart(const std::string& data) {
    auto l = std::make_unique<Launch>();
    base::Result<std::unique_ptr<remotedeployment::Manager>> m = remotedeployment::Manager::New({
        .trust_path = base::JoinPath(data, "config/remote-host-trust.json"),
        .auth_path = base::JoinPath(data, "state/server_auth.json"),
        .dial = [](const base::Context&, const remotedeployment::Request&, const remotedeployment::HostKeyCallback&,
                   const std::optional<remotedeployment::PublicKey>&)
            -> base::Result<std::unique_ptr<remotedeployment::Connection>> {
          ADD_FAILURE() << "a resumed server waits for Connect";
          return base::Fail("no dial");
        },
        .logger = [](std::string_view) {},
        .key_directory = base::JoinPath(data, "home/.ssh"),
        .resolve_release = [](const base::Context&, std::string_view,
                              std::string_view) -> base::Result<remotedeployment::Release> {
          return base::Fail("no releases here");
        },
    });
    EXPECT_TRUE(m) << m.error().Text();
    if (!m) return l;
    l->manager = std::move(*m);
    l->handover = std::make_unique<Handover>(*l->manager);
    base::Result<std::shared_ptr<Account>> a = Account::New(AccountOptions{
        .path = base::JoinPath(data, "state/hetzner.json"),
        .api = hetzner::NewAPI(server_->Url("/"), TrustingClient()),
        .deployments = l->handover->get(),
        .wait = [](const base::Context& ctx, base::Clock::duration) { return ctx.Err(); },
        .logger = [](std::string_view) {}});
    EXPECT_TRUE(a) << a.error().Text();
    if (!a) return l;
    l->account = *a;
    EXPECT_FALSE(l->account->SaveToken(base::Context::Background(), hetzner::Fake::kToken));
    return l;
  }

  std::unique_ptr<hetzner::Fake> fake_;
};

// The record is written before the key's upload, and the creation is asked
// for only after the key's id is: a restart finds the key by the server's
// name and deletes it, and nothing is left behind.
TEST_F(CreationKillTest, KilledAroundTheKeyUploadTheKeyIsDeleted) {
  for (const char* point : {"uploading", "key-uploaded"}) {
    SCOPED_TRACE(point);
    wl::test::TempDir dir;
    std::vector<Server> left = KilledAt(dir.path(), point);
    ASSERT_THAT(left, SizeIs(1));
    EXPECT_EQ(left[0].key_id, "");
    EXPECT_EQ(fake_->keys(), std::string_view(point) == "key-uploaded" ? 1u : 0u);

    std::unique_ptr<Launch> l = Restart(dir.path());
    // Waits for the settling the token started.
    EXPECT_FALSE(l->account->CheckUnconfirmed(base::Context::Background(), left[0].name));
    EXPECT_TRUE(l->account->Servers().empty());
    EXPECT_EQ(fake_->keys(), 0u);
    EXPECT_EQ(fake_->servers(), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir.Join("state/hetzner.json")));
  }
}

TEST_F(CreationKillTest, KilledBeforeTheCreationRequest) {
  wl::test::TempDir dir;
  std::vector<Server> left = KilledAt(dir.path(), "before-create");
  ASSERT_THAT(left, SizeIs(1));
  EXPECT_NE(left[0].key_id, "");
  EXPECT_EQ(left[0].id, "");
  EXPECT_EQ(fake_->servers(), 0u);

  std::unique_ptr<Launch> l = Restart(dir.path());
  // Waits for the settling the token started, then settles once more: the
  // provider made nothing, which the launcher cannot tell from a server
  // in another project.
  base::Error checked = l->account->CheckUnconfirmed(base::Context::Background(), left[0].name);
  EXPECT_THAT(checked.Text(), HasSubstr("Launcher couldn’t confirm whether Hetzner created your server " +
                                        left[0].name + "."));
  ASSERT_THAT(l->account->Servers(), SizeIs(1));
  EXPECT_THAT(l->account->Servers()[0].unconfirmed, StartsWith("Launcher couldn’t confirm whether Hetzner"));
  EXPECT_EQ(fake_->servers(), 0u);
  EXPECT_TRUE(l->manager->Servers().empty());
}

TEST_F(CreationKillTest, KilledAfterTheCreationRequestTheServerIsDeleted) {
  wl::test::TempDir dir;
  std::vector<Server> left = KilledAt(dir.path(), "after-create");
  ASSERT_THAT(left, SizeIs(1));
  EXPECT_EQ(left[0].id, "");  // the answer never reached the file
  EXPECT_EQ(fake_->servers(), 1u);

  std::unique_ptr<Launch> l = Restart(dir.path());
  EXPECT_FALSE(l->account->CheckUnconfirmed(base::Context::Background(), left[0].name));
  EXPECT_TRUE(l->account->Servers().empty());
  EXPECT_EQ(fake_->servers(), 0u);
  EXPECT_EQ(fake_->keys(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.Join("state/hetzner.json")));
  EXPECT_TRUE(l->manager->Servers().empty());
}

TEST_F(CreationKillTest, KilledAfterTheHandOverOrDuringTheWaitTheServerIsRelinked) {
  for (const char* point : {"registered", "waiting"}) {
    SCOPED_TRACE(point);
    wl::test::TempDir dir;
    std::vector<Server> left = KilledAt(dir.path(), point);
    ASSERT_THAT(left, SizeIs(1));
    EXPECT_NE(left[0].id, "");
    EXPECT_EQ(left[0].deployment == "", std::string_view(point) == "registered");

    std::unique_ptr<Launch> l = Restart(dir.path());
    std::vector<std::string> started = l->handover->AwaitStarted();
    ASSERT_THAT(started, SizeIs(1));
    EXPECT_FALSE(l->handover->fresh_);
    l->account->Close();
    std::vector<Server> now = l->account->Servers();
    ASSERT_THAT(now, SizeIs(1));
    EXPECT_EQ(now[0].deployment, started[0]);
    EXPECT_EQ(now[0].unconfirmed, "");
    EXPECT_FALSE(now[0].starting);
    EXPECT_EQ(Records(dir.path())[0].deployment, started[0]);
    // Begun without a worker: the user goes on with Connect.
    remotedeployment::SetupStatus setup = l->manager->SetupStatus(started[0]);
    EXPECT_EQ(setup.phase, "connect");
    EXPECT_EQ(setup.state, "disconnected");
  }
  EXPECT_EQ(fake_->servers(), 2u);
}

TEST_F(CreationKillTest, AServerOfTheSameNameThatIsNotTheLaunchersIsKept) {
  wl::test::TempDir dir;
  std::vector<Server> left = KilledAt(dir.path(), "before-create");
  ASSERT_THAT(left, SizeIs(1));
  // Someone else's server under that name, without the launcher's label.
  fake_->AddServer(left[0].name, false);

  std::unique_ptr<Launch> l = Restart(dir.path());
  EXPECT_TRUE(l->account->CheckUnconfirmed(base::Context::Background(), left[0].name));
  EXPECT_EQ(fake_->servers(), 1u);
  ASSERT_THAT(l->account->Servers(), SizeIs(1));
  EXPECT_NE(l->account->Servers()[0].unconfirmed, "");
  for (const auto& r : fake_->requests()) EXPECT_THAT(r.method + " " + r.target, ::testing::Not(StartsWith("DELETE /v1/servers")));
}

}  // namespace
}  // namespace wl::cloudprovider
