#include "launcher/logging/failed.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/context.h"
#include "base/text.h"
#include "common/formerrors/formerrors.h"
#include "testing/support/log_capture.h"

namespace wl::logging {
namespace {

class FailedLine : public ::testing::Test {
 protected:
  test::LogCapture log_;
};

base::Error FormWide(const std::string& message) {
  formerrors::List l;
  l.Add("", message);
  return l.ToError();
}

TEST_F(FailedLine, NoErrorLogsNothing) {
  EXPECT_FALSE(Failed(base::Error(), "open", "deployment", "abc"));
  EXPECT_EQ(log_.Writes(), 0);
}

TEST_F(FailedLine, Endings) {
  formerrors::List two;
  two.Add("channel", "This Launcher build doesn’t offer that release channel.");
  two.Add("", "Try again.");

  base::ScopedContext cancelled = base::WithCancel(base::Context::Background());
  cancelled.Cancel();
  const base::Context& cancelled_ctx = cancelled.ctx();
  base::ScopedContext late = base::WithDeadline(base::Context::Background(), base::Clock::now());
  const base::Context& late_ctx = late.ctx();
  ASSERT_TRUE(base::Is(late_ctx.Err(), base::DeadlineExceeded()));

  struct Case {
    const char* name;
    base::Error err;
    std::string line;
  } cases[] = {
      {"form-wide list", FormWide("Finish setting up Wintrope first."),
       "launcher: action=\"open\" deployment=\"abc\" rejected: Finish setting up Wintrope first.\n"},
      {"wrapped list", base::Wrap(base::Wrap(two.ToError(), "save server setup"), "apply"),
       "launcher: action=\"open\" deployment=\"abc\" rejected: channel: This Launcher build doesn’t offer that release "
       "channel.; Try again.\n"},
      {"cancelled", base::Wrap(cancelled_ctx.Err(), "open terminal"),
       "launcher: action=\"open\" deployment=\"abc\" cancelled: open terminal: context canceled\n"},
      {"time limit", base::Wrap(late_ctx.Err(), "open terminal"),
       "launcher: action=\"open\" deployment=\"abc\" failed: open terminal: context deadline exceeded\n"},
      {"plain", base::New("docker: not found"),
       "launcher: action=\"open\" deployment=\"abc\" failed: docker: not found\n"},
      // Outside text cannot forge a line of its own.
      {"line breaks", base::New("exit 1\r\n2026-01-01T00:00:00.000Z launcher: started"),
       "launcher: action=\"open\" deployment=\"abc\" failed: exit 1\\r\\n2026-01-01T00:00:00.000Z launcher: started\n"},
      {"line breaks in a list", FormWide("first\nsecond"),
       "launcher: action=\"open\" deployment=\"abc\" rejected: first\\nsecond\n"},
      {"invalid UTF-8", base::New("bad \xff byte"),
       "launcher: action=\"open\" deployment=\"abc\" failed: bad \xef\xbf\xbd byte\n"},
      // Nor act on a terminal that shows the log.
      {"escape sequences, BEL and NUL", base::New(std::string("\x1b[2J\x1b]0;owned\x07 a\tb\0c\x7f \xc2\x9b" "1m", 26)),
       "launcher: action=\"open\" deployment=\"abc\" failed: \\x1b[2J\\x1b]0;owned\\x07 a\\tb\\x00c\\x7f \\u009b1m\n"},
      {"escape sequences in a list", FormWide("\x1b[31mred"),
       "launcher: action=\"open\" deployment=\"abc\" rejected: \\x1b[31mred\n"},
  };
  for (const auto& c : cases) {
    log_.Clear();
    base::Error got = Failed(c.err, "open", "deployment", "abc");
    EXPECT_EQ(got, c.err) << c.name;  // the same error, not a copy
    EXPECT_EQ(log_.Text(), c.line) << c.name;
    EXPECT_EQ(log_.Writes(), 1) << c.name;
  }
}

TEST_F(FailedLine, KeysAndValues) {
  base::Error err = base::New("boom");
  struct Case {
    std::function<void()> call;
    std::string line;
  } cases[] = {
      {[&] { (void)Failed(err, "save-token"); }, "launcher: action=\"save-token\" failed: boom\n"},
      // A last text without a partner is left out.
      {[&] { (void)Failed(err, "open-terminal", "session", "s1", "extra"); },
       "launcher: action=\"open-terminal\" session=\"s1\" failed: boom\n"},
      {[&] { (void)Failed(err, "a", "k1", "v1", "k2", std::string("v2")); },
       "launcher: action=\"a\" k1=\"v1\" k2=\"v2\" failed: boom\n"},
      // Values are quoted with escapes: a Windows path's backslashes doubled,
      // a line break escaped.
      {[&] { (void)Failed(err, "open \"x\"", "path", "C:\\Users\\ann", "name", "a\nb"); },
       "launcher: action=\"open \\\"x\\\"\" path=\"C:\\\\Users\\\\ann\" name=\"a\\nb\" failed: boom\n"},
      // A value of any length from outside (a 4 MiB session id, a 100,000-byte
      // action) is cut, and says how long it was.
      {[&] { (void)Failed(err, "terminal-write", "session", std::string(4 << 20, 's')); },
       "launcher: action=\"terminal-write\" session=\"" + std::string(base::kMaxQuotedBytes, 's') +
           "… (cut: 4,194,304 bytes in all)\" failed: boom\n"},
      {[&] { (void)Failed(err, std::string(100000, 'a'), "deployment", "abc"); },
       "launcher: action=\"" + std::string(base::kMaxQuotedBytes, 'a') +
           "… (cut: 100,000 bytes in all)\" deployment=\"abc\" failed: boom\n"},
      // So is the error's text, of every ending.
      {[&] { (void)Failed(base::New(std::string(200000, 'e')), "status"); },
       "launcher: action=\"status\" failed: " + std::string(base::kMaxQuotedBytes, 'e') +
           "… (cut: 200,000 bytes in all)\n"},
  };
  for (const auto& c : cases) {
    log_.Clear();
    c.call();
    EXPECT_EQ(log_.Text(), c.line);
  }
}

}  // namespace
}  // namespace wl::logging
