#include "launcher/state_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/fd.h"
#include "base/files.h"
#include "system/process/process.h"
#include "testing/support/planted.h"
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
  Folders f;
  f.WriteOld();
  ASSERT_FALSE(MoveStateFiles(f.Options()));
  ExpectAllMoved(f);
  std::vector<std::string> expected;
  for (const std::string& name : StateFileNames())
    expected.push_back("launcher: state moved from=\"" + f.Old(name) + "\" to=\"" + f.New(name) + "\"");
  EXPECT_EQ(f.lines, expected);
  // Wintrope's own part of the folder is not touched.
  EXPECT_TRUE(std::filesystem::exists(f.from));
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

// Once moved, the old place is not touched at all: not opened, not listed,
// not a line in the log, whatever turns up there (written from inside the
// container afterwards, where the new place has no such file).
TEST(MoveStateFilesTest, OnceMovedTheOldPlaceIsNotTouched) {
  Folders f;
  ASSERT_FALSE(MoveStateFiles(f.Options()));  // a first start: nothing to move
  EXPECT_THAT(f.lines, IsEmpty());
  f.WriteOld();
  f.dir.Write("data/state/.server-auth-LEFTOVER", "{}");
  test::OpenWatch data(base::DirName(f.from)), state(f.from);
  ASSERT_FALSE(MoveStateFiles(f.Options()));
  EXPECT_THAT(data.Opened(), IsEmpty());
  EXPECT_THAT(state.Opened(), IsEmpty());
  EXPECT_THAT(f.lines, IsEmpty());
  for (const auto& [name, bytes] : Contents()) {
    EXPECT_FALSE(std::filesystem::exists(f.New(name))) << name;
    EXPECT_EQ(base::ReadFile(f.Old(name)).value_or(""), bytes);
  }
  EXPECT_TRUE(std::filesystem::exists(f.Old(".server-auth-LEFTOVER")));
}

TEST(MoveStateFilesTest, AFailedMoveNamesBothPaths) {
  struct Case {
    const char* name;
    std::function<void(Folders&)> arrange;
    std::string reason;
  };
  const Case cases[] = {
      {"a folder at the new place",
       [](Folders& f) {
         f.WriteOld();
         std::filesystem::create_directories(f.New("server_auth.json"));
       },
       "NEW is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folders f;
    c.arrange(f);
    base::Error err = MoveStateFiles(f.Options());
    std::string reason = c.reason;
    reason.replace(reason.find(reason.starts_with("NEW") ? "NEW" : "OLD"), 3,
                   reason.starts_with("NEW") ? f.New("server_auth.json") : f.Old("server_auth.json"));
    EXPECT_EQ(err.Text(), "move launcher state from \"" + f.Old("server_auth.json") + "\" to \"" +
                              f.New("server_auth.json") + "\": " + reason);
    // Nothing moved, nothing marked: the next start tries again.
    EXPECT_THAT(Folders::Names(f.to), ::testing::AnyOf(IsEmpty(), ElementsAre("server_auth.json")));
    EXPECT_TRUE(std::filesystem::exists(f.Old("server_auth.json")));
  }
}

// The old folder is the container's to write. Whatever it put at an old
// name, or in place of the folder, is left where it is with a log line: no
// link is followed, no FIFO waited on, no file of the user's or of the new
// place read or removed, and the start goes on.
TEST(MoveStateFilesTest, WhatTheContainerPutsAtTheOldPlaceIsLeftThere) {
  for (test::Plant kind : test::AllPlants()) {
    if (!test::PlantedAsDescribed(kind)) continue;
    for (const std::string& name : StateFileNames()) {
      SCOPED_TRACE(name + ": " + std::string(test::PlantName(kind)));
      Folders f;
      f.WriteOld();
      const std::string secret = f.dir.Write("home/.ssh/id_ed25519", "PRIVATE KEY\n");
      std::filesystem::remove(f.Old(name));
      test::Planted planted(kind, f.Old(name), secret);
      ASSERT_FALSE(MoveStateFiles(f.Options()));
      EXPECT_FALSE(std::filesystem::exists(f.New(name)));
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(f.Old(name))));
      EXPECT_EQ(base::ReadFile(secret).value_or(""), "PRIVATE KEY\n");
      EXPECT_THAT(f.lines, ::testing::Contains(::testing::StartsWith("launcher: state left=\"" + f.Old(name) + "\": ")));
      for (const auto& [other, bytes] : Contents()) {
        if (other != name) {
          EXPECT_EQ(base::ReadFile(f.New(other)).value_or("(missing)"), bytes) << other;
        }
      }
    }
  }
}

