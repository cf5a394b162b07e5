// The setup file: its exact bytes, how it reaches the disk, and how it is
// read back, records of earlier launchers included.
#include "launcher/remotedeployment/setup_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/files.h"
#include "testing/support/temp_dir.h"
#include "testing/support/traced_file_calls.h"

namespace wl::remotedeployment {
namespace {

using ::testing::StartsWith;

// The ids of the two golden records, shared so that the read-back test can look up the full one by
// name.
constexpr std::string_view kFull = "Q7RSTUVWXYZ234567ABCDEFGHI";
constexpr std::string_view kEmpty = "AAAAAAAAAAAAAAAAAAAAAAAAAA";

// The records of the golden file, with the interface's fields set as a
// copy shown to the interface would hold them: the file must not keep them.
SetupMap GoldenRecords() {
  // Sets every field to something other than its default, so that a key dropped from the file or
  // swapped with another shows in the comparison. The texts also exercise JSON escaping: a tab and
  // quotes in details, a line break in log, a character outside ASCII in message.
  SetupStatus full{
      .state = "running",
      .attempt = "KBJ3YDXWN5LQ2ZT6HFPA7RMC4E",
      .phase = "download",
      .message = "Downloading Wintrope…",
      .details = "tab\tand \"quote\"",
      .log = "line 1\nline 2",
      .checks = {{"Memory", "info", "3.8 GiB installed"},
                 {"Docker", "action", "Docker needs to be installed during setup."}},
      .release = {"1.3.0", "amd64", "registry.example/wintrope@sha256:bbbb"},
      .installed = true,
      .action = "update",
      .running = {"1.2.0", "amd64", "registry.example/wintrope@sha256:aaaa"},
      .running_channel = "stable",
      .previous = {"1.1.0", "amd64", "registry.example/wintrope@sha256:9999"},
      .previous_channel = "latest",
      .managed_by = "1.4.0",
      .channel = "stable",
      .cloud_provider = "hetzner",
      .unconfirmed = true,
      .host_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n",
      .connected = true,
      .newer_launcher = true,
      .channels = {{"latest", "Latest", ""}},
      .changed_host_key = HostKey{.address = "192.0.2.10:22", .algorithm = "ssh-ed25519", .fingerprint = "SHA256:x",
                                  .changed = true, .message = "changed"},
      .removed = {"container", "volume"},
  };
  // Inserted out of order: the file sorts by id.
  SetupMap setups;
  setups.emplace(kFull, full);
  // A default record shows that keys without a value are still written.
  setups.emplace(kEmpty, SetupStatus{});
  return setups;
}

// Reports an unreadable golden file with EXPECT, since ASSERT can't be used in a function that
// returns a value. The empty text returned then makes the caller's comparison fail as well.
std::string Golden() {
  base::Result<std::string> text = base::ReadFile(WL_SETUP_GOLDEN);
  EXPECT_TRUE(text) << text.error().Text();
  return text.value_or("");
}

TEST(SetupFileTest, TextIsTheGoldenFile) {
  EXPECT_EQ(SetupFileText(GoldenRecords()), Golden());
  // No records must still give an object: ReadSetups reads {} as an empty map but refuses null.
  EXPECT_EQ(SetupFileText({}), "{}");
}

// Follows one write from the traced file calls to the bytes, modes and folder contents left on
// disk, then reads the file back. The test never makes the state folder itself, so the writer has
// to.
TEST(SetupFileTest, WrittenAtomicallyAndReadBackWithoutTheInterfaceFields) {
  test::TempDir dir;
  const std::string path = dir.Join("state/server_setup.json");
  test::TracedFileCalls calls;
  ASSERT_FALSE(WriteSetups(path, GoldenRecords(), &calls));

  std::vector<std::string> steps = calls.calls();
  // Stops here on a wrong count, because the lines below index steps 0 to 5.
  ASSERT_EQ(steps.size(), 6u);
  // The staged file's name varies, so later steps are compared with the name found here. substr(7)
  // cuts off "create ", which is seven characters long.
  EXPECT_THAT(steps[0], StartsWith("create .server-auth-"));
  EXPECT_EQ(steps[1], "write " + steps[0].substr(7));
  // The sync has to come before the rename: otherwise a crash could leave server_setup.json naming
  // contents that never reached the disk. Syncing the folder last makes the rename itself durable.
  EXPECT_EQ(steps[2], "sync " + steps[0].substr(7));
  EXPECT_EQ(steps[3], "close " + steps[0].substr(7));
  EXPECT_EQ(steps[4], "rename " + steps[0].substr(7) + " server_setup.json");
  EXPECT_EQ(steps[5], "sync folder " + dir.Join("state"));
  EXPECT_EQ(base::ReadFile(path), base::Result<std::string>(Golden()));
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. Only the owner may read or write the file, and
  // only the owner may enter its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.Join("state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // No staged file may be left beside the real one.
  EXPECT_EQ(test::FolderNames(dir.Join("state")), std::vector<std::string>{"server_setup.json"});

  base::Result<SetupMap> back = ReadSetups(path);
  ASSERT_TRUE(back) << back.error().Text();
  SetupMap want = GoldenRecords();
  // ReadSetups clears the interface's fields, so the expected records need the same treatment.
  // Neither record is ready, so migration changes nothing here.
  for (auto& [id, record] : want) record = StoredSetup(record);
  EXPECT_EQ(*back, want);
  // Checked directly too: the expected map went through StoredSetup itself, so a field it forgot
  // to clear could match on both sides.
  EXPECT_FALSE(back->at(std::string(kFull)).changed_host_key);
  EXPECT_TRUE(back->at(std::string(kFull)).channels.empty());
}

// Separates three outcomes: a missing file is an empty map, text that is not the map is an error
// with a known start, and a failed read keeps the reader's own error.
TEST(SetupFileTest, ReadingRefusesWhatIsNotTheMap) {
  test::TempDir dir;
  base::Result<SetupMap> missing = ReadSetups(dir.Join("state/server_setup.json"));
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_TRUE(missing->empty());

  struct Case {
    std::string content;
    std::string error;  // the start of the error's text
  } cases[] = {
      {"null", "invalid server setup state"},
      {" null\n", "invalid server setup state"},
      {"", "read server setup: "},
      {"{\"A\":", "read server setup: "},
      {"[]", "read server setup: "},
      {"\"text\"", "read server setup: "},
      {R"({"A":[]})", "read server setup: A is not an object"},
      {R"({"A":{"state":1}})", "read server setup: A.state is not a string"},
      {R"({"A":{"checks":{"name":"x"}}})", "read server setup: A.checks is not a list"},
      {R"({"A":{"installed":"yes"}})", "read server setup: A.installed is not true or false"},
  };
  // Each case overwrites the same file. Only the start of the text is compared, as the rest may be
  // the parser's wording.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    base::Result<SetupMap> read = ReadSetups(dir.Write("setup.json", c.content));
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().Text(), StartsWith(c.error));
    // The null error wraps nothing, so its whole text is known and must match exactly.
    if (c.error == "invalid server setup state") {
      EXPECT_EQ(read.error().Text(), c.error);
    }
  }

