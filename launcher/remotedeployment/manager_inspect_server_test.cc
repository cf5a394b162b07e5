// The manager's inspection on the server test host: an Ubuntu server with
// real systemd, sudo and Docker passes (its engine read through the
// fixture's version shim), the real engine's version is refused, and sudo
// is used with its password and refused without.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/remotedeployment/manager.h"
#include "launcher/remotedeployment/server_fixture.h"
#include "testing/support/temp_dir.h"

namespace wl::remotedeployment {
namespace {

using test::Server;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Gives each test a manager on its own temporary directory. The server itself is shared and is
// reset once, before the first test, so a test that changes it has to put it back.
class InspectServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Server::Reset(); }

  void SetUp() override {
    // Written before the manager is made. With the host key already trusted, an inspection goes
    // straight to the checks.
    dir_.Write("remote-host-trust.json", Server::TrustFileText());
    base::Result<std::unique_ptr<Manager>> m = Manager::New(Options{
        .trust_path = dir_.Join("remote-host-trust.json"),
        .auth_path = dir_.Join("state/server_auth.json"),
        .logger = [this](std::string_view line) { log_ += std::string(line) + "\n"; },
        .launcher_version = "1.4.0",
        .key_directory = dir_.Join("ssh"),
    });
    ASSERT_TRUE(m) << m.error().Text();
    m_ = std::move(*m);
  }
  // Registers the request under an empty id on each call, so a changed request is inspected as a
  // new server. A key to confirm counts as a failure here, and the test then goes on with an empty
  // Inspection.
  Inspection MustInspect(const Request& r) {
    base::Result<std::string> id = m_->Register("", r);
    EXPECT_TRUE(id) << id.error().Text();
    if (!id) return {};
    base::Result<remotedeployment::Result> got = m_->Inspect(base::Context::Background(), *id, "");
    EXPECT_TRUE(got && got->inspection) << (got ? "a host key to confirm" : got.error().Text());
    return got && got->inspection ? *got->inspection : Inspection{};
  }

  // Declared before the manager, as is the log, so both are still there while the manager is
  // destroyed.
  wl::test::TempDir dir_;
  std::string log_;
  std::unique_ptr<Manager> m_;
};

// The version is the one reported through the shim.
const Check kDockerPasses{"Docker", "passed", "Docker Engine 28.0.0 is available."};

TEST_F(InspectServerTest, PassesThereAndTheRealEngineAndSudoWithoutItsPasswordAreRefused) {
  Server::Shim(true);
  Inspection got = MustInspect(Server::RequestFor(test::kServerNopwUser));
  EXPECT_TRUE(got.ready);
  ASSERT_EQ(got.checks.size(), 8u);
  const std::vector<Check> fixed = {
      {"Operating system", "passed", "Ubuntu 24.04 LTS"},
      {"Administrative access", "passed", "Root access is available."},
      {"System services", "passed", "systemd is available."},
      {"Package manager", "passed", "APT is available."},
  };
  // Compared without regard to position; the indices below pin the checks whose place matters.
  for (const Check& c : fixed) EXPECT_THAT(got.checks, ::testing::Contains(c));
  EXPECT_EQ(got.checks[1].status, "passed");
  EXPECT_EQ(got.checks[5].status, "info");
  // Depends on the host, so either status will do. A warning leaves the server ready.
  EXPECT_THAT(got.checks[6].status, ::testing::AnyOf("info", "warning"));
  EXPECT_EQ(got.checks[7], kDockerPasses);
  EXPECT_THAT(got.summary,
              MatchesRegex("Ubuntu 24\\.04 LTS \u00b7 [0-9]+\\.[0-9] GiB memory \u00b7 [0-9]+\\.[0-9] GiB free"));

  // A user whose sudo asks for its password: given, and not given.
  Request sudo = Server::RequestFor(test::kServerSudoUser);
  sudo.sudo_password = Server::Password(test::kServerSudoUser);
  got = MustInspect(sudo);
  EXPECT_TRUE(got.ready);
  EXPECT_EQ(got.checks.at(7), kDockerPasses);
  // The same user without the password: the administrative check blocks, and the Docker check is
  // blocked as a consequence.
  sudo.sudo_password.clear();
  got = MustInspect(sudo);
  EXPECT_FALSE(got.ready);
  EXPECT_EQ(got.checks.at(2),
            (Check{"Administrative access", "blocked",
                   "Root or sudo access is required. Check the user and, if needed, enter a separate sudo password."}));
  EXPECT_EQ(got.checks.at(7), (Check{"Docker", "blocked", "Docker could not be checked without administrative access."}));
  // The log holds all the inspections so far, including the one that used this password.
  EXPECT_THAT(log_, Not(HasSubstr(Server::Password(test::kServerSudoUser))));

  // The engine's own version (20.10) is below the minimum.
  Server::Shim(false);
  got = MustInspect(Server::RequestFor(test::kServerRoot));
  // Put back before the expectations, because the suite shares the server.
  Server::Shim(true);
  EXPECT_FALSE(got.ready);
  EXPECT_EQ(got.checks.at(2), (Check{"Administrative access", "passed", "Root access is available."}));
  EXPECT_EQ(got.checks.at(7),
            (Check{"Docker", "blocked", "Docker Engine 28 or newer running Linux containers is required."}));
  EXPECT_THAT(log_, HasSubstr("inspection completed: ready=false"));
}

}  // namespace
}  // namespace wl::remotedeployment
