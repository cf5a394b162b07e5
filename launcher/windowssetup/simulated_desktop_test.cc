#include "launcher/windowssetup/simulated_desktop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "launcher/docker/discover.h"
#include "testing/support/temp_dir.h"

namespace wl::windowssetup {
namespace {

// The installed Docker Desktop is what the launcher's own discovery and the
// real client make of it: the client found in ~/.docker/bin with no docker
// on PATH, Docker Desktop's context selected on a socket that only opening
// Docker makes lead to the engine.
TEST(SimulatedDesktop, InstallingMakesTheRealClientFindableOnDesktopsContext) {
  auto client = docker::Executable();
  ASSERT_TRUE(client) << "the test machine's Docker client: " << client.error().Text();
  test::TempDir temp;
  const SimulatedDesktop desktop{.home = temp.Join("home"), .client = *client, .engine_socket = temp.Join("engine.sock")};
  const docker::Environ env{.environment = std::vector<std::string>{"HOME=" + desktop.home, "PATH=" + temp.Join("none")}};

  EXPECT_TRUE(base::Is(docker::Discover(env).error(), docker::ErrNotFound()));
  ASSERT_FALSE(InstallSimulatedDesktop(desktop));
  auto found = docker::Executable(env);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, desktop.home + "/.docker/bin/docker");
  auto command = docker::Discover(env);
  ASSERT_TRUE(command) << command.error().Text();
  const base::Context ctx = base::Context::Background();
  auto selected = (*command)(ctx, nullptr, {"context", "show"});
  ASSERT_TRUE(selected) << selected.error().Text();
  EXPECT_EQ(*selected, "desktop-linux\n");
  auto host = (*command)(ctx, nullptr, {"context", "inspect", "desktop-linux", "--format", "{{.Endpoints.docker.Host}}"});
  ASSERT_TRUE(host) << host.error().Text();
  EXPECT_EQ(*host, "unix://" + DesktopSocket(desktop) + "\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(DesktopSocket(desktop))));

  // Installing again (a repeated step) changes nothing; opening links the
  // socket, also when a link from an earlier open is there.
  ASSERT_FALSE(InstallSimulatedDesktop(desktop));
  ASSERT_FALSE(OpenSimulatedDesktop(desktop));
  ASSERT_FALSE(OpenSimulatedDesktop(desktop));
  EXPECT_EQ(std::filesystem::read_symlink(DesktopSocket(desktop)), desktop.engine_socket);
}

}  // namespace
}  // namespace wl::windowssetup