// The old folder made a link to the new one before the move's mark: the
// files seen through it are the new place's own, and none is removed.
TEST(MoveStateFilesTest, AnOldFolderThatLeadsToTheNewOneTakesNothing) {
  for (bool whole_folder : {true, false}) {
    SCOPED_TRACE(whole_folder ? "the folder a link" : "each old name a link to the new file");
    Folders f;
    for (const auto& [name, bytes] : Contents()) f.dir.Write("settings/state/" + name, bytes);
    std::filesystem::create_directories(base::DirName(f.from));
    if (whole_folder) {
      std::filesystem::create_directory_symlink(f.to, f.from);
    } else {
      std::filesystem::create_directories(f.from);
      for (const std::string& name : StateFileNames()) std::filesystem::create_symlink(f.New(name), f.Old(name));
    }
    ASSERT_FALSE(MoveStateFiles(f.Options()));
    for (const auto& [name, bytes] : Contents()) EXPECT_EQ(base::ReadFile(f.New(name)).value_or("(missing)"), bytes);
    EXPECT_THAT(f.lines, ::testing::Each(::testing::StartsWith("launcher: state left=")));
    EXPECT_FALSE(f.lines.empty());
  }
}

// What an earlier launcher staged in the old folder and a kill left there
// (a whole sign-in file, keys and all) goes, without being opened, with one
// line for them all; what only bears the name stays.
TEST(MoveStateFilesTest, TheOldFoldersStagedLeftoversAreRemoved) {
  Folders f;
  f.WriteOld();
  f.dir.Write("data/state/.server-auth-ABCDEFGHIJ", "PRIVATE KEY");
  f.dir.Write("data/state/.provider-KLMNOPQRST", "{}");
  f.dir.Write("data/state/container/.server-auth-deeper", "Wintrope's own");
  const std::string secret = f.dir.Write("home/.ssh/id_ed25519", "PRIVATE KEY\n");
  std::filesystem::create_symlink(secret, f.Old(".server-auth-link"));
  test::OpenWatch watch(f.from);
  ASSERT_FALSE(MoveStateFiles(f.Options()));
  EXPECT_EQ(Folders::Names(f.from), (std::vector<std::string>{".server-auth-link", "container"}));
  EXPECT_EQ(base::ReadFile(secret).value_or(""), "PRIVATE KEY\n");
  EXPECT_THAT(f.lines, ::testing::Contains("launcher: state leftovers removed=2 left=1 in=\"" + f.from + "\""));
  EXPECT_THAT(watch.Opened(), ::testing::Not(::testing::Contains(::testing::StartsWith("."))));
}