  // A failure to read is the reader's own, not the decoder's.
  ASSERT_FALSE(base::MakeDirs(dir.Join("folder")));
  // A folder exists but is no regular file, so this fails before any text is parsed.
  base::Result<SetupMap> folder = ReadSetups(dir.Join("folder"));
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error().Text(), ::testing::Not(StartsWith("read server setup")));
}

// Runs one record per case through ReadSetups and compares the whole resulting map.
TEST(SetupFileTest, RecordsOfEarlierLaunchersAreBroughtUpToDate) {
  // The same release twice: as JSON for the file and as the value expected after decoding.
  const std::string release = R"({"version":"1.2.0","architecture":"arm64","reference":"r@sha256:aa"})";
  const Release r{"1.2.0", "arm64", "r@sha256:aa"};
  struct Case {
    std::string name;
    std::string record;
    // Edits a default record into the expected one. A case that edits nothing therefore asserts
    // that the record stays at its defaults.
    std::function<void(SetupStatus&)> want;
  } cases[] = {
      {"repairing", R"({"state":"failed","repairing":true})",
       [](SetupStatus& s) { s.state = "failed", s.action = "repair"; }},
      {"keys in any case, repairing first", R"({"Repairing":true,"SWITCHING":true})",
       [](SetupStatus& s) { s.action = "repair"; }},
      {"switching", R"({"sWitching":true,"repairing":false})", [](SetupStatus& s) { s.action = "switch"; }},
      {"the last of two spellings", R"({"repairing":true,"REPAIRING":false})", [](SetupStatus&) {}},
      {"an action wins", R"({"action":"update","repairing":true})", [](SetupStatus& s) { s.action = "update"; }},
      {"a flag that is no flag", R"({"repairing":"true"})", [](SetupStatus&) {}},
      {"ready, nothing running", R"({"state":"ready","release":)" + release + "}",
       [&](SetupStatus& s) {
         // With no channel in the record, the running channel falls back to "latest", while
         // channel itself stays empty.
         s.state = "ready", s.release = r, s.installed = true, s.running = r, s.running_channel = "latest";
       }},
      {"ready on a channel", R"({"state":"ready","channel":"beta","release":)" + release + "}",
       [&](SetupStatus& s) {
         s.state = "ready", s.channel = "beta", s.release = r, s.installed = true, s.running = r,
         s.running_channel = "beta";
       }},
      {"ready, running named", R"({"state":"ready","running":{"reference":"old@sha256:00"},"release":)" + release + "}",
       [&](SetupStatus& s) {
         // A running reference is already there, so neither the release nor a channel is copied
         // over it: running_channel stays empty.
         s.state = "ready", s.release = r, s.installed = true, s.running.reference = "old@sha256:00";
       }},
      {"not ready", R"({"state":"running","release":)" + release + "}",
       [&](SetupStatus& s) { s.state = "running", s.release = r; }},
      {"the interface's fields are not kept",
       R"({"connected":true,"unconfirmed":true,"newerLauncher":true,"channels":[{"name":"x"}],)"
       R"("changedHostKey":{"address":"a"}})",
       [](SetupStatus&) {}},
      {"null record", "null", [](SetupStatus&) {}},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = R"({"ID":)" + c.record + "}";
    const std::string path = dir.Write("server_setup.json", content);
    base::Result<SetupMap> read = ReadSetups(path);
    ASSERT_TRUE(read) << read.error().Text();
    SetupStatus want;
    c.want(want);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(*read, (SetupMap{{"ID", want}}));
    // Brought up to date in memory only, until the next write.
    EXPECT_EQ(base::ReadFile(path), base::Result<std::string>(content));
  }
}

}  // namespace
}  // namespace wl::remotedeployment
