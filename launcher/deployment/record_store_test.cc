/*
 * Tests of the record store against real files in a temporary folder: what opening reads, refuses
 * and clears away, and what a save leaves on disk and in memory, whether it succeeds or fails. The
 * fixture gives its tests one record path, where they compare the store's copy, the decoded file
 * and its raw bytes. A save has two steps: PrepareRecord puts a staged file beside the record, and
 * PublishRecord or PublishInstall moves it into place; Retain does both in one call. A base::Error
 * counts as true when something failed, so ASSERT_FALSE around a call demands success.
 */
#include "launcher/deployment/record_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/text.h"
#include "launcher/deployment/testutil.h"

namespace wl::deployment {
namespace {

using namespace testutil;

class RecordFile : public ::testing::Test {
 protected:
  // A failed read comes back as its error text in angle brackets, so a comparison with the
  // expected content fails and shows the cause.
  std::string Read() {
    base::Result<std::string> got = base::ReadFile(path_);
    return got ? *got : "<" + got.error().Text() + ">";
  }
  // Returns null after noting the failure, because the ASSERT macros cannot leave a function that
  // returns a value. Callers therefore check the pointer before they use it.
  std::unique_ptr<RecordStore> Opened() {
    base::Result<std::unique_ptr<RecordStore>> store = RecordStore::Open(path_);
    EXPECT_TRUE(store) << store.error().Text();
    return store ? std::move(*store) : nullptr;
  }

  TempDir dir_;
  // Members are initialised in the order they are declared: the folder needs dir_, and the path
  // needs the folder. Neither the folder nor the file exists until a test makes it.
  std::string folder_ = dir_.Join("config/wintrope-launcher");
  std::string path_ = folder_ + "/deployment.json";
};

TEST_F(RecordFile, WrittenRecordReadsBackTheSame) {
  auto d = Opened();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->CurrentRecord(), Record{});
  ASSERT_FALSE(d->Retain(FullRecord()));
  EXPECT_EQ(d->CurrentRecord(), FullRecord());
  base::Result<Record> again = ReadRecord(path_);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, FullRecord());
  // The raw comparison also catches what decoding would forgive, such as an added line end or
  // another key order.
  EXPECT_EQ(Read(), EncodeRecord(FullRecord()));

  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: the record and its
  // folder are open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(FolderNames(folder_), std::vector<std::string>{"deployment.json"});
}

TEST_F(RecordFile, PreviousImageIDFollowsPrevious) {
  auto d = Opened();
  ASSERT_TRUE(d);
  Record r;
  r.image_id = TestImageId('a');
  r.previous_image_id = TestImageId('c');  // stale: there is no Previous
  // Saving derives the flat ID from the previous entry. With no such entry, the 'c' ID becomes
  // empty in memory and in the file, where the key itself is still written.
  ASSERT_FALSE(d->Retain(r));
  EXPECT_EQ(d->CurrentRecord().previous_image_id, "");
  EXPECT_NE(Read().find("\"previousImageID\": \"\""), std::string::npos);
}

TEST_F(RecordFile, AnOlderLaunchersRecordIsUpgradedInMemory) {
  // The older form has only the two flat IDs. Each one becomes an entry that holds an image ID and
  // nothing else, so there is no release to show.
  const std::string old = R"({"endpoint":"unix:///var/run/docker.sock","imageID":")" + TestImageId('a') +
                          R"(","previousImageID":")" + TestImageId('c') + R"("})";
  dir_.Write("config/wintrope-launcher/deployment.json", old);
  auto d = Opened();
  ASSERT_TRUE(d);
  Record r = d->CurrentRecord();
  ASSERT_TRUE(r.installed && r.previous);
  EXPECT_EQ(*r.installed, PreparedImage{.image_id = TestImageId('a')});
  EXPECT_EQ(*r.previous, PreparedImage{.image_id = TestImageId('c')});
  EXPECT_FALSE(r.installed->release);
  EXPECT_EQ(Read(), old) << "opening writes nothing";

  // The first save writes both forms: the new entries, and beside them the flat keys with the same
  // IDs.
  ASSERT_FALSE(d->Retain(r));
  base::Result<base::OrderedJson> saved = base::ParseOrdered(Read());
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["installed"]["imageID"], TestImageId('a'));
  EXPECT_EQ((*saved)["previous"]["imageID"], TestImageId('c'));
  EXPECT_EQ((*saved)["imageID"], TestImageId('a'));
  EXPECT_EQ((*saved)["previousImageID"], TestImageId('c'));
}

