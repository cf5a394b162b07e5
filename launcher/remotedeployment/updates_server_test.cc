// Server updates against the server test host: one real setup of the
// "healthy" image as 1.2.0, answers of the release service that must change
// nothing, then an update to the "next" image as 1.3.0 and a revert, each
// carried out by the real worker, job, systemd and Docker. The release
// service is a fake that answers with the host registry's digests.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/text.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/remotedeployment/server_fixture.h"
#include "testing/support/field_errors.h"
#include "testing/support/temp_dir.h"

namespace wl::remotedeployment {

class ManagerTestAccess {
 public:
  // Waits for the end of the worker that runs for id; false when none runs
  // or it did not end within limit.
  static bool AwaitWorker(Manager& m, std::string_view id, std::chrono::seconds limit) {
    std::shared_future<void> done;
    {
      std::lock_guard lock(m.mu_);
      auto it = m.workers_.find(id);
      if (it == m.workers_.end()) return false;
      done = it->second.done;
    }
    return done.wait_for(limit) == std::future_status::ready;
  }
};

namespace {

using namespace std::chrono_literals;
using Host = test::Server;
using ::testing::HasSubstr;

constexpr std::string_view kContainer = "wintrope-launcher-remote";

// What the fake release service answers, given the architecture asked for.
struct Service {
  std::mutex mu;
  std::function<base::Result<Release>(std::string_view architecture)> answer;
};

class UpdatesServerTest : public ::testing::Test {
 protected:
  // One real setup: each test case runs in a process of its own.
  void SetUp() override {
    Host::Reset();
    Offer("1.2.0", "healthy");
    dir_.Write("remote-host-trust.json", Host::TrustFileText());
    base::Result<std::unique_ptr<Manager>> m = Manager::New(Options{
        .trust_path = dir_.Join("remote-host-trust.json"),
        .auth_path = dir_.Join("state/server_auth.json"),
        // The launcher log goes with the test's output, for a step that fails.
        .logger = [](std::string_view line) { fmt::print(stderr, "{}\n", line); },
        .launcher_version = "1.4.0",
        .key_directory = dir_.Join("ssh"),
        .resolve_release = [this](const base::Context&, std::string_view,
                                  std::string_view architecture) -> base::Result<Release> {
          std::lock_guard lock(service_.mu);
          return service_.answer(architecture);
        },
        // Shortened pauses: the order of the steps is what is tested.
        .wait = [](const base::Context& ctx, base::Clock::duration d) {
          return ctx.SleepFor(std::min<base::Clock::duration>(d, 500ms));
        },
    });
    ASSERT_TRUE(m) << m.error().Text();
    manager_ = std::move(*m);
    Request request = Host::RequestFor(test::kServerRoot);
    request.dedicated = true;
    base::Result<std::string> id = manager_->Register("", request);
    ASSERT_TRUE(id) << id.error().Text();
    id_ = *id;
    ASSERT_FALSE(manager_->StartSetup(id_));
    AwaitReady();
  }

  void TearDown() override {
    manager_.reset();
    Host::Reset();
  }

  // The release service offers the test image tag as version.
  void Offer(std::string version, std::string tag) {
    std::lock_guard lock(service_.mu);
    service_.answer = [version, tag](std::string_view architecture) -> base::Result<Release> {
      return Release{version, std::string(architecture), Host::Image(tag)};
    };
  }
  void Answer(std::function<base::Result<Release>(std::string_view)> answer) {
    std::lock_guard lock(service_.mu);
    service_.answer = std::move(answer);
  }

  // Follows the worker begun last to its end, which must be ready.
  void AwaitReady() {
    ASSERT_TRUE(ManagerTestAccess::AwaitWorker(*manager_, id_, 600s)) << "the setup worker did not end";
    const SetupStatus s = manager_->SetupStatus(id_);
    ASSERT_EQ(s.state, "ready") << s.details << "\n" << s.log;
  }

  static std::string ContainerImage() {
    return std::string(base::TrimSpace(Host::MustExec("docker container inspect --format '{{.Image}}' " +
                                                      std::string(kContainer))));
  }

