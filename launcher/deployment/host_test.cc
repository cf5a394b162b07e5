// The real host against real parts: a client program found through its
// environment, this machine's identity, and a loopback server.
#include "launcher/deployment/host.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "base/http.h"
#include "base/text.h"
#include "launcher/docker/unavailable.h"
#include "system/process/process.h"
#include "testing/support/env.h"
#include "testing/support/server.h"
#include "launcher/deployment/testutil.h"

namespace wl::deployment {
namespace {

using namespace testutil;

TEST(SystemHost, FindsTheClientWhereItsEnvironmentSays) {
  TempDir dir;
  dir.Script("bin/docker", "echo \"stand-in client: $*\"");
  docker::Environ env;
  env.environment = std::vector<std::string>{"PATH=" + dir.Join("bin"), "HOME=" + dir.Join("home")};
  base::Result<docker::Command> found = SystemHost(env).Discover();
  ASSERT_TRUE(found) << found.error().Text();
  base::Result<std::string> ran = (*found)(Bg(), nullptr, {"version"});
  ASSERT_TRUE(ran) << ran.error().Text();
  EXPECT_EQ(*ran, "stand-in client: version\n");

  // Looked for anew at each call: gone, it is not found.
  ASSERT_EQ(::unlink(dir.Join("bin/docker").c_str()), 0);
  base::Result<docker::Command> gone = SystemHost(env).Discover();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), docker::ErrNotFound())) << gone.error().Text();
}

TEST(SystemHost, ReadsThisMachinesIdentity) {
  // What another program than the launcher reads for this machine.
  base::Result<system::ProcessResult> systemd =
      system::RunProcess(Bg(), {.program = "/usr/bin/systemd-id128", .args = {"machine-id"}});
  ASSERT_TRUE(systemd && !systemd->error) << (systemd ? systemd->stderr_bytes : systemd.error().Text());
  base::Result<HostIdentity> got = SystemHost().ReadIdentity(Bg());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->version, 1);
  EXPECT_EQ(got->platform, "linux");
  EXPECT_EQ(got->identifier, std::string(base::TrimSpace(systemd->stdout_bytes)));
}

TEST(SystemHost, ProbesTheBrowserAddress) {
  auto server = httptest::Server::StartHttp();
  ASSERT_TRUE(server) << server.error().Text();
  (*server)->Handle("GET", "/", httptest::Reply(200, "text/plain", "ok"));
  (*server)->Handle("GET", "/later", httptest::Reply(503, "text/plain", "later"));
  const std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());
  EXPECT_EQ(SystemHost().ProbeBrowser(Bg(), base + "/").value_or("?"), "200 OK");
  base::Result<std::string> later = SystemHost().ProbeBrowser(Bg(), base + "/later");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Text(), "unexpected HTTP status: 503 Service Unavailable");
}

TEST(SystemHost, ProbeGoesPastTheUsersProxy) {
  auto server = httptest::Server::StartHttp();
  ASSERT_TRUE(server) << server.error().Text();
  (*server)->Handle("GET", "/", httptest::Reply(200, "text/plain", "ok"));
  const std::string address = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/";

  // A company proxy that is not there, as this process's environment only.
  base::Result<int> closed = httptest::ClosedPort();
  ASSERT_TRUE(closed) << closed.error().Text();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(*closed);
  std::vector<std::unique_ptr<test::ScopedEnv>> env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.push_back(std::make_unique<test::ScopedEnv>(name, proxy));
  }
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    env.push_back(std::make_unique<test::ScopedEnv>(name));
    ::unsetenv(name);
  }
  // The proxy is real to an ordinary client...
  base::http::Client ordinary;
  ordinary.allow_http = true;
  EXPECT_FALSE(ordinary.Get(Bg(), address)) << "the proxy variables were not read";
  // ...but not to the readiness probe.
  EXPECT_EQ(SystemHost().ProbeBrowser(Bg(), address).value_or("?"), "200 OK");
}

}  // namespace
}  // namespace wl::deployment
