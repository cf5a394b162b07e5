// The update check's refusals before any release is asked for; the check
// against a release service and the engine is in actions_engine_test.cc.
#include <gtest/gtest.h>

#include "launcher/deployment/deployment.h"
#include "launcher/deployment/testutil.h"

namespace wl::deployment {
namespace {

using namespace testutil;

TEST(UpdateCheck, NoReleaseClientOrNoDockerFailsWithTheEmptyResult) {
  struct Case {
    std::string name;
    bool releases;
    std::string error;
  } cases[] = {
      {"a build without release settings", false, "Wintrope release updates are unavailable in this build"},
      // The status's own message: Docker is not there.
      {"Docker not ready", true, "check Wintrope updates: no Docker in this test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Options o = TestOptions(dir);
    if (c.releases) {
      // Never reached: the check ends before any request.
      o.headless_releases = {.url = "https://127.0.0.1:9/api/headless/v1/updates",
                             .repository = "127.0.0.1:5000/wintrope/headless",
                             .public_key = std::string(43, 'A') + "="};
    }
    std::unique_ptr<Deployment> d = MustOpen(o);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->HasReleaseClient(), c.releases);
    base::Result<ImageUpdate> update = d->CheckForUpdates(Bg());
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace wl::deployment
