#include "launcher/logging/bridge/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

namespace wl::logging::bridge {
namespace {

class LogServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(home_ + "/logs"); }
  void WriteLog(const std::string& s) { std::ofstream(home_ + "/logs/launcher.log", std::ios::binary) << s; }
  test::TempDir dir_;
  std::string home_ = dir_.path();
  test::LogCapture capture_;
};

TEST_F(LogServiceTest, RecentOfSmallAndLargeLogs) {
  Service svc(home_);
  WriteLog("0123456789");
  auto small = svc.GetRecent();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->text, "0123456789");
  EXPECT_FALSE(small->earlier);
  EXPECT_EQ(small->path, home_ + "/logs/launcher.log");

  std::string big;
  while (big.size() < 5 * 1024 * 1024) big += "line " + std::to_string(big.size()) + "\n";
  WriteLog(big);
  auto large = svc.GetRecent();
  ASSERT_TRUE(large);
  EXPECT_TRUE(large->earlier);
  std::string last = big.substr(big.size() - 65536);
  EXPECT_EQ(large->text, last.substr(last.find('\n') + 1));
}

TEST_F(LogServiceTest, RecentFailureIsLoggedAsReadLog) {
  // A folder where the log file should be cannot be read as a file.
  std::filesystem::create_directories(home_ + "/logs/launcher.log/x");
  Service svc(home_);
  auto r = svc.GetRecent();
  ASSERT_FALSE(r);
  EXPECT_EQ(capture_.Text().rfind("launcher: action=\"read-log\" failed: ", 0), 0u) << capture_.Text();
}

TEST_F(LogServiceTest, FailedFromTheWindow) {
  Service svc(home_);
  svc.Failed("copy", "denied");
  EXPECT_EQ(capture_.Text(), "launcher: action=\"copy\" in=\"window\" failed: denied\n");
}

TEST_F(LogServiceTest, FailedCutsLongReportsWithAMarker) {
  Service svc(home_);
  struct Case {
    std::string what, place, message;
    std::string line;
  };
  const std::string fits(base::kMaxQuotedBytes, 'm');
  // "é" is two bytes: the cut never splits one.
  const std::string split = std::string(base::kMaxQuotedBytes - 1, 'm') + "\xc3\xa9" + "tail";
  const std::vector<Case> cases = {
      {"at the limit", "copy", fits, "launcher: action=\"copy\" in=\"window\" failed: " + fits + "\n"},
      {"one byte over", "copy", fits + "x",
       "launcher: action=\"copy\" in=\"window\" failed: " + fits + "… (cut: 4,097 bytes in all)\n"},
      {"in a character", "copy", split,
       "launcher: action=\"copy\" in=\"window\" failed: " + split.substr(0, base::kMaxQuotedBytes - 1) +
           "… (cut: 4,101 bytes in all)\n"},
      {"a long place", std::string(300, 'p'), "denied",
       "launcher: action=\"" + std::string(kMaxFailedPlace, 'p') + "… (cut: 300 bytes in all)\" in=\"window\" failed: denied\n"},
  };
  for (const Case& c : cases) {
    capture_.Clear();
    svc.Failed(c.place, c.message);
    EXPECT_EQ(capture_.Text(), c.line) << c.what;
  }
}

TEST_F(LogServiceTest, BoundMethodsAnswerThroughTheTable) {
  Service svc(home_);
  WriteLog("hello\n");
  shell::Service bound = svc.Bind();
  EXPECT_EQ(bound.name(), "LogService");
  const shell::Method* recent = bound.Find("Recent");
  ASSERT_NE(recent, nullptr);
  auto j = recent->call(base::Context::Background(), base::Json::array());
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, (base::Json{{"text", "hello\n"}, {"earlier", false}, {"path", home_ + "/logs/launcher.log"}}));
  const shell::Method* failed = bound.Find("Failed");
  ASSERT_NE(failed, nullptr);
  ASSERT_TRUE(failed->call(base::Context::Background(), base::Json::array({"save", "boom\nfake line"})));
  EXPECT_EQ(capture_.Text(), "launcher: action=\"save\" in=\"window\" failed: boom\\nfake line\n");
}

}  // namespace
}  // namespace wl::logging::bridge
