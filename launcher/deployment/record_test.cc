#include "launcher/deployment/record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/text.h"
#include "launcher/deployment/crashrecord.h"
#include "launcher/deployment/testutil.h"
#include "testing/support/kill_loop.h"
#include "testing/support/temp_dir.h"
#include "testing/support/traced_file_calls.h"

namespace wl::deployment {
namespace {

using namespace testutil;

std::string Id(char c) { return "sha256:" + std::string(64, c); }

headlessreleases::Release Rel(std::string version, std::string arch, char digest) {
  return {std::move(version), std::move(arch), "127.0.0.1:5000/wintrope/headless@sha256:" + std::string(64, digest)};
}

Record Full() {
  Record r;
  r.setup =
      SetupRecord{.phase = "restart", .restart_boot_id = "b1", .start_on_login = true, .failure = "", .warnings = {"w1"}};
  r.releases["stable/amd64"] = Rel("0.3.0", "amd64", '1');
  r.releases["beta/arm64"] = Rel("0.4.0-beta.1", "arm64", '2');
  r.installed = PreparedImage{.reused = false,
                              .release = Rel("0.3.0", "amd64", '1'),
                              .channel = "latest",
                              .image_id = Id('a'),
                              .prepared_at = "2026-12-15T10:00:00Z"};
  r.prepared = PreparedImage{.reused = true,
                             .release = std::nullopt,
                             .channel = "beta",
                             .image_id = Id('b'),
                             .prepared_at = "2026-12-15T11:00:00Z"};
  r.previous = PreparedImage{
      .reused = false, .release = std::nullopt, .channel = "latest", .image_id = Id('c'), .prepared_at = ""};
  r.endpoint = "unix:///var/run/docker.sock";
  r.image_id = Id('a');
  r.previous_image_id = Id('c');
  r.images = {Id('a'), Id('b'), Id('c')};
  return r;
}

using test::FolderNames;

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
  EXPECT_EQ(EncodeRecord(Full()), want);
  // Nothing set: only the three keys that are always written, no line end.
  EXPECT_EQ(EncodeRecord(Record{}), "{\n  \"endpoint\": \"\",\n  \"imageID\": \"\",\n  \"previousImageID\": \"\"\n}");
}

class RecordFile : public ::testing::Test {
 protected:
  std::string Read() {
    base::Result<std::string> got = base::ReadFile(path_);
    return got ? *got : "<" + got.error().Text() + ">";
  }
  std::unique_ptr<Deployment> Opened() { return MustOpen(TestOptions(dir_)); }

  TempDir dir_;
  std::string folder_ = dir_.Join("config/wintrope-launcher");
  std::string path_ = folder_ + "/deployment.json";
};

TEST_F(RecordFile, WrittenRecordReadsBackTheSame) {
  auto d = Opened();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->CurrentRecord(), Record{});
  ASSERT_FALSE(d->retain(Full()));
  EXPECT_EQ(d->CurrentRecord(), Full());
  base::Result<Record> again = ReadRecord(path_);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, Full());
  EXPECT_EQ(Read(), EncodeRecord(Full()));

  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(FolderNames(folder_), std::vector<std::string>{"deployment.json"});
}

TEST_F(RecordFile, PreviousImageIDFollowsPrevious) {
  auto d = Opened();
  ASSERT_TRUE(d);
  Record r;
  r.image_id = Id('a');
  r.previous_image_id = Id('c');  // stale: there is no Previous
  ASSERT_FALSE(d->retain(r));
  EXPECT_EQ(d->CurrentRecord().previous_image_id, "");
  EXPECT_NE(Read().find("\"previousImageID\": \"\""), std::string::npos);
}

