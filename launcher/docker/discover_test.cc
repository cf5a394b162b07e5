/*
 * Lays out a pretend machine in a temporary folder and checks which program the searches pick,
 * what they answer when there is none, and when the fingerprint moves. A test puts programs and
 * uninstall keys in place through Machine, then hands the Environ from env() to the function under
 * test, so PATH, the home and the registry are the test's own. Each program is a script that
 * echoes its relative path, which shows which one ran. The last test covers the environment that a
 * client process is given.
 */
#include "launcher/docker/discover.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"
#include "launcher/docker/testing.h"
#include "testing/support/temp_dir.h"
#include "launcher/docker/unavailable.h"

namespace wl::docker {
namespace {

using test::TempDir;

constexpr const char* kKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Docker Desktop";

// A machine laid out in a temporary folder: a PATH folder, a home, and the
// Windows program folders, each empty until a test puts a program there.
struct Machine {
  TempDir dir;
  registry::MemoryRegistry reg;
  std::vector<std::string> extra;

  // PATH must stay the first entry, because tests replace it by index 0. The missing folder in
  // front makes a lookup pass over it before it reaches bin. Without the Windows folders, only
  // PATH, the home and the registry can lead to a program. The result points at reg, so it must
  // not outlive this Machine.
  Environ env(bool with_windows_folders = true) const {
    Environ e;
    e.environment = std::vector<std::string>{"PATH=/nonexistent:" + dir.Join("bin"), "HOME=" + dir.Join("home")};
    if (with_windows_folders) {
      e.environment->push_back("LOCALAPPDATA=" + dir.Join("local"));
      e.environment->push_back("ProgramFiles=" + dir.Join("pf"));
    }
    for (const std::string& x : extra) e.environment->push_back(x);
    e.registry = &reg;
    return e;
  }
  std::string Program(const std::string& rel) const { return dir.Script(rel, "echo " + rel); }
  // Docker Desktop's uninstall key under root, with that InstallLocation.
  void Installed(registry::Root root, const std::string& location) {
    // An Error is true when it holds a failure, so EXPECT_FALSE means that the write worked.
    EXPECT_FALSE(reg.Set(root, kKey, "InstallLocation", {registry::ValueType::kString, location}));
  }
};

const std::string kPathClient = "bin/docker";
const std::string kHomeClient = "home/.docker/bin/docker";
const std::string kLocalClient = "local/Programs/DockerDesktop/resources/bin/docker.exe";
const std::string kProgramFilesClient = "pf/Docker/Docker/resources/bin/docker.exe";

TEST(Executable, TakesTheFirstCandidateInOrder) {
  struct Case {
    std::vector<std::string> present;
    std::string want;
  };
  // Each row leaves out the winner of the row before, so each place is shown to win over those
  // after it.
  const Case cases[] = {
      {{kPathClient, kHomeClient, kLocalClient, kProgramFilesClient}, kPathClient},
      {{kHomeClient, kLocalClient, kProgramFilesClient}, kHomeClient},
      {{kLocalClient, kProgramFilesClient}, kLocalClient},
      {{kProgramFilesClient}, kProgramFilesClient},
  };
  for (const Case& c : cases) {
    // A new machine for each row: a client left from the row before would win again.
    Machine m;
    for (const std::string& p : c.present) m.Program(p);
    base::Result<std::string> got = Executable(m.env());
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, m.dir.Join(c.want));
  }
}

TEST(Executable, WithPathEmptyFindsDockerDesktopsCopyUnderProgramFiles) {
  Machine m;
  m.Program(kProgramFilesClient);
  // A PATH set to nothing must not end the search: the only client here is in the last usual
  // folder, so it is found only if the later places are still tried.
  Environ env = m.env();
  (*env.environment)[0] = "PATH=";
  base::Result<std::string> got = Executable(env);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, m.dir.Join(kProgramFilesClient));
}

