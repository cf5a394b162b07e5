#include "launcher/deployment/record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/text.h"
#include "launcher/deployment/crashrecord.h"
#include "launcher/deployment/testutil.h"
#include "testing/support/kill_loop.h"
#include "testing/support/planted.h"
#include "testing/support/temp_dir.h"
#include "testing/support/traced_file_calls.h"

namespace wl::deployment {
namespace {

using namespace testutil;

std::string Id(char c) { return "sha256:" + std::string(64, c); }

TEST(EncodeRecord, KeysInFieldOrderAndMapKeysSorted) {
  const std::string a = std::string(64, 'a'), b = std::string(64, 'b'), c = std::string(64, 'c');
  const std::string want = R"({
  "setup": {
    "phase": "restart",
    "restartBootID": "b1",
    "startOnLogin": true,
    "warnings": [
      "w1"
    ]
  },
  "releases": {
    "beta/arm64": {
      "version": "0.4.0-beta.1",
      "architecture": "arm64",
      "reference": "127.0.0.1:5000/wintrope/headless@sha256:)" +
                           std::string(64, '2') + R"("
    },
    "stable/amd64": {
      "version": "0.3.0",
      "architecture": "amd64",
      "reference": "127.0.0.1:5000/wintrope/headless@sha256:)" +
                           std::string(64, '1') + R"("
    }
  },
  "installed": {
    "release": {
      "version": "0.3.0",
      "architecture": "amd64",
      "reference": "127.0.0.1:5000/wintrope/headless@sha256:)" +
                           std::string(64, '1') + R"("
    },
    "channel": "latest",
    "imageID": "sha256:)" + a +
                           R"(",
    "preparedAt": "2026-12-15T10:00:00Z"
  },
  "prepared": {
    "reused": true,
    "channel": "beta",
    "imageID": "sha256:)" + b +
                           R"(",
    "preparedAt": "2026-12-15T11:00:00Z"
  },
  "previous": {
    "channel": "latest",
    "imageID": "sha256:)" + c +
                           R"(",
    "preparedAt": ""
  },
  "endpoint": "unix:///var/run/docker.sock",
  "imageID": "sha256:)" + a +
                           R"(",
  "previousImageID": "sha256:)" +
                           c + R"(",
  "images": [
    "sha256:)" + a + R"(",
    "sha256:)" + b + R"(",
    "sha256:)" + c + R"("
  ]
})";
  EXPECT_EQ(EncodeRecord(FullRecord()), want);
  // Nothing set: only the three keys that are always written, no line end.
  EXPECT_EQ(EncodeRecord(Record{}), "{\n  \"endpoint\": \"\",\n  \"imageID\": \"\",\n  \"previousImageID\": \"\"\n}");
}

TEST(DecodeRecord, ReadsAsTheRecordsOwnLanguageDoes) {
  // Keys match without regard to case, unknown keys are ignored, null is
  // the empty value.
  base::Result<Record> r = DecodeRecord(R"({"ImageID":")" + Id('a') +
                                        R"(","unknown":{"deep":[1,2,3]},)"
                                        R"("installed":null,"images":null,"ENDPOINT":"unix:///x.sock","setup":null})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->image_id, Id('a'));
  EXPECT_EQ(r->endpoint, "unix:///x.sock");
  EXPECT_FALSE(r->installed);
  EXPECT_FALSE(r->setup);
  EXPECT_TRUE(r->images.empty());
  ASSERT_TRUE(DecodeRecord("null"));
}

// A FIFO in place of the settings file holds no start: the read is refused
// at once, someone holding the FIFO open or not.
TEST(ReadRecord, AFifoInPlaceOfTheFileIsRefusedAtOnce) {
  for (test::Plant kind : {test::Plant::kFifo, test::Plant::kFifoWithReader}) {
    SCOPED_TRACE(test::PlantName(kind));
    TempDir dir;
    const std::string path = dir.Join("deployment.json");
    test::Planted fifo(kind, path, "");
    base::Result<Record> read = Record{};
    EXPECT_TRUE(test::ReturnsWithoutWaiting([&] { read = ReadRecord(path); }, path));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Text(), "read launcher settings: open " + path + ": not a regular file (a FIFO)");
  }
}

