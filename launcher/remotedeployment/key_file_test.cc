#include "launcher/remotedeployment/key_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "base/files.h"
#include "launcher/remotedeployment/key_test_tools.h"
#include "testing/support/field_errors.h"
#include "testing/support/temp_dir.h"

namespace wl::remotedeployment {
namespace {

SavedSignIn KeyServer(std::string address, std::string key) {
  return {.address = std::move(address), .method = "key", .private_key = std::move(key)};
}

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(KeyFileTest, SavesEachKeyOnceUnderTheServersAddress) {
  test::TempDir dir;
  const std::string folder = dir.Join("home/.ssh");  // neither exists yet
  const std::string key = MakeKey().private_key;
  const std::string first = folder + "/wintrope-192.0.2.10";

  // Trailing newlines become exactly one.
  auto saved = SaveSshKey(folder, KeyServer("192.0.2.10", key + "\n\n"));
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(*saved, first);
  EXPECT_EQ(base::ReadFile(first).value_or(""), key);
  EXPECT_EQ(ModeOf(first), 0600u);
  EXPECT_EQ(ModeOf(folder), 0700u);

  // Saved before: the same path, and the file is not written again.
  const timespec long_ago[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, first.c_str(), long_ago, 0), 0);
  saved = SaveSshKey(folder, KeyServer("192.0.2.10", key));
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(*saved, first);
  struct stat st{};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000);

  // Another server's key with the same address takes the next name, and keeps
  // it.
  const std::string other = MakeKey().private_key;
  for (int i = 0; i < 2; ++i) {
    saved = SaveSshKey(folder, KeyServer("192.0.2.10", other));
    ASSERT_TRUE(saved) << saved.error().Text();
    EXPECT_EQ(*saved, first + "-2");
  }
  EXPECT_EQ(base::ReadFile(first + "-2").value_or(""), other);
  EXPECT_EQ(base::ReadFile(first).value_or(""), key);
  EXPECT_EQ(test::FolderNames(folder), (std::vector<std::string>{"wintrope-192.0.2.10", "wintrope-192.0.2.10-2"}));
}

TEST(KeyFileTest, FileNamesKeepOnlySafeCharacters) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"192.0.2.10", "192.0.2.10"},
           {"2001:db8::5", "2001-db8-5"},
           {"host_1.example-a", "host_1.example-a"},
           {"../../etc/passwd", "..-..-etc-passwd"},
           {"\xc3\xbc" "ber host", "-ber-host"},
           {"a \t\n b", "a-b"},
       }) {
    EXPECT_EQ(KeyFileName(c.in), c.want) << c.in;
  }
  test::TempDir dir;
  auto saved = SaveSshKey(dir.path(), KeyServer("2001:db8::5", MakeKey().private_key));
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(*saved, dir.Join("wintrope-2001-db8-5"));
}

// A host name of 253 bytes, the longest an address may be, whose labels end
// in tail.
std::string LongHostName(size_t length, char tail) {
  std::string name;
  while (name.size() < length) {
    if (!name.empty()) name += '.';
    name += std::string(std::min<size_t>(40, length - name.size()), 'a');
  }
  name.back() = tail;
  return name;
}

TEST(KeyFileTest, LongAddressesKeepTheirStartWithinTheNameLimit) {
  const std::string fits = LongHostName(242, 'x');
  EXPECT_EQ(KeyFileBaseName(fits), "wintrope-" + fits);
  for (size_t length : {243u, 250u, 253u}) {
    SCOPED_TRACE(length);
    const std::string a = LongHostName(length, 'x');
    const std::string b = LongHostName(length, 'y');
    const std::string name = KeyFileBaseName(a);
    // "-100" still fits after it.
    EXPECT_EQ(name.size() + 4, 255u);
    EXPECT_TRUE(name.starts_with("wintrope-" + a.substr(0, 200))) << name;
    EXPECT_NE(name, KeyFileBaseName(b));
    EXPECT_EQ(name, KeyFileBaseName(a));
  }

  // Saved, and the last candidate's name is within the limit too.
  test::TempDir dir;
  const std::string address = LongHostName(253, 'x');
  const std::string base = KeyFileBaseName(address);
  // Written in place: a temporary name beside them would be too long.
  const auto plant = [&dir](const std::string& name) {
    std::FILE* f = std::fopen(dir.Join(name).c_str(), "w");
    ASSERT_NE(f, nullptr) << name;
    std::fputs("other\n", f);
    std::fclose(f);
  };
  plant(base);
  for (int i = 2; i < 100; ++i) plant(base + "-" + std::to_string(i));
  const std::string key = MakeKey().private_key;
  auto saved = SaveSshKey(dir.path(), KeyServer(address, key));
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(*saved, dir.Join(base + "-100"));
  EXPECT_EQ(base::ReadFile(*saved).value_or(""), key);
  const std::string first = LongHostName(250, 'x');
  saved = SaveSshKey(dir.path(), KeyServer(first, key));
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(*saved, dir.Join(KeyFileBaseName(first)));
}

TEST(KeyFileTest, ServersWithoutAKeyHaveNothingToSave) {
  struct Case {
    std::string name;
    std::optional<SavedSignIn> server;
  };
  const std::string key = MakeKey().private_key;
  for (const Case& c : std::vector<Case>{
           {"not saved", std::nullopt},
           {"password server", SavedSignIn{"192.0.2.10", "password", key}},
           {"method spelled otherwise", SavedSignIn{"192.0.2.10", "Key", key}},
           {"key server without a key", KeyServer("192.0.2.10", " \n\t ")},
       }) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto saved = SaveSshKey(dir.Join("ssh"), c.server);
    ASSERT_FALSE(saved);
    EXPECT_EQ(test::FormMessage(saved.error()),
              "Launcher signs in to this server without an SSH key, so there is none to save.");
    EXPECT_EQ(test::FolderNames(dir.path()), std::vector<std::string>{});
  }
}

