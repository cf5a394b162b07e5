/*
 * Runs XdgOpener against a script that takes the place of xdg-open and compares what the script
 * recorded with what each call should have passed. The script appends its arguments to a file in a
 * temporary folder, so an empty or unchanged record shows that a refused call never reached it.
 * Refusals are also checked through a log handler that the fixture and the opener share.
 */
#include "system/desktop/opener.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.h"
#include "testing/support/env.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"

namespace wl::system {
namespace {

// A fake xdg-open first on PATH that writes each argument on a line of its
// own, so the real spawn path runs.
struct OpenerTest : ::testing::Test {
  // Declared first because root and record are initialised from it, in declaration order.
  test::TempDir dir;
  std::string root = dir.path();
  std::string record = dir.Join("opened");
  test::ScopedEnv path{"PATH"};
  std::shared_ptr<test::RecordingHandler> log = std::make_shared<test::RecordingHandler>();

  void SetUp() override {
    dir.Script("bin/xdg-open",
               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record +
                   "'; done\n"
                   "case \"$1\" in *fail*) echo 'no method available' >&2; exit 3;; esac");
    // The PATH lookup takes the first match, so the fake must come before the folders already
    // listed, which may hold a real xdg-open.
    path.Set(dir.Join("bin") + ":" + std::getenv("PATH"));
  }
  std::string Opened() {
    // A missing file counts as nothing opened, since the script creates it with its first
    // argument.
    auto r = base::ReadFile(record);
    return r ? *r : "";
  }
};

TEST_F(OpenerTest, OpensWebAddressesAsOneArgument) {
  XdgOpener opener({.log = log});
  EXPECT_FALSE(opener.OpenURL("https://example.com/a?b=c&d=e#top"));
  EXPECT_FALSE(opener.OpenURL("HTTP://Example.com"));
  EXPECT_EQ(Opened(), "https://example.com/a?b=c&d=e#top\nHTTP://Example.com\n");
  EXPECT_TRUE(log->records().empty());
}

TEST_F(OpenerTest, RefusesEverythingButWebAddressesAndSaysSo) {
  XdgOpener opener({.log = log});
  struct Case {
    std::string url, scheme;
  };
  // The rows from "http:/nohost" on have an accepted scheme and fail a later check, so their log
  // records still carry "http" or "https".
  std::vector<Case> cases = {
      {"file:///etc/passwd", "file"}, {"javascript:alert(1)", "javascript"}, {"JavaScript:alert(1)", "javascript"},
      {"mailto:someone@example.com", "mailto"}, {"ftp://example.com/", "ftp"}, {"", ""}, {"-help", ""},
      {"http:/nohost", "http"}, {"https://", "https"}, {"http://:80/", "http"}, {"http://exa mple.com", "http"},
      {"http://example.com/\nsecond", "http"},
  };
  for (const Case& c : cases) {
    base::Error err = opener.OpenURL(c.url);
    EXPECT_TRUE(err) << c.url;
    EXPECT_TRUE(err.Text().starts_with("open in the browser: ")) << err.Text();
  }
  EXPECT_EQ(Opened(), "");
  auto records = log->records();
  ASSERT_EQ(records.size(), cases.size());
  // One record per refusal, in call order, lets index i pair a record with its case.
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(records[i].message, "refused to open an address in the browser");
    EXPECT_EQ(records[i].level, base::Level::kWarn);
    ASSERT_FALSE(records[i].attrs.empty());
    EXPECT_EQ(records[i].attrs[0].key, "scheme");
    EXPECT_EQ(records[i].attrs[0].value, cases[i].scheme) << cases[i].url;
  }
  EXPECT_EQ(opener.OpenURL("file:///etc/passwd").Text(),
            "open in the browser: only http and https addresses open in the browser, not \"file:\"");
}

TEST_F(OpenerTest, OpensFoldersAsFileAddressesSoNamesAreNeverOptions) {
  XdgOpener opener({.log = log});
  std::string folder = root + "/-name with space%";
  ASSERT_FALSE(base::MakeDirs(folder, 0700));
  EXPECT_FALSE(opener.OpenFolder(folder));
  EXPECT_EQ(Opened(), "file://" + root + "/-name%20with%20space%25\n");

  EXPECT_TRUE(opener.OpenFolder("relative/folder"));
  EXPECT_TRUE(opener.OpenFolder(root + "/missing"));
  EXPECT_TRUE(opener.OpenFolder(record));  // a file, not a folder
  // Same text as before: none of the three refused folders added a line.
  EXPECT_EQ(Opened(), "file://" + root + "/-name%20with%20space%25\n");
}

TEST_F(OpenerTest, AFailingOpenerIsAnErrorWithItsMessage) {
  XdgOpener opener({.log = log});
  // The word "fail" in the address makes the script write to stderr and exit with 3. The expected
  // text then reads from the outside in: the action, the program, its exit status, its trimmed
  // message.
  base::Error err = opener.OpenURL("https://example.com/fail");
  EXPECT_EQ(err.Text(), "open in the browser: xdg-open: exit status 3: no method available");
  XdgOpener missing({.program = "no-such-opener-program"});
  EXPECT_TRUE(missing.OpenURL("https://example.com/"));
}

}  // namespace
}  // namespace wl::system