TEST_F(RecordFile, AnOlderLaunchersRecordIsUpgradedInMemory) {
  const std::string old = R"({"endpoint":"unix:///var/run/docker.sock","imageID":")" + Id('a') +
                          R"(","previousImageID":")" + Id('c') + R"("})";
  dir_.Write("config/wintrope-launcher/deployment.json", old);
  auto d = Opened();
  ASSERT_TRUE(d);
  Record r = d->CurrentRecord();
  ASSERT_TRUE(r.installed && r.previous);
  EXPECT_EQ(*r.installed, PreparedImage{.image_id = Id('a')});
  EXPECT_EQ(*r.previous, PreparedImage{.image_id = Id('c')});
  EXPECT_FALSE(r.installed->release);
  EXPECT_EQ(Read(), old) << "opening writes nothing";

  ASSERT_FALSE(d->retain(r));
  base::Result<base::OrderedJson> saved = base::ParseOrdered(Read());
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["installed"]["imageID"], Id('a'));
  EXPECT_EQ((*saved)["previous"]["imageID"], Id('c'));
  EXPECT_EQ((*saved)["imageID"], Id('a'));
  EXPECT_EQ((*saved)["previousImageID"], Id('c'));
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

TEST_F(RecordFile, ADamagedFileStopsTheOpeningAndStaysForRepair) {
  const std::string huge(1 << 20, 'x');
  struct Case {
    std::string content;
    std::string cause;  // the end of the error text
  } cases[] = {
      {"{\"imageID\": ", "unexpected end of input"},
      {"", "unexpected end of input"},
      {"[]", "cannot read the settings: a list is not an object"},
      {R"({"imageID": 5})", "cannot read imageID: a number is not a text"},
      {R"({"setup": {"startOnLogin": "yes"}})", "cannot read setup.startOnLogin: a text is not a boolean"},
      {R"({"images": "x"})", "cannot read images: a text is not a list"},
      {R"({"releases": {"stable/amd64": 7}})", "cannot read releases: a number is not an object"},
      {R"({"installed": {"release": {"version": true}}})",
       "cannot read installed.release.version: a boolean is not a text"},
      {R"({"setup": {"startOnLogin": 1e999999}})", ""},
      // Image IDs become arguments of the Docker client: never an option.
      {R"({"images": [")" + Id('a') + R"(", "-f"]})", R"(invalid image ID "-f" at images)"},
      {R"({"imageID": "--rm"})", R"(invalid image ID "--rm" at imageID)"},
      {R"({"previousImageID": "sha256:abc"})", R"(invalid image ID "sha256:abc" at previousImageID)"},
      {R"({"prepared": {"imageID": ")" + Id('A') + R"("}})", "at prepared.imageID"},
      {R"({"previous": {"imageID": " )" + Id('a') + R"("}})", "at previous.imageID"},
      {R"({"installed": {"imageID": "wintrope:latest"}})",
       R"(invalid image ID "wintrope:latest" at installed.imageID)"},
      {R"({"imageID": ")" + huge + R"("})", "…\" at imageID"},
  };
  for (const Case& c : cases) {
    dir_.Write("config/wintrope-launcher/deployment.json", c.content);
    base::Result<std::unique_ptr<Deployment>> d = Open(TestOptions(dir_));
    ASSERT_FALSE(d) << c.content.substr(0, 80);
    const std::string text = d.error().Text();
    EXPECT_TRUE(base::HasPrefix(text, "read launcher settings at " + path_ + ": ")) << text.substr(0, 200);
    EXPECT_NE(text.find(c.cause), std::string::npos) << text.substr(0, 300);
    EXPECT_LT(text.size(), 1000u) << "a huge value is not repeated whole";
    EXPECT_EQ(Read(), c.content) << "the file stays as the user left it";
  }
}

TEST_F(RecordFile, MissingIsEmptyAndUnreadableIsAReadError) {
  base::Result<Record> missing = ReadRecord(path_);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, Record{});
  ASSERT_FALSE(base::MakeDirs(path_));  // a folder where the file belongs
  base::Result<Record> unreadable = ReadRecord(path_);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(base::HasPrefix(unreadable.error().Text(), "read launcher settings: ")) << unreadable.error().Text();
}