TEST(KeyFileTest, WhatIsInTheNamesPlaceIsKept) {
  const std::string key = MakeKey().private_key;
  struct Case {
    std::string name;
    std::function<void(const test::TempDir&, const std::string& base)> place;
    std::string want;  // the saved path after the base path, or the error after "ERR "
  };
  for (const Case& c : std::vector<Case>{
           {"a file with other content",
            [](const test::TempDir& d, const std::string&) { d.Write("wintrope-h", "someone's key\n", 0644); }, "-2"},
           {"a file holding the key without its newline",
            [&key](const test::TempDir& d, const std::string&) {
              d.Write("wintrope-h", key.substr(0, key.size() - 1), 0600);
            },
            "-2"},
           {"a link to a missing file",
            [](const test::TempDir& d, const std::string& base) {
              ASSERT_EQ(::symlink(d.Join("planted").c_str(), base.c_str()), 0);
            },
            "-2"},
           {"a folder",
            [](const test::TempDir&, const std::string& base) { ASSERT_EQ(::mkdir(base.c_str(), 0700), 0); },
            "ERR read BASE: not a regular file"},
           {"a pipe",
            [](const test::TempDir&, const std::string& base) { ASSERT_EQ(::mkfifo(base.c_str(), 0600), 0); },
            "ERR read BASE: not a regular file"},
       }) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string base = dir.Join("wintrope-h");
    c.place(dir, base);
    const std::vector<std::string> before = test::FolderNames(dir.path());
    auto saved = SaveSshKey(dir.path(), KeyServer("h", key));
    if (c.want.starts_with("ERR ")) {
      ASSERT_FALSE(saved);
      std::string want = c.want.substr(4);
      want.replace(want.find("BASE"), 4, base);
      EXPECT_EQ(saved.error().Text(), want);
      EXPECT_EQ(test::FolderNames(dir.path()), before);
    } else {
      ASSERT_TRUE(saved) << saved.error().Text();
      EXPECT_EQ(*saved, base + c.want);
      EXPECT_EQ(base::ReadFile(*saved).value_or(""), key);
      EXPECT_EQ(ModeOf(*saved), 0600u);
    }
    // Never followed, never replaced.
    EXPECT_FALSE(std::filesystem::exists(dir.Join("planted")));
    if (c.name == "a file with other content") {
      EXPECT_EQ(base::ReadFile(base).value_or(""), "someone's key\n");
    }
  }
}

TEST(KeyFileTest, AHundredTakenNamesFailTheSave) {
  test::TempDir dir;
  const std::string base = dir.Join("wintrope-192.0.2.10");
  dir.Write("wintrope-192.0.2.10", "other\n");
  for (int i = 2; i <= 100; ++i) dir.Write("wintrope-192.0.2.10-" + std::to_string(i), "other\n");
  auto saved = SaveSshKey(dir.path(), KeyServer("192.0.2.10", MakeKey().private_key));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Text(), "save SSH key: no free file name next to " + base);
  EXPECT_EQ(test::FolderNames(dir.path()).size(), 100u);
}

TEST(KeyFileTest, AFolderThatCannotBeMade) {
  test::TempDir dir;
  const std::string file = dir.Write("ssh", "a file, not a folder");
  auto saved = SaveSshKey(file, KeyServer("192.0.2.10", MakeKey().private_key));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Text(), "create SSH folder: mkdir " + file + ": Not a directory");
}

// In a child process: a file size limit makes the write fail halfway.
[[noreturn]] void SaveBeyondTheFileSizeLimit(const std::string& folder, const std::string& key) {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{.rlim_cur = 100, .rlim_max = 100};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(2);
  auto saved = SaveSshKey(folder, KeyServer("192.0.2.10", key));
  if (saved) std::_Exit(3);
  std::fprintf(stderr, "%s\n", saved.error().Text().c_str());
  std::_Exit(test::FolderNames(folder).empty() ? 0 : 4);
}

TEST(KeyFileTest, APartlyWrittenFileIsRemoved) {
  test::TempDir dir;
  const std::string key = MakeKey().private_key;
  ASSERT_GT(key.size(), 100u);
  EXPECT_EXIT(SaveBeyondTheFileSizeLimit(dir.path(), key), testing::ExitedWithCode(0),
              "^save SSH key: write " + dir.Join("wintrope-192.0.2.10") + ": File too large\n$");
}

TEST(KeyFileTest, SavesAtOnceTakeSeparateFiles) {
  constexpr int kSaves = 8;
  test::TempDir dir;
  std::vector<std::string> keys;
  for (int i = 0; i < kSaves; ++i) keys.push_back(MakeKey().private_key);
  std::vector<base::Result<std::string>> saved(kSaves);
  std::latch start(kSaves);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSaves; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      saved[i] = SaveSshKey(dir.path(), KeyServer("192.0.2.10", keys[i]));
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> paths;
  for (int i = 0; i < kSaves; ++i) {
    ASSERT_TRUE(saved[i]) << saved[i].error().Text();
    paths.insert(*saved[i]);
    EXPECT_EQ(base::ReadFile(*saved[i]).value_or(""), keys[i]);
  }
  EXPECT_EQ(paths.size(), static_cast<size_t>(kSaves));
}

}  // namespace
}  // namespace wl::remotedeployment