  wl::test::TempDir dir_;
  Service service_;
  std::unique_ptr<Manager> manager_;  // before the service and the folder go
  std::string id_;
};

// Answers of the release service that must change nothing; then an update
// to 1.3.0, a revert to 1.2.0, and a second revert refused.
TEST_F(UpdatesServerTest, UpdateToANewerReleaseAndRevert) {
  const base::Context& bg = base::Context::Background();
  const SetupStatus before = manager_->SetupStatus(id_);

  const base::Error unreachable = base::New("release service: connection refused");
  Answer([&](std::string_view) -> base::Result<Release> { return base::Fail(unreachable); });
  base::Result<remotedeployment::Update> check = manager_->CheckForUpdates(bg, id_);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error(), unreachable);
  EXPECT_EQ(manager_->Update(bg, id_), unreachable);

  Answer([](std::string_view architecture) -> base::Result<Release> {
    return Release{"1.3.0", architecture == "amd64" ? "arm64" : "amd64", Host::Image("next")};
  });
  check = manager_->CheckForUpdates(bg, id_);
  ASSERT_FALSE(check);
  EXPECT_THAT(check.error().Text(), HasSubstr("the release service answered for"));
  EXPECT_THAT(manager_->Update(bg, id_).Text(), HasSubstr("the release service answered for"));

  Answer([](std::string_view architecture) -> base::Result<Release> {
    return Release{"v1.3.0-final!", std::string(architecture), Host::Image("next")};
  });
  check = manager_->CheckForUpdates(bg, id_);
  ASSERT_TRUE(check) << check.error().Text();
  EXPECT_FALSE(check->available);
  EXPECT_EQ(wl::test::FormMessage(manager_->Update(bg, id_)), "Wintrope on your server is up to date.");

  EXPECT_EQ(manager_->SetupStatus(id_), before);

  const Release healthy = before.running;
  ASSERT_EQ(healthy.reference, Host::Image("healthy"));
  ASSERT_EQ(healthy.version, "1.2.0");
  ASSERT_EQ(ContainerImage(), Host::ImageId("healthy"));

  Offer("1.3.0", "next");
  check = manager_->CheckForUpdates(bg, id_);
  ASSERT_TRUE(check) << check.error().Text();
  EXPECT_TRUE(check->available);
  EXPECT_EQ(check->release, (Release{"1.3.0", healthy.architecture, Host::Image("next")}));

  ASSERT_FALSE(manager_->Update(bg, id_));
  AwaitReady();
  SetupStatus s = manager_->SetupStatus(id_);
  EXPECT_EQ(s.running, check->release);
  EXPECT_EQ(s.previous, healthy);
  EXPECT_EQ(s.previous_channel, "latest");
  EXPECT_EQ(ContainerImage(), Host::ImageId("next"));
  EXPECT_THAT(Host::MustExec("curl -fsS http://127.0.0.1:8787/"), HasSubstr("Wintrope"));
  check = manager_->CheckForUpdates(bg, id_);
  ASSERT_TRUE(check) << check.error().Text();
  EXPECT_FALSE(check->available);

  ASSERT_FALSE(manager_->Revert(id_));
  AwaitReady();
  s = manager_->SetupStatus(id_);
  EXPECT_EQ(s.running, healthy);
  EXPECT_EQ(s.previous, Release{});
  EXPECT_EQ(s.previous_channel, "");
  EXPECT_EQ(s.action, "revert");
  EXPECT_EQ(ContainerImage(), Host::ImageId("healthy"));
  EXPECT_THAT(Host::MustExec("curl -fsS http://127.0.0.1:8787/"), HasSubstr("Wintrope"));

  EXPECT_EQ(wl::test::FormMessage(manager_->Revert(id_)), "There is no earlier release on your server to go back to.");
  check = manager_->CheckForUpdates(bg, id_);
  ASSERT_TRUE(check) << check.error().Text();
  EXPECT_TRUE(check->available);
  EXPECT_EQ(check->release.version, "1.3.0");
}

}  // namespace
}  // namespace wl::remotedeployment