// Leftovers by the thousand (planted: a kill leaves one) cost a start a
// bounded time and one line, and the move still happens.
TEST(MoveStateFilesTest, PlantedLeftoversByTheThousandAreBounded) {
  Folders f;
  f.WriteOld();
  for (int i = 0; i < 100'000; ++i) {
    base::Fd fd(::open(f.Old(".server-auth-" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.IsOpen());
  }
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(MoveStateFiles(f.Options()));
  const auto took = std::chrono::steady_clock::now() - start;
  ExpectAllMoved(f);
  std::vector<std::string> leftover_lines;
  for (const std::string& line : f.lines)
    if (line.starts_with("launcher: state leftover")) leftover_lines.push_back(line);
  ASSERT_EQ(leftover_lines.size(), 1u) << f.lines.size() << " lines";
  EXPECT_THAT(leftover_lines[0], ::testing::StartsWith("launcher: state leftovers removed=64 left="));
  EXPECT_THAT(leftover_lines[0], ::testing::HasSubstr("only 4096 names looked at"));
  std::filesystem::remove_all(f.from);
}

// As the user whose uid the container's user has (the test runs the move as
// a plain user: as root no mode refuses anything), whatever the container
// did to the old place lets the start go on: what may be the user's own and
// cannot be taken is left until a later start can, what is not the user's
// (whatever its mode) is left for good, and the files that can move do.
TEST(MoveStateFilesTest, AsThePlainUserNothingAtTheOldPlaceStopsTheStart) {
  const bool root = ::geteuid() == 0;
  constexpr uid_t kUser = 65534;  // nobody: a plain user when the test runs as root
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(Folders&)> arrange;
    std::string left;      // the path of the "state left=" line, relative to the test folder
    std::string reason;    // what the line says after it
    bool again;            // tried again at the next start: no mark yet
    std::function<void(Folders&)> mend;  // what the user does before the next start
  };
  const Case cases[] = {
      {"the old state folder's mode 000", false,
       [](Folders& f) { std::filesystem::permissions(f.from, std::filesystem::perms::none); }, "data/state",
       "Permission denied", true,
       [](Folders& f) { std::filesystem::permissions(f.from, std::filesystem::perms::owner_all); }},
      {"the data folder's mode 000", false,
       [](Folders& f) { std::filesystem::permissions(f.dir.Join("data"), std::filesystem::perms::none); },
       "data/state", "Permission denied", true,
       [](Folders& f) { std::filesystem::permissions(f.dir.Join("data"), std::filesystem::perms::owner_all); }},
      {"an old file's mode 000", false,
       [](Folders& f) { std::filesystem::permissions(f.Old("server_auth.json"), std::filesystem::perms::none); },
       "data/state/server_auth.json", "Permission denied", true,
       [](Folders& f) { std::filesystem::permissions(f.Old("server_auth.json"), std::filesystem::perms::owner_read); }},
      {"an old file too large to be the launcher's", false,
       [](Folders& f) { std::filesystem::resize_file(f.Old("server_auth.json"), uintmax_t{1} << 40); },
       "data/state/server_auth.json", "file too large", true,
       [](Folders& f) {  // in place, so that it stays the user's
         std::ofstream(f.Old("server_auth.json"), std::ios::trunc | std::ios::binary) << Contents()["server_auth.json"];
       }},
      {"a root-owned 0600 old file", true,
       [](Folders& f) {
         ASSERT_EQ(::chown(f.Old("server_auth.json").c_str(), 0, 0), 0);
         std::filesystem::permissions(f.Old("server_auth.json"), std::filesystem::perms::owner_read |
                                                                      std::filesystem::perms::owner_write);
       },
       "data/state/server_auth.json", "not a file of this user's", false, nullptr},
      {"a root-owned 0700 old state folder", true,
       [](Folders& f) { ASSERT_EQ(::chown(f.from.c_str(), 0, 0), 0); }, "data/state", "a folder of another user's",
       false, nullptr},
      {"a device node at an old name", true,
       [](Folders& f) {
         std::filesystem::remove(f.Old("server_auth.json"));
         test::Planted device(test::Plant::kDevice, f.Old("server_auth.json"), "");
       },
       "data/state/server_auth.json", "not a regular file (a device)", false, nullptr},
  };
  for (const Case& c : cases) {
    if (c.needs_root && !root) continue;
    SCOPED_TRACE(c.name);
    Folders f;
    f.WriteOld();
    std::filesystem::create_directories(base::DirName(f.to));
    if (root) {
      ASSERT_EQ(std::system(("chown -R 65534:65534 " + f.dir.path() + " && chmod 755 " + f.dir.path()).c_str()), 0);
    }
    ASSERT_NO_FATAL_FAILURE(c.arrange(f));
    auto move = [&] {
      base::ScopedContext limit = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
      system::ProcessOptions run{.program = WL_STATE_MOVE, .args = {f.from, f.to, "none", "1"}};
      if (root) {
        run = {.program = "/usr/bin/setpriv",
               .args = {"--reuid=" + std::to_string(kUser), "--regid=" + std::to_string(kUser), "--clear-groups",
                        WL_STATE_MOVE, f.from, f.to, "none", "1"}};
      }
      return system::RunProcess(limit.ctx(), run);
    };
    base::Result<system::ProcessResult> ran = move();
    ASSERT_TRUE(ran) << ran.error().Text();
    EXPECT_EQ(ran->exit_code, 3) << ran->stderr_bytes;
    EXPECT_THAT(ran->stdout_bytes, HasSubstr("launcher: state left=\"" + f.dir.Join(c.left) + "\": "));
    EXPECT_THAT(ran->stdout_bytes, HasSubstr(c.reason + (c.again ? "; tried again at the next start\n" : "\n")));
    for (const auto& [name, bytes] : Contents()) {
      if (name != "server_auth.json" && c.left != "data/state" && c.left != "data") {
        EXPECT_EQ(base::ReadFile(f.New(name)).value_or("(missing)"), bytes) << name;
      }
    }
    EXPECT_NE(std::filesystem::exists(f.New(".moved-from-data-folder")), c.again);
    if (c.mend) {
      c.mend(f);
      ran = move();
      ASSERT_TRUE(ran) << ran.error().Text();
      EXPECT_EQ(ran->exit_code, 3) << ran->stderr_bytes;
      for (const auto& [name, bytes] : Contents())
        EXPECT_EQ(base::ReadFile(f.New(name)).value_or("(missing)"), bytes) << name;
      EXPECT_TRUE(std::filesystem::exists(f.New(".moved-from-data-folder")));
    }
    std::filesystem::permissions(f.dir.Join("data"), std::filesystem::perms::owner_all);
    if (std::filesystem::exists(f.from)) std::filesystem::permissions(f.from, std::filesystem::perms::owner_all);
  }
}

// A name swapped for a link while the move works on it: before the open,
// the link is not followed; after it, the bytes moved are those of the file
// opened, and the link is not removed.
TEST(MoveStateFilesTest, ALinkSwappedInMidMoveIsNeitherMovedNorRead) {
  for (const char* step : {"moving", "opened"}) {
    SCOPED_TRACE(step);
    Folders f;
    f.WriteOld();
    const std::string secret = f.dir.Write("home/.ssh/id_ed25519", "PRIVATE KEY\n");
    MoveStateOptions o = f.Options();
    o.at = [&](std::string_view at, std::string_view name) {
      if (at != step || name != "server_auth.json") return;
      std::filesystem::rename(f.Old(std::string(name)), f.dir.Join("aside"));
      std::filesystem::create_symlink(secret, f.Old(std::string(name)));
    };
    ASSERT_FALSE(MoveStateFiles(o));
    EXPECT_TRUE(std::filesystem::is_symlink(f.Old("server_auth.json")));
    EXPECT_EQ(base::ReadFile(secret).value_or(""), "PRIVATE KEY\n");
    base::Result<std::string> moved = base::ReadFile(f.New("server_auth.json"));
    if (std::string_view(step) == "moving") {
      EXPECT_FALSE(moved) << *moved;
    } else {
      EXPECT_EQ(moved.value_or("(missing)"), Contents()["server_auth.json"]);
    }
    EXPECT_THAT(f.lines, ::testing::Contains(::testing::StartsWith("launcher: state left=\"" + f.Old("server_auth.json") + "\": ")));
  }
}

// Killed at each step, then started again: every file whole at one place at
// least after the kill, and all of them at the new place after the start.
TEST(MoveStateFilesTest, KilledAtEachStepNothingIsLost) {
  struct Case {
    const char* point;
    int nth;
  };
  const Case cases[] = {
      {"moving", 1},  {"moving", 3},  {"opened", 2}, {"staged", 1}, {"staged", 4},
      {"copied", 1},  {"copied", 2},  {"removed", 1}, {"removed", 4}, {"marking", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " #" + std::to_string(c.nth));
    Folders f;
    f.WriteOld();
    base::ScopedContext limit = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    base::Result<system::ProcessResult> run = system::RunProcess(
        limit.ctx(), {.program = WL_STATE_MOVE, .args = {f.from, f.to, c.point, std::to_string(c.nth)}});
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