TEST_F(RecordFile, AFailedReplaceKeepsTheOldRecordEverywhere) {
  auto d = Opened();
  ASSERT_TRUE(d);
  Record first;
  first.image_id = Id('a');
  ASSERT_FALSE(d->retain(first));
  const std::string before = Read();

  // A staged write whose file is gone by the time it is published.
  Record second = first;
  second.image_id = Id('b');
  base::Result<RecordWrite> staged = d->PrepareRecord(second);
  ASSERT_TRUE(staged) << staged.error().Text();
  EXPECT_EQ(FolderNames(folder_).size(), 2u) << "the staged file waits beside the record";
  ASSERT_EQ(::unlink(staged->file.path().c_str()), 0);
  base::Error err = d->PublishRecord(*staged);
  EXPECT_TRUE(base::HasPrefix(err.Text(), "replace launcher settings: ")) << err.Text();
  EXPECT_EQ(Read(), before);
  EXPECT_EQ(d->CurrentRecord(), first);

  // The target turned into a folder with content: the rename fails, and the
  // staged file is removed on the way out.
  ASSERT_EQ(::rename(path_.c_str(), (folder_ + "/saved.json").c_str()), 0);
  dir_.Write("config/wintrope-launcher/deployment.json/keep", "x");
  err = d->retain(second);
  EXPECT_TRUE(base::HasPrefix(err.Text(), "replace launcher settings: ")) << err.Text();
  EXPECT_EQ(d->CurrentRecord(), first);
  EXPECT_EQ(FolderNames(folder_), (std::vector<std::string>{"deployment.json", "saved.json"}));
}

TEST_F(RecordFile, AFileWhereTheFolderBelongs) {
  auto d = Opened();
  ASSERT_TRUE(d);
  dir_.Write("config/wintrope-launcher", "not a folder");
  base::Error err = d->retain(Full());
  EXPECT_TRUE(base::HasPrefix(err.Text(), "create launcher settings directory: ")) << err.Text();
  EXPECT_EQ(base::Errno(err), ENOTDIR);
  EXPECT_EQ(d->CurrentRecord(), Record{});
}

TEST(RecordWrite, DiscardIgnoresAMissingFileAndLogsOtherFailures) {
  TempDir dir;
  LogCatcher log;
  base::Result<RecordWrite> gone = StageRecord(dir.Join("deployment.json"), Record{});
  ASSERT_TRUE(gone) << gone.error().Text();
  ASSERT_EQ(::unlink(gone->file.path().c_str()), 0);
  gone->discard();
  EXPECT_TRUE(log.lines().empty());
  // A folder with content where the staged file was cannot be removed.
  base::Result<RecordWrite> busy = StageRecord(dir.Join("deployment.json"), Record{});
  ASSERT_TRUE(busy) << busy.error().Text();
  const std::string busy_path = busy->file.path();
  ASSERT_EQ(::unlink(busy_path.c_str()), 0);
  ASSERT_FALSE(base::MakeDirs(busy_path + "/x"));
  busy->discard();
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(base::HasPrefix(log.lines()[0], "remove temporary launcher settings: ")) << log.lines()[0];
  busy->discard();
  EXPECT_EQ(log.lines().size(), 1u) << "a discarded write is not removed twice";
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
  base::Result<RecordWrite> staged = StageRecord(path, Full(), &calls);
  ASSERT_TRUE(staged) << staged.error().Text();
  const std::string name = staged->file.path().substr(dir.Join("cfg/").size());
  EXPECT_EQ(calls.calls(), (std::vector<std::string>{"create " + name, "write " + name, "sync " + name,
                                                     "close " + name}));
  ASSERT_FALSE(ReplaceRecord(*staged));
  EXPECT_EQ(calls.steps(), (std::vector<std::string>{"create", "write", "sync", "close", "rename", "sync folder"}));
  EXPECT_EQ(calls.calls()[4], "rename " + name + " deployment.json");
  base::Result<Record> got = ReadRecord(path);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->image_id, Full().image_id);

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
