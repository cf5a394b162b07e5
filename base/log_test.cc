#include "base/log.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/support/log_capture.h"

namespace wl::base {
namespace {

// Whatever a caller built a message from, the standard log writes it as one
// line in one write, with no control character left that could act on a
// terminal showing the log.
TEST(LogLine, WritesOneEscapedLine) {
  struct Case {
    std::string name, message, line;
  } cases[] = {
      {"a plain message", "launcher: started", "launcher: started\n"},
      {"its own line feed is the line's end", "launcher: started\n", "launcher: started\n"},
      {"an empty message", "", "\n"},
      {"outside text with line breaks", "failed: exit 1\r\nlauncher: stopped\n",
       "failed: exit 1\\r\\nlauncher: stopped\n"},
      {"escape sequences, BEL, NUL and DEL", std::string("failed: \x1b[2J\x1b]0;x\x07\0\x7f", 20),
       "failed: \\x1b[2J\\x1b]0;x\\x07\\x00\\x7f\n"},
  };
  for (const auto& c : cases) {
    test::LogCapture log;
    LogLine(c.message);
    EXPECT_EQ(log.Text(), c.line) << c.name;
    EXPECT_EQ(log.Writes(), 1) << c.name;
  }
}

// A line whose caller took outside text as it came is cut all the same, the
// one way values are.
TEST(LogLine, CutsALineBeyondItsLimit) {
  test::LogCapture log;
  LogLine("failed: " + std::string(300000, 'x'));
  EXPECT_EQ(log.Text(), "failed: " + std::string(kMaxLogLineBytes - 8, 'x') + "\xe2\x80\xa6 (cut: 300,008 bytes in all)\n");
}

}  // namespace
}  // namespace wl::base