TEST(RecordWrite, DiscardIgnoresAMissingFileAndLogsOtherFailures) {
  TempDir dir;
  LogCapture log;
  base::Result<RecordWrite> gone = StageRecord(dir.Join("deployment.json"), Record{});
  ASSERT_TRUE(gone) << gone.error().Text();
  ASSERT_EQ(::unlink(gone->file.path().c_str()), 0);
  gone->discard();
  EXPECT_TRUE(log.Lines().empty());
  // A folder with content where the staged file was cannot be removed.
  base::Result<RecordWrite> busy = StageRecord(dir.Join("deployment.json"), Record{});
  ASSERT_TRUE(busy) << busy.error().Text();
  const std::string busy_path = busy->file.path();
  ASSERT_EQ(::unlink(busy_path.c_str()), 0);
  ASSERT_FALSE(base::MakeDirs(busy_path + "/x"));
  busy->discard();
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(base::HasPrefix(log.Lines()[0], "remove temporary launcher settings: ")) << log.Lines()[0];
  busy->discard();
  EXPECT_EQ(log.Lines().size(), 1u) << "a discarded write is not removed twice";
}

// A process killed at any moment of a write leaves the old record or the new
// one: never a damaged, empty or missing file once one existed.
TEST(RecordCrash, KillNineWhileWritingNeverDamagesTheFile) {
  TempDir dir;
  const std::string path = dir.Join("cfg/deployment.json");
  // The writer alternates between these two.
  const Record a = testutil::CrashRecord('a'), b = testutil::CrashRecord('b');
  // A write takes some 20 to 30 ms here: the kill lands anywhere in one of
  // the first few writes after the writer's first replacement in the round.
  base::Result<test::KillLoopReport> report =
      test::RunKillLoop({.program = WL_RECORD_WRITER, .args = {path}, .target = path}, [&](int) {
        base::Result<std::string> text = base::ReadFile(path);
        if (!text) return text.error();
        base::Result<Record> got = DecodeRecord(*text);
        if (!got) return got.error();
        if (*got != a && *got != b) return base::New("the record is neither of the two written");
        return base::Error();
      });
  ASSERT_TRUE(report) << report.error().Text().substr(0, 300);
  // What a kill leaves is a staged record, under the staged name.
  for (const std::string& name : report->left_names) {
    EXPECT_TRUE(base::HasPrefix(name, ".deployment-") && name.ends_with(".json")) << name;
  }
  // A kill between staging and renaming leaves a temporary file: proof that
  // the kills hit the middle of writes.
  RecordProperty("temporary_files_left", report->files_left);
  EXPECT_GT(report->files_left, 0);
}

// Staging flushes the record to disk and renames nothing; publishing renames
// and then flushes the folder. A kill cannot show this order (the page cache
// outlives the process); the calls do.
TEST(RecordCrash, StagingFlushesBeforePublishingRenames) {
  TempDir dir;
  const std::string path = dir.Join("cfg/deployment.json");
  test::TracedFileCalls calls;
  base::Result<RecordWrite> staged = StageRecord(path, FullRecord(), &calls);
  ASSERT_TRUE(staged) << staged.error().Text();
  const std::string name = staged->file.path().substr(dir.Join("cfg/").size());
  EXPECT_EQ(calls.calls(), (std::vector<std::string>{"create " + name, "write " + name, "sync " + name,
                                                     "close " + name}));
  ASSERT_FALSE(ReplaceRecord(*staged));
  EXPECT_EQ(calls.steps(), (std::vector<std::string>{"create", "write", "sync", "close", "rename", "sync folder"}));
  EXPECT_EQ(calls.calls()[4], "rename " + name + " deployment.json");
  base::Result<Record> got = ReadRecord(path);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->image_id, FullRecord().image_id);

  // A record whose flush failed is not staged at all.
  const std::string before = *base::ReadFile(path);
  test::TracedFileCalls failing;
  failing.FailNext("sync", EIO);
  base::Result<RecordWrite> unsynced = StageRecord(path, Record{}, &failing);
  ASSERT_FALSE(unsynced);
  EXPECT_TRUE(base::HasPrefix(unsynced.error().Text(), "write launcher settings: sync ")) << unsynced.error().Text();
  EXPECT_EQ(base::Errno(unsynced.error()), EIO);
  EXPECT_EQ(FolderNames(dir.Join("cfg")), std::vector<std::string>{"deployment.json"});
  EXPECT_EQ(*base::ReadFile(path), before);
}

}  // namespace
}  // namespace wl::deployment
