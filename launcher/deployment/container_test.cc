/*
 * Checks the container definition from its inputs to the finished Docker arguments, and the text
 * helpers beneath it through tables of input and expected output. The ConfigureContainer tests
 * expect slash-separated host paths, so they hold for the branch of the path helpers that is not
 * built for Windows. The BindSourceMatches table covers both platforms on one build, because the
 * platform is passed as text.
 */
#include "launcher/deployment/container.h"

#include <gtest/gtest.h>

namespace wl::deployment {
namespace {

// IDs of 1000 pass the range check, so a test that uses this user can fail only through the home
// or the zone it passes. An empty zone leaves the TZ entry out.
HostUser Linux(std::string home, std::string zone = "") {
  return HostUser{.platform = "linux", .home = std::move(home), .uid = 1000, .gid = 1000, .time_zone = std::move(zone)};
}

// Only the folder part has an effect: the identity file is expected beside this path, under its
// own name.
const std::string kState = "/home/ann/.config/wintrope-launcher/deployment.json";
const std::string kImage = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Compares the whole list, so an added, dropped or moved argument fails the test. The home is
// given with a trailing slash to show that the joined path comes out clean.
TEST(ConfigureContainer, CreateArgumentsInOrder) {
  base::Result<ContainerConfig> c = ConfigureContainer(Linux("/home/ann/", "Europe/Zurich"), kState, "0.3.0");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->data, "/home/ann/.wintrope");
  EXPECT_EQ(c->identity_file, "/home/ann/.config/wintrope-launcher/host-identity.json");
  EXPECT_EQ(c->url(), "http://127.0.0.1:8787");
  // clang-format off
  const std::vector<std::string> want = {
      "container", "create",
      "--name", "wintrope-launcher-headless",
      "--label", "com.wintrope.launcher=headless-v1",
      "--restart", "unless-stopped",
      "--stop-timeout", "45",
      "--user", "0:0",
      "--network", "bridge",
      "--publish", "127.0.0.1:8787:8080",
      "--mount", "type=volume,src=wintrope-launcher-headless-home,dst=/home/wintrope,volume-nocopy",
      "--mount", "type=bind,src=/home/ann/.wintrope,dst=/home/wintrope/.wintrope",
      "--mount", "type=bind,src=/home/ann/.config/wintrope-launcher/host-identity.json,"
                 "dst=/run/wintrope/host-identity.json,readonly",
      "--env", "WINTROPE_UID=1000",
      "--env", "WINTROPE_GID=1000",
      "--env", "WINTROPE_CONTAINER_HOME=/home/wintrope",
      "--env", "WINTROPE_CONTAINER=1",
      "--env", "WINTROPE_HEADLESS_ACCESS=local",
      "--env", "WINTROPE_HEADLESS_ADDR=0.0.0.0:8080",
      "--env", "CODEX_HOME=/home/wintrope/.wintrope/state/container/codex",
      "--env", "CLAUDE_CONFIG_DIR=/home/wintrope/.wintrope/state/container/claude",
      "--env", "PI_CODING_AGENT_DIR=/home/wintrope/.wintrope/state/container/pi",
      "--env", "TZ=Europe/Zurich",
      "--env", "WINTROPE_DEPLOYMENT=local",
      "--env", "WINTROPE_LAUNCHER_PLATFORM=linux",
      "--env", "WINTROPE_LAUNCHER_VERSION=0.3.0",
      kImage,
  };
  // clang-format on
  EXPECT_EQ(c->CreateArgs(kImage), want);
}

// Shows that the zone changes one entry and nothing else.
TEST(ConfigureContainer, EnvironmentWithAndWithoutTimeZone) {
  base::Result<ContainerConfig> without = ConfigureContainer(Linux("/home/ann"), kState, "0.3.0");
  base::Result<ContainerConfig> with = ConfigureContainer(Linux("/home/ann", "Etc/UTC"), kState, "0.3.0");
  ASSERT_TRUE(without && with);
  std::vector<std::string> a = without->CreateEnvironment(), b = with->CreateEnvironment();
  // Six entries from environment(), three tool folders, then deployment, platform and version make
  // twelve; a zone adds the thirteenth.
  ASSERT_EQ(a.size(), 12u);
  ASSERT_EQ(b.size(), 13u);
  // Index 9 follows the six base entries (0 to 5) and the three tool folders (6 to 8). Adding an
  // entry before TZ moves this index.
  EXPECT_EQ(b[9], "TZ=Etc/UTC");
  b.erase(b.begin() + 9);
  EXPECT_EQ(a, b);
  // The six must also stay at the front of the creation list, in the same order.
  EXPECT_EQ(without->environment(), std::vector<std::string>(a.begin(), a.begin() + 6));
}

// The accepted case sits on both limits at once, UID 1 and GID 999,999,999. The refused ones lie
// just outside, at 0 and 1,000,000,000, or below zero, and UID and GID are each tried with 0 while
// the other is valid.
TEST(ConfigureContainer, RefusesWhatTheContainerCannotTake) {
  struct Case {
    HostUser user;
    std::string error;  // "" for accepted
  } cases[] = {
      {{"linux", "/home/ann", 1, 999'999'999, ""}, ""},
      {{"linux", "/home/ann", 0, 1000, ""}, "a non-root host UID/GID is required"},
      {{"linux", "/home/ann", 1000, 0, ""}, "a non-root host UID/GID is required"},
      {{"linux", "/home/ann", 1'000'000'000, 1000, ""}, "a non-root host UID/GID is required"},
      {{"linux", "/home/ann", -5, 1000, ""}, "a non-root host UID/GID is required"},
      {{"linux", "home/ann", 1000, 1000, ""}, "Wintrope data home must be an absolute path without line breaks"},
      {{"linux", "/home/a\nb", 1000, 1000, ""}, "Wintrope data home must be an absolute path without line breaks"},
      {{"linux", "/home/a\rb", 1000, 1000, ""}, "Wintrope data home must be an absolute path without line breaks"},
  };
  for (const Case& c : cases) {
    base::Result<ContainerConfig> got = ConfigureContainer(c.user, kState, "1");
    EXPECT_EQ(got ? "" : got.error().Text(), c.error) << c.user.home << " " << c.user.uid << ":" << c.user.gid;
  }
}

TEST(ConfigureContainer, QuotesAHomeWithAComma) {
  // Unquoted, "a,dst=/etc" would be a mount option of its own.
  base::Result<ContainerConfig> c = ConfigureContainer(Linux("/tmp/a,dst=/etc"), kState, "1");
  ASSERT_TRUE(c);
  // Index 1 is the data folder's mount. The quotes enclose the whole field, "src=" included, and
  // the appended .wintrope lies inside them.
  EXPECT_EQ(c->MountSpecs()[1], "type=bind,\"src=/tmp/a,dst=/etc/.wintrope\",dst=/home/wintrope/.wintrope");
}

// A space matters only at the start of a field, so "b c" stays bare and " lead" is quoted. An
// empty field is written as nothing, and backslashes need no quotes.
TEST(CsvLine, QuotesOnlyWhereNeeded) {
  struct Case {
    std::vector<std::string> fields;
    std::string want;
  } cases[] = {
      {{"a", "b c"}, "a,b c"},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
      {{" lead", "x"}, "\" lead\",x"},
      {{"\tlead"}, "\"\tlead\""},
      {{"line\nbreak"}, "\"line\nbreak\""},
      {{"cr\r"}, "\"cr\r\""},
      {{"", "x"}, ",x"},
      {{"C:\\Users\\ann\\.wintrope"}, "C:\\Users\\ann\\.wintrope"},
  };
  for (const Case& c : cases) EXPECT_EQ(CsvLine(c.fields), c.want);
}

// The cases pair rooted and relative paths: a surplus ".." disappears at the root, as in "/../a",
// but is kept in "../../x".
TEST(CleanPosixPath, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"../../x", "../../x"},
      {"a/b/..", "a"},
      {"/a/b/../../..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPosixPath(in), want) << in;
}

// On Windows the drive letter matches in either case, but "users" for "Users" does not, and
// neither does another drive. The last row guards against a comparison by prefix, which would
// accept ".wintrope2".
TEST(BindSourceMatches, Table) {
  struct Case {
    std::string reported, expected, platform;
    bool match;
  } cases[] = {
      {"/run/desktop/mnt/host/c/Users/ann/.wintrope", "C:\\Users\\ann\\.wintrope", "windows", true},
      {"/host_mnt/c/Users/ann/.wintrope", "C:\\Users\\ann\\.wintrope", "windows", true},
      {"c:\\Users\\ann\\.wintrope", "C:\\Users\\ann\\.wintrope", "windows", true},
      {"C:/Users/ann/.wintrope/", "C:\\Users\\ann\\.wintrope", "windows", true},
      {"/run/desktop/mnt/host/c/users/ann/.wintrope", "C:\\Users\\ann\\.wintrope", "windows", false},
      {"/run/desktop/mnt/host/d/Users/ann/.wintrope", "C:\\Users\\ann\\.wintrope", "windows", false},
      {"/home/ann/.wintrope", "/home/ann/.wintrope", "linux", true},
      {"/home/ann//.wintrope/", "/home/ann/./.wintrope", "linux", true},
      {"/host_mnt/home/ann/.wintrope", "/home/ann/.wintrope", "linux", true},
      {"/run/desktop/mnt/host/home/ann/.wintrope", "/home/ann/.wintrope", "linux", true},
      {"/home/Ann/.wintrope", "/home/ann/.wintrope", "linux", false},
      // Backslashes are separators only on Windows.
      {"\\home\\ann\\.wintrope", "/home/ann/.wintrope", "linux", false},
      {"/home/ann/.wintrope2", "/home/ann/.wintrope", "linux", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BindSourceMatches(c.reported, c.expected, c.platform), c.match) << c.reported << " vs " << c.expected;
  }
}

}  // namespace
}  // namespace wl::deployment
