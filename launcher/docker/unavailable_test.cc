/*
 * Checks how a failed contact with the Docker engine is classified and reported. One test runs a
 * table of context names and cause texts against the three flags of EngineUnavailableError. The
 * other wraps such an error once more and checks its text, its sentinel and its cause. The errors
 * are made in memory, so neither test needs an engine.
 */
#include "launcher/docker/unavailable.h"

#include <gtest/gtest.h>

namespace wl::docker {
namespace {

TEST(EngineUnavailable, ClassifiesTheCause) {
  struct Case {
    std::string context, cause;
    bool desktop, stopped, denied;
  };
  // The rows set desktop for the exact names desktop-windows and desktop-linux, but not for
  // desktop-linux-2 or Desktop-Linux. The cause text is matched without regard to case, as the
  // upper-case pipe error shows.
  const Case cases[] = {
      {"default", "Cannot connect to the Docker daemon at unix:///x.sock. Is the docker daemon running?", false, true,
       false},
      {"default", "dial unix /var/run/docker.sock: connect: connection refused", false, true, false},
      {"default", "dial unix /x.sock: connect: no such file or directory", false, true, false},
      {"desktop-windows", "open //./pipe/dockerDesktopLinuxEngine: THE SYSTEM CANNOT FIND THE FILE SPECIFIED.", true,
       true, false},
      {"desktop-linux", "permission denied while trying to connect to the Docker daemon socket", true, false, true},
      // A refused access is never also a stopped engine.
      {"default", "Access is denied; connection refused", false, false, true},
      {"default", "access denied", false, false, true},
      {"desktop-linux-2", "error during connect: unexpected EOF", false, false, false},
      {"Desktop-Linux", "", false, false, false},
  };
  for (const Case& c : cases) {
    base::Error cause = base::New(c.cause);
    base::Error err = EngineUnavailable(c.context, "unix:///x.sock", cause);
    const auto* e = base::As<EngineUnavailableError>(err);
    // Ends the test on null, because the checks below read through e.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->desktop, c.desktop) << c.context << " / " << c.cause;
    EXPECT_EQ(e->stopped, c.stopped) << c.cause;
    EXPECT_EQ(e->permission_denied, c.denied) << c.cause;
    EXPECT_EQ(e->endpoint, "unix:///x.sock");
  }
}

TEST(EngineUnavailable, ReadsAsTheSentinelAndUnwrapsToItsCause) {
  base::Error cause = base::New("Docker command failed: exit status 1: Cannot connect");
  // The extra Wrap puts the typed error one level down, so the checks below pass only if Is and As
  // search the whole chain.
  base::Error err = base::Wrap(EngineUnavailable("default", "unix:///s", cause), "check");
  EXPECT_EQ(err.Text(), "check: Docker is not available: Docker command failed: exit status 1: Cannot connect");
  EXPECT_TRUE(base::Is(err, ErrUnavailable()));
  EXPECT_TRUE(base::Is(err, cause));
  EXPECT_FALSE(base::Is(err, ErrNotFound()));
  EXPECT_EQ(base::As<EngineUnavailableError>(err)->Cause(), cause);
  EXPECT_EQ(ErrNotFound().Text(), "Docker was not found");
  EXPECT_EQ(ErrUnavailable().Text(), "Docker is not available");
}

}  // namespace
}  // namespace wl::docker
