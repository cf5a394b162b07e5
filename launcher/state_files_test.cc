#include "launcher/state_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <map>

#include "base/files.h"
#include "system/process/process.h"
#include "testing/support/temp_dir.h"

namespace wl::launcher {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// What each file holds at the old place before a move: distinct bytes, one
// of them without a final line feed, so that a copy that changes anything
// shows.
std::map<std::string, std::string> Contents() {
  return {{"server_auth.json", R"({"selectedID":"A","servers":{"A":{"id":"A"}}})"},
          {"server_setup.json", "{\"A\":{\"state\":\"creating\"}}\n"},
          {"hetzner.json", R"({"token":"","servers":[{"name":"wintrope-abcdef","id":"7"}],"choice":{}})"},
          {"digitalocean.json", std::string(100000, 'x')}};
}

struct Folders {
  test::TempDir dir;
  std::string from = dir.Join("data/state"), to = dir.Join("settings/state");
  std::vector<std::string> lines;

  void WriteOld() {
    for (const auto& [name, bytes] : Contents()) dir.Write("data/state/" + name, bytes);
  }
  MoveStateOptions Options() {
    return {.from = from, .to = to, .log = [this](std::string_view l) { lines.emplace_back(l); }};
  }
  std::string Old(const std::string& name) const { return base::JoinPath(from, name); }
  std::string New(const std::string& name) const { return base::JoinPath(to, name); }
  static std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> out;
    if (!std::filesystem::exists(folder)) return out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

void ExpectAllMoved(const Folders& f) {
  for (const auto& [name, bytes] : Contents()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(base::ReadFile(f.New(name)).value_or("(missing)"), bytes);
    EXPECT_FALSE(std::filesystem::exists(f.Old(name)));
    struct stat st;
    ASSERT_EQ(::stat(f.New(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(Folders::Names(f.to), (std::vector<std::string>{".moved-from-data-folder", "digitalocean.json",
                                                             "hetzner.json", "server_auth.json", "server_setup.json"}));
  struct stat st;
  ASSERT_EQ(::stat(f.to.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(MoveStateFilesTest, EveryFileMovesOnceByteForByteWithALogLineEach) {
  for (bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "another file system" : "the same file system");
    Folders f;
    f.WriteOld();
    MoveStateOptions o = f.Options();
    if (copy) o.rename = [](const std::string&, const std::string&) { return EXDEV; };
    ASSERT_FALSE(MoveStateFiles(o));
    ExpectAllMoved(f);
    std::vector<std::string> expected;
    for (const std::string& name : StateFileNames())
      expected.push_back("launcher: state moved from=\"" + f.Old(name) + "\" to=\"" + f.New(name) + "\"");
    EXPECT_EQ(f.lines, expected);
    // Wintrope's own part of the folder is not touched.
    EXPECT_TRUE(std::filesystem::exists(f.from));
  }
}

TEST(MoveStateFilesTest, AcrossRealFileSystems) {
  Folders f;
  f.WriteOld();
  char shm[] = "/dev/shm/wl-state-XXXXXX";
  ASSERT_NE(::mkdtemp(shm), nullptr);
  f.to = base::JoinPath(shm, "settings/state");
  ASSERT_FALSE(MoveStateFiles(f.Options()));
  ExpectAllMoved(f);
  std::filesystem::remove_all(shm);
}

TEST(MoveStateFilesTest, AFileAtBothPlacesKeepsTheNewOne) {
  Folders f;
  f.WriteOld();
  f.dir.Write("settings/state/server_setup.json", "{}");
  ASSERT_FALSE(MoveStateFiles(f.Options()));
  EXPECT_EQ(base::ReadFile(f.New("server_setup.json")).value_or(""), "{}");
  EXPECT_FALSE(std::filesystem::exists(f.Old("server_setup.json")));
  EXPECT_THAT(f.lines, ::testing::Contains("launcher: state kept=\"" + f.New("server_setup.json") + "\" removed=\"" +
                                           f.Old("server_setup.json") + "\""));
  EXPECT_EQ(base::ReadFile(f.New("hetzner.json")).value_or(""), Contents()["hetzner.json"]);
}

TEST(MoveStateFilesTest, OnceMovedWhatTurnsUpAtTheOldPlaceIsNeverTaken) {
  Folders f;
  ASSERT_FALSE(MoveStateFiles(f.Options()));  // a first start: nothing to move
  EXPECT_THAT(f.lines, IsEmpty());
  // Written from inside the container afterwards, where the new place has
  // no such file: still not the launcher's.
  f.WriteOld();
  ASSERT_FALSE(MoveStateFiles(f.Options()));
  for (const auto& [name, bytes] : Contents()) {
    EXPECT_FALSE(std::filesystem::exists(f.New(name))) << name;
    EXPECT_EQ(base::ReadFile(f.Old(name)).value_or(""), bytes);
  }
  EXPECT_EQ(f.lines.size(), 4u);
  EXPECT_THAT(f.lines[0], HasSubstr("launcher: state ignored=\"" + f.Old("server_auth.json") + "\""));
}

TEST(MoveStateFilesTest, AFailedMoveNamesBothPaths) {
  struct Case {
    const char* name;
    std::function<void(Folders&, MoveStateOptions&)> arrange;
    std::string reason;
  };
  const Case cases[] = {
      {"refused rename",
       [](Folders& f, MoveStateOptions& o) {
         f.WriteOld();
         o.rename = [](const std::string&, const std::string&) { return EACCES; };
       },
       "rename: Permission denied"},
      {"a link at the old place",
       [](Folders& f, MoveStateOptions&) {
         f.dir.Write("elsewhere.json", "{}");
         std::filesystem::create_directories(f.from);
         std::filesystem::create_symlink(f.dir.Join("elsewhere.json"), f.Old("server_auth.json"));
       },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folders f;
    MoveStateOptions o = f.Options();
    c.arrange(f, o);
    base::Error err = MoveStateFiles(o);
    EXPECT_EQ(err.Text(), "move launcher state from \"" + f.Old("server_auth.json") + "\" to \"" +
                              f.New("server_auth.json") + "\": " + c.reason);
    // Nothing moved, nothing marked: the next start tries again.
    EXPECT_THAT(Folders::Names(f.to), IsEmpty());
  }
}

// Killed at each step, then started again: every file whole at one place at
// least after the kill, and all of them at the new place after the start.
TEST(MoveStateFilesTest, KilledAtEachStepNothingIsLost) {
  struct Case {
    const char* point;
    int nth;
    const char* mode;
  };
  const Case cases[] = {
      {"moving", 1, "rename"},  {"renamed", 1, "rename"}, {"renamed", 3, "rename"}, {"moving", 2, "copy"},
      {"staged", 1, "copy"},    {"staged", 4, "copy"},    {"copied", 1, "copy"},    {"copied", 2, "copy"},
      {"removed", 1, "copy"},   {"marking", 1, "rename"}, {"marking", 1, "copy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " #" + std::to_string(c.nth) + " " + c.mode);
    Folders f;
    f.WriteOld();
    base::ScopedContext limit = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    base::Result<system::ProcessResult> run = system::RunProcess(
        limit.ctx(), {.program = WL_STATE_MOVE, .args = {f.from, f.to, c.point, std::to_string(c.nth), c.mode}});
    ASSERT_TRUE(run) << run.error().Text();
    ASSERT_EQ(run->signal, SIGKILL) << "exit " << run->exit_code << ": " << run->stderr_bytes;
    for (const auto& [name, bytes] : Contents()) {
      SCOPED_TRACE(name);
      base::Result<std::string> at_old = base::ReadFile(f.Old(name)), at_new = base::ReadFile(f.New(name));
      EXPECT_TRUE(at_old || at_new) << "at neither place";
      if (at_old) {
        EXPECT_EQ(*at_old, bytes);
      }
      if (at_new) {
        EXPECT_EQ(*at_new, bytes);
      }
    }
    ASSERT_FALSE(MoveStateFiles(f.Options()));
    ExpectAllMoved(f);
  }
}

}  // namespace
}  // namespace wl::launcher