TEST(Executable, MatchesInTheCurrentFolderOrNotRunnableDoNotCount) {
  Machine m;
  // After the chdir below, the relative PATH entry "cwd" leads to this runnable script, so it is
  // kept out only because relative folders do not count.
  m.Program("cwd/docker");
  m.dir.Write("bin/docker", "not a program", 0644);
  m.dir.Write("home/.docker/bin/docker/placeholder", "");  // a folder, not a program
  Environ env = m.env(false);
  (*env.environment)[0] = "PATH=.:cwd::" + m.dir.Join("bin");
  // Relative PATH entries resolve against the process's folder. The test goes back right after the
  // call, before a check on the result can end it and leave later tests in the wrong folder.
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(m.dir.path().c_str()), 0);
  base::Result<std::string> got = Executable(env);
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "Docker was not found. Install Docker Desktop, then check again");
  EXPECT_TRUE(base::Is(got.error(), ErrNotFound()));
}

TEST(Executable, FallsBackToTheClientBesideDockerDesktop) {
  Machine m;
  m.Program("desktop/Docker Desktop.exe");
  // InstallLocation "desktop" gives "desktop/Docker Desktop.exe", and the client is looked for in
  // resources/bin beside that program.
  m.Program("desktop/resources/bin/docker.exe");
  m.Installed(registry::Root::kLocalMachine, m.dir.Join("desktop"));
  // With the Windows folders unset, the registry is the only way to this client.
  base::Result<std::string> got = Executable(m.env(false));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, m.dir.Join("desktop/resources/bin/docker.exe"));

  // Docker Desktop without its client is still no client.
  Machine bare;
  bare.Program("desktop/Docker Desktop.exe");
  bare.Installed(registry::Root::kCurrentUser, bare.dir.Join("desktop"));
  got = Executable(bare.env(false));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNotFound()));
}

// Candidates are added from the last place to the first, so each new program has to win over those
// already there.
TEST(DesktopExecutable, CandidatesInOrder) {
  Machine m;
  // Finding nothing is a success with an empty path, not an error.
  EXPECT_EQ(DesktopExecutable(m.env()).value(), "");

  m.Program("pf/Docker/Docker/Docker Desktop.exe");
  EXPECT_EQ(DesktopExecutable(m.env()).value(), m.dir.Join("pf/Docker/Docker/Docker Desktop.exe"));
  m.Program("local/Programs/DockerDesktop/Docker Desktop.exe");
  EXPECT_EQ(DesktopExecutable(m.env()).value(), m.dir.Join("local/Programs/DockerDesktop/Docker Desktop.exe"));

  // An existing key with an empty location adds nothing and is no error.
  m.Installed(registry::Root::kCurrentUser, "");
  EXPECT_EQ(DesktopExecutable(m.env()).value(), m.dir.Join("local/Programs/DockerDesktop/Docker Desktop.exe"));
  // Here the key exists without any InstallLocation value, which has to count as not found and not
  // as a failure.
  m.reg.AddKey(registry::Root::kLocalMachine, kKey);
  EXPECT_EQ(DesktopExecutable(m.env()).value(), m.dir.Join("local/Programs/DockerDesktop/Docker Desktop.exe"));

  m.Program("lm/Docker Desktop.exe");
  m.Installed(registry::Root::kLocalMachine, m.dir.Join("lm"));
  EXPECT_EQ(DesktopExecutable(m.env()).value(), m.dir.Join("lm/Docker Desktop.exe"));
  m.Program("cu/Docker Desktop.exe");
  m.Installed(registry::Root::kCurrentUser, m.dir.Join("cu"));
  EXPECT_EQ(DesktopExecutable(m.env()).value(), m.dir.Join("cu/Docker Desktop.exe"));
}

TEST(DesktopExecutable, PassesOverMissingCandidatesAndFolders) {
  Machine m;
  m.dir.Write("cu/Docker Desktop.exe/inside", "");  // a folder of that name
  // The user's location leads to a folder, the machine's to nothing, and LOCALAPPDATA holds no
  // program, so the search has to go on to ProgramFiles.
  m.Installed(registry::Root::kCurrentUser, m.dir.Join("cu"));
  m.Installed(registry::Root::kLocalMachine, m.dir.Join("gone"));
  m.Program("pf/Docker/Docker/Docker Desktop.exe");
  EXPECT_EQ(DesktopExecutable(m.env()).value(), m.dir.Join("pf/Docker/Docker/Docker Desktop.exe"));
}