TEST_F(RecordFile, ADamagedFileStopsTheOpeningAndStaysForRepair) {
  // 1 << 20 is 1,048,576 bytes, the size that the last case expects to find named in the shortened
  // error.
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
      {R"({"setup": {"startOnLogin": 1e999999}})", "number overflow parsing '1e999999'"},
      // Image IDs become arguments of the Docker client: never an option.
      {R"({"images": [")" + TestImageId('a') + R"(", "-f"]})", R"(invalid image ID "-f" at images)"},
      {R"({"imageID": "--rm"})", R"(invalid image ID "--rm" at imageID)"},
      {R"({"previousImageID": "sha256:abc"})", R"(invalid image ID "sha256:abc" at previousImageID)"},
      {R"({"prepared": {"imageID": ")" + TestImageId('A') + R"("}})", "at prepared.imageID"},
      {R"({"previous": {"imageID": " )" + TestImageId('a') + R"("}})", "at previous.imageID"},
      {R"({"installed": {"imageID": "wintrope:latest"}})",
       R"(invalid image ID "wintrope:latest" at installed.imageID)"},
      {R"({"imageID": ")" + huge + R"("})", "… (cut: 1,048,576 bytes in all)\" at imageID"},
  };
  for (const Case& c : cases) {
    dir_.Write("config/wintrope-launcher/deployment.json", c.content);
    // Opens a whole Deployment, not just the store, so the damage has to stop that opening too and
    // reach its caller with the path in front.
    base::Result<std::unique_ptr<Deployment>> d = Open(TestOptions(dir_));
    ASSERT_FALSE(d) << c.content.substr(0, 80);
    const std::string text = d.error().Text();
    EXPECT_TRUE(base::HasPrefix(text, "read launcher settings at " + path_ + ": ")) << text.substr(0, 200);
    // The cause may stand anywhere in the text, which lets some cases name only the place, such as
    // "at prepared.imageID".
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
  // Only a missing file counts as an empty record. If other read errors did too, the next save
  // could replace settings that merely could not be read.
  base::Result<Record> unreadable = ReadRecord(path_);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(base::HasPrefix(unreadable.error().Text(), "read launcher settings: ")) << unreadable.error().Text();
}

TEST_F(RecordFile, AFailedReplaceKeepsTheOldRecordEverywhere) {
  auto d = Opened();
  ASSERT_TRUE(d);
  Record first;
  first.image_id = TestImageId('a');
  ASSERT_FALSE(d->Retain(first));
  const std::string before = Read();

  // A staged write whose file is gone by the time it is published.
  Record second = first;
  second.image_id = TestImageId('b');
  base::Result<RecordWrite> staged = d->PrepareRecord(second);
  ASSERT_TRUE(staged) << staged.error().Text();
  EXPECT_EQ(FolderNames(folder_).size(), 2u) << "the staged file waits beside the record";
  ASSERT_EQ(::unlink(staged->file.path().c_str()), 0);
  base::Error err = d->PublishRecord(*staged);
  EXPECT_TRUE(base::HasPrefix(err.Text(), "replace launcher settings: ")) << err.Text();
  EXPECT_EQ(Read(), before);
  // Memory must change only after the rename has succeeded; otherwise the store would report image
  // 'b' while the file still holds 'a'.
  EXPECT_EQ(d->CurrentRecord(), first);

  // The target turned into a folder with content: the rename fails, and the
  // staged file is removed on the way out.
  ASSERT_EQ(::rename(path_.c_str(), (folder_ + "/saved.json").c_str()), 0);
  // Writing "keep" below that name makes deployment.json a folder. Staging beside it still works,
  // so Retain gets as far as the rename.
  dir_.Write("config/wintrope-launcher/deployment.json/keep", "x");
  err = d->Retain(second);
  EXPECT_TRUE(base::HasPrefix(err.Text(), "replace launcher settings: ")) << err.Text();
  EXPECT_EQ(d->CurrentRecord(), first);
  EXPECT_EQ(FolderNames(folder_), (std::vector<std::string>{"deployment.json", "saved.json"}));
}

