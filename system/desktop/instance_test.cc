#include "system/desktop/instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "base/files.h"
#include "system/process/process.h"
#include "testing/support/descriptors.h"
#include "testing/support/temp_dir.h"

namespace wl::system {
namespace {

using namespace std::chrono_literals;

struct InstanceTest : ::testing::Test {
  test::TempDir root;
  std::string dir = root.Join("com.wintrope.launcher");

  // Runs the probe as a second process; its standard input ends at once.
  system::ProcessResult Probe(std::vector<std::string> args) {
    system::ProcessOptions po;
    po.program = INSTANCE_PROBE;
    po.args = {dir};
    for (auto& a : args) po.args.push_back(std::move(a));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
    auto r = system::RunProcess(ctx, po);
    cancel();
    EXPECT_TRUE(r.has_value());
    return r ? *r : system::ProcessResult{};
  }
};

TEST_F(InstanceTest, ASecondProcessHandsItsCommandLineToTheFirstAndEnds) {
  std::promise<std::vector<std::string>> received;
  auto got = received.get_future();
  auto first = DecideInstance({.dir = dir, .on_second = [&](const std::vector<std::string>& a) { received.set_value(a); }});
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_FALSE(first->second());

  system::ProcessResult second = Probe({"--flag", "ünïcode arg"});
  EXPECT_EQ(second.exit_code, 0) << second.stderr_bytes;
  EXPECT_EQ(second.stdout_bytes, "second\n");
  ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(got.get(), (std::vector<std::string>{"--flag", "ünïcode arg"}));

  // Once the first lets go, the next process is first.
  first->lock.reset();
  EXPECT_EQ(Probe({}).stdout_bytes, "first\n");
}

TEST_F(InstanceTest, TheLockIsHeldThroughACloseOnExecDescriptorInAPrivateFolder) {
  auto first = DecideInstance({.dir = dir});
  ASSERT_TRUE(first.has_value());
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string lock_path = base::JoinPath(dir, "lock");
  int found = 0;
  for (const std::string& path : {lock_path, base::JoinPath(dir, "instance.sock")}) {
    for (const test::OpenDescriptor& d : test::DescriptorsOpenOn(path)) {
      EXPECT_TRUE(d.close_on_exec) << path;
      ++found;
    }
  }
  EXPECT_EQ(found, 1);
}

TEST_F(InstanceTest, AFirstProcessReplacesASocketLeftByACrash) {
  ASSERT_FALSE(base::MakeDirs(dir, 0700));
  std::ofstream(base::JoinPath(dir, "instance.sock")) << "stale";
  std::promise<void> received;
  auto first = DecideInstance({.dir = dir, .on_second = [&](const std::vector<std::string>&) { received.set_value(); }});
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(Probe({"x"}).stdout_bytes, "second\n");
  EXPECT_EQ(received.get_future().wait_for(5s), std::future_status::ready);
}

TEST_F(InstanceTest, AFolderOthersCanReachIsRefused) {
  ASSERT_FALSE(base::MakeDirs(dir, 0700));
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  auto d = DecideInstance({.dir = dir});
  ASSERT_FALSE(d.has_value());
  EXPECT_NE(d.error().Text().find("is not private to this user"), std::string::npos) << d.error().Text();
}

}  // namespace
}  // namespace wl::system