// Fails each Query with the same error, which is not a "not found", so a test can check by
// equality that it came through unwrapped. Set and Delete report success and store nothing.
class BrokenRegistry final : public registry::Registry {
 public:
  base::Error failure = base::New("registry read refused");
  base::Result<registry::Value> Query(registry::Root, const std::string&, const std::string&) const override {
    return base::Fail(failure);
  }
  base::Error Set(registry::Root, const std::string&, const std::string&, const registry::Value&) override {
    return base::Error();
  }
  base::Error Delete(registry::Root, const std::string&, const std::string&) override { return base::Error(); }
};

TEST(DesktopExecutable, OtherFailuresEndTheSearchUnchanged) {
  Machine m;
  BrokenRegistry broken;
  Environ env = m.env();
  env.registry = &broken;
  base::Result<std::string> got = DesktopExecutable(env);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), broken.failure);
  // No client exists on this machine, so Executable gets as far as asking for Docker Desktop and
  // must pass on that failure instead of ErrNotFound.
  got = Executable(env);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), broken.failure);

  // A candidate below a file cannot be examined: that is no "not found".
  m.dir.Write("local", "a file where a folder belongs");
  // This env uses the empty registry again, so the search starts at LOCALAPPDATA. A missing folder
  // would give ENOENT there; a file in its place gives ENOTDIR.
  got = DesktopExecutable(m.env());
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::HasPrefix(got.error().Text(), "stat " + m.dir.Join("local/Programs"))) << got.error().Text();
  EXPECT_EQ(base::Errno(got.error()), ENOTDIR);
}

// Every place the client may appear changes the mark, so that a status
// resting on "not found" sees the client at its next look.
TEST(ClientFingerprint, ChangesWhereverAClientMayAppear) {
  Machine m;
  std::string last = ClientFingerprint(m.env());
  // Compares with the mark of the look before and then keeps the new one, so each call covers only
  // what was done since the last.
  auto changed = [&] {
    std::string now = ClientFingerprint(m.env());
    bool differs = now != last;
    last = now;
    return differs;
  };
  // Two looks at an unchanged machine must agree, or the checks below would prove nothing.
  EXPECT_FALSE(changed());
  for (const char* rel : {"bin/docker", "home/.docker/bin/docker", "local/Programs/DockerDesktop/resources/bin/docker.exe",
                          "pf/Docker/Docker/resources/bin/docker.exe", "pf/Docker/Docker/Docker Desktop.exe"}) {
    m.Program(rel);
    EXPECT_TRUE(changed()) << rel;
  }
  // The same client is found through this PATH, so only the text of PATH can make the mark differ.
  // This look does not go through changed(), so last still belongs to the first PATH.
  Environ other = m.env();
  (*other.environment)[0] = "PATH=" + m.dir.Join("bin");
  EXPECT_NE(ClientFingerprint(other), last) << "PATH";
  ASSERT_EQ(::unlink(m.dir.Join("bin/docker").c_str()), 0);
  EXPECT_TRUE(changed()) << "removed";
}

TEST(Discover, BindsTheFoundClient) {
  Machine m;
  m.Program(kHomeClient);
  base::Result<Command> cmd = Discover(m.env());
  ASSERT_TRUE(cmd) << cmd.error().Text();
  // Running the command shows that it is bound to the found script, which prints its own relative
  // path and a line end.
  base::Result<std::string> out = (*cmd)(base::Context::Background(), nullptr, {});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, kHomeClient + "\n");

  Machine none;
  cmd = Discover(none.env());
  ASSERT_FALSE(cmd);
  EXPECT_TRUE(base::Is(cmd.error(), ErrNotFound()));
}

TEST(Environment, KeepsOrderAndDropsOnlyTheConnectionVariables) {
  Environ env;
  // "docker_host" and "Buildx_Builder" go despite their case, and "DOCKER_TLS=" goes despite its
  // empty value. "DOCKER_HOSTX" stays because whole names are compared, and an entry without "="
  // is all name.
  env.environment = std::vector<std::string>{"B=2",      "docker_host=x",    "DOCKER_HOSTX=y",
                                             "A=1",      "Buildx_Builder=z", "DOCKER_CONFIG=/c",
                                             "NOEQUALS", "DOCKER_TLS="};
  EXPECT_EQ(Environment(env),
            (std::vector<std::string>{"B=2", "DOCKER_HOSTX=y", "A=1", "DOCKER_CONFIG=/c", "NOEQUALS"}));
}

}  // namespace
}  // namespace wl::docker