TEST_F(RecordFile, TheInstalledEntryNumberChangesOnlyWithTheEntry) {
  auto d = Opened();
  ASSERT_TRUE(d);
  const Record full = FullRecord();
  Record other_prepared = full;
  other_prepared.prepared->image_id = TestImageId('d');
  Record other_installed = full;
  other_installed.installed->image_id = TestImageId('e');
  Record released = full;
  released.installed->release.reset();
  Record none = full;
  none.installed.reset();

  // The steps share one store, so each is judged against the entry left by the step before, and
  // their order matters. Another prepared image leaves the number alone, and image 'e' moves it.
  // Publishing that same record again as an install moves it too, though the entry is equal.
  struct Step {
    std::string name;
    Record next;
    bool install;  // published as an install
    bool changes;
  } steps[] = {
      {"a first entry", full, false, true},
      {"the same record again", full, false, false},
      {"only another prepared image", other_prepared, false, false},
      {"another installed image", other_installed, false, true},
      {"the same image installed anew", other_installed, true, true},
      {"the entry loses its release", released, false, true},
      {"the entry goes", none, false, true},
  };
  for (Step& s : steps) {
    SCOPED_TRACE(s.name);
    const uint64_t before = d->InstalledGeneration();
    base::Result<RecordWrite> staged = d->PrepareRecord(s.next);
    ASSERT_TRUE(staged) << staged.error().Text();
    ASSERT_FALSE(s.install ? d->PublishInstall(*staged) : d->PublishRecord(*staged));
    // Publishing has already renamed the staged file, and discard accepts that it is gone.
    staged->discard();
    // Checks both directions: a number that moves without cause fails the step just as one that
    // stays put.
    EXPECT_EQ(d->InstalledGeneration() != before, s.changes);
    EXPECT_EQ(d->CurrentRecord(), s.next);
  }

  // A write that never reached the file changes nothing.
  const uint64_t before = d->InstalledGeneration();
  base::Result<RecordWrite> staged = d->PrepareRecord(full);
  ASSERT_TRUE(staged) << staged.error().Text();
  ASSERT_EQ(::unlink(staged->file.path().c_str()), 0);
  // PublishInstall moves the number even for an equal entry, so an unchanged number here shows
  // that it moves only once the file is in place.
  EXPECT_TRUE(d->PublishInstall(*staged));
  EXPECT_EQ(d->InstalledGeneration(), before);
}

TEST_F(RecordFile, AFileWhereTheFolderBelongs) {
  auto d = Opened();
  ASSERT_TRUE(d);
  // The file appears only after the store was opened, so the failure meets the save, at the step
  // that makes the folder.
  dir_.Write("config/wintrope-launcher", "not a folder");
  base::Error err = d->Retain(FullRecord());
  EXPECT_TRUE(base::HasPrefix(err.Text(), "create launcher settings directory: ")) << err.Text();
  EXPECT_EQ(base::Errno(err), ENOTDIR);
  EXPECT_EQ(d->CurrentRecord(), Record{});
}

