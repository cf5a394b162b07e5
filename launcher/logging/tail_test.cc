/*
 * Runs Tail on real files in a temporary folder and checks both the text it returns and whether
 * that text is marked cut. The sized cases write the current log and its older generation with
 * Put, then compare the result with a slice worked out from what was written. One case lets File
 * rotate the log itself instead.
 */
#include "launcher/logging/tail.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "launcher/logging/file.h"
#include "testing/support/temp_dir.h"

namespace wl::logging {
namespace {

namespace fs = std::filesystem;

class LogTail : public ::testing::Test {
 protected:
  void Put(const std::string& path, const std::string& text) { ASSERT_FALSE(base::WriteFileAtomic(path, text)); }

  // Numbered lines of varying length, `size` bytes in all.
  static std::string Lines(size_t size, const std::string& tag) {
    std::string out;
    for (int i = 0; out.size() < size; ++i) out += tag + " line " + std::to_string(i) + std::string(i % 37, '.') + "\n";
    out.resize(size);
    return out;
  }

  // Declared before the paths: members are initialised in this order, and data_ reads dir_.
  test::TempDir dir_;
  std::string data_ = dir_.path();
  std::string path_ = data_ + "/logs/launcher.log";
  std::string older_ = path_ + ".1";
};

TEST_F(LogTail, NoLogIsEmptyAndNotCut) {
  auto t = Tail(data_, 65536);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->text, "");
  EXPECT_FALSE(t->cut);
}

TEST_F(LogTail, CurrentFileAloneWhenItFills) {
  // Exactly the maximum: that file alone, not cut, the older one unread.
  std::string current = Lines(65536, "new");
  Put(path_, current);
  Put(older_, Lines(1000, "old"));
  auto t = Tail(data_, 65536);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text, current);
  EXPECT_FALSE(t->cut);

  // One byte more: cut, and the text starts after the first line feed.
  Put(path_, "x" + current);
  // The 65537 bytes are read from offset 1, so all of current comes back; its first line still
  // goes, because Tail does not check whether a cut text happens to start on a line.
  t = Tail(data_, 65536);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->cut);
  EXPECT_EQ(t->text, current.substr(current.find('\n') + 1));
}

TEST_F(LogTail, ShortCurrentFileIsCompletedFromOlder) {
  std::string current = "0123456789";
  std::string older = Lines(1 << 20, "old");
  Put(path_, current);
  Put(older_, older);
  auto t = Tail(data_, 65536);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->cut);
  // current takes 10 of the 65536 bytes, which leaves 65526 for the older file.
  std::string part = older.substr(older.size() - 65526);
  EXPECT_EQ(t->text, part.substr(part.find('\n') + 1) + current);
}

TEST_F(LogTail, OlderFileThatFitsIsNotCut) {
  Put(path_, "new\n");
  Put(older_, "old one\nold two\n");
  auto t = Tail(data_, 100);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->cut);
  EXPECT_EQ(t->text, "old one\nold two\nnew\n");

  // Only the older generation left (a rotation seen half done).
  fs::remove(path_);
  t = Tail(data_, 100);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text, "old one\nold two\n");
}

TEST_F(LogTail, CutTextWithoutLineFeedIsKeptWhole) {
  Put(path_, std::string(200, 'x'));
  auto t = Tail(data_, 50);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->cut);
  // There is no line feed to cut after, so all 50 bytes stay.
  EXPECT_EQ(t->text, std::string(50, 'x'));
}

TEST_F(LogTail, AcrossARealRotation) {
  auto f = File::Open(data_);
  ASSERT_TRUE(f);
  std::string all;
  // Stopping soon after 20000 bytes in the new file keeps it below the maximum, so the tail must
  // span both files.
  for (int i = 0; !fs::exists(older_) || fs::file_size(path_) < 20000; ++i) {
    std::string line = "launcher: line=" + std::to_string(i) + " " + std::string(i % 200, 'z') + "\n";
    ASSERT_EQ((*f)->Write(line).written, line.size());
    all += line;
  }
  ASSERT_GT(fs::file_size(older_), 5'000'000u);

  auto t = Tail(data_, 65536);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->cut);
  EXPECT_LE(t->text.size(), 65536u);
  // At most one partial line is dropped, and a line here stays well under 300 bytes.
  EXPECT_GT(t->text.size(), 65536u - 300);
  EXPECT_TRUE(all.ends_with(t->text));
  // Begins with a whole line.
  EXPECT_EQ(all[all.size() - t->text.size() - 1], '\n');
  EXPECT_TRUE(t->text.starts_with("launcher: line="));
}

TEST_F(LogTail, UnreadableFileIsAnError) {
  // A folder at the log's name is an error, unlike a missing file, which counts as empty.
  fs::create_directories(path_);
  auto t = Tail(data_, 65536);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "open " + path_ + ": not a regular file (a folder)");
}

}  // namespace
}  // namespace wl::logging