// A name accepted here marks a file that opening may remove, so the form has to match from end to
// end. Base32 has the letters A to Z and the digits 2 to 7: "ABCDEFGH27" passes, "ABCDEFGH28"
// fails on its 8, and nine or eleven characters fail on length.
TEST(StagedRecordName, OnlyTheStagedForm) {
  const std::pair<const char*, bool> cases[] = {
      // The base library's staged files: ten base32 letters.
      {".deployment-ABCDEFGH27.json", true},
      {".deployment-ABCDEFGH28.json", false},
      {".deployment-abcdefgh27.json", false},
      {".deployment-ABCDEFGH2.json", false},
      {".deployment-ABCDEFGH277.json", false},
      // Earlier launchers' (mkostemps): six letters or digits.
      {".deployment-a1B2c3.json", true},
      {".deployment-000000.json", true},
      {".deployment-a1B2c.json", false},
      {".deployment-a1B2c3d.json", false},
      {".deployment-a1B2-3.json", false},
      {".deployment-a1 2c3.json", false},
      // Not the form at all.
      {"deployment.json", false},
      {".deployment-a1B2c3.json.x", false},
      {"x.deployment-a1B2c3.json", false},
      {".deployment-a1B2c3.JSON", false},
      {".deployment-.json", false},
      {".deployment-json", false},
      {"", false},
  };
  for (const auto& [name, staged] : cases) EXPECT_EQ(IsStagedRecordName(name), staged) << name;
}

// A write that a crash cut short leaves its staged file behind; the next
// opening removes such files, and nothing else of the folder.
TEST_F(RecordFile, OpeningRemovesWhatCrashedWritesLeftAndNothingElse) {
  // Writes the record without a store, since opening one already does the clearing that is tested
  // here.
  ASSERT_FALSE(base::WriteFileAtomic(path_, EncodeRecord(FullRecord())));
  // A staged write that was never published nor discarded, as after a kill.
  base::Result<RecordWrite> crashed = StageRecord(path_, Record{});
  ASSERT_TRUE(crashed) << crashed.error().Text();
  // Drops the folder and the slash after it, because the check takes a bare file name.
  const std::string staged_name = crashed->file.path().substr(folder_.size() + 1);
  ASSERT_TRUE(IsStagedRecordName(staged_name)) << staged_name;
  dir_.Write("config/wintrope-launcher/.deployment-Ab12yZ.json", "{\"endpoint\": \"half");
  dir_.Write("config/wintrope-launcher/.deployment-QWERTY2345.json", "{\"endpoint\": \"half");
  // Look-alikes, a folder and a link of the staged form, and the link's target.
  std::vector<std::string> want = {"deployment.json",    ".deployment-Ab12y.json",  ".deployment-Ab12yZ.json.bak",
                                   "host-identity.json", "notes.txt",               ".deployment-dir123.json",
                                   ".deployment-lnk123.json"};
  for (const char* name :
       {".deployment-Ab12y.json", ".deployment-Ab12yZ.json.bak", "host-identity.json", "notes.txt"}) {
    dir_.Write("config/wintrope-launcher/" + std::string(name), "keep");
  }
  // Six letters or digits give this folder, and the link below, a staged name. Only their type
  // keeps them from being removed.
  ASSERT_FALSE(base::MakeDirs(folder_ + "/.deployment-dir123.json"));
  // Another user's file of that form is not the launcher's.
  if (::geteuid() == 0) {
    // Giving a file away needs root, so this case joins the expected names only then. "nobody" has
    // six letters, which leaves the owner as the one reason to keep the file.
    const std::string foreign = dir_.Write("config/wintrope-launcher/.deployment-nobody.json", "theirs");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    want.push_back(".deployment-nobody.json");
  }
  const std::string target = dir_.Write("elsewhere.json", "keep");
  ASSERT_EQ(::symlink(target.c_str(), (folder_ + "/.deployment-lnk123.json").c_str()), 0);

  auto store = Opened();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->CurrentRecord(), FullRecord());
  // The names are compared as an ordered list, and want was filled in no particular order.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(FolderNames(folder_), want);
  // The link is still listed above; this shows that its target was not removed through it either.
  EXPECT_EQ(base::ReadFile(target).value_or(""), "keep");
}

TEST_F(RecordFile, OpeningWithoutAFolderMakesNone) {
  auto store = Opened();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->CurrentRecord(), Record{});
  struct stat st;
  // stat has to fail here: the folder is made by the first save, not by opening.
  EXPECT_NE(::stat(folder_.c_str(), &st), 0) << "opening writes nothing";
}

}  // namespace
}  // namespace wl::deployment
