/*
 * Runs SavedServers on real files in a temporary folder and compares both sides of each change,
 * the copy in memory and the bytes on disk. OpenServers makes or reopens the store, and opening
 * the same path again stands for the next start of the launcher. TracedFileCalls records the steps
 * of a write and makes a chosen one fail with EIO, which shows what a failed write leaves behind.
 * A test with its own JSON must write it before opening, because opening a missing file writes a
 * fresh draft.
 */
#include "launcher/remotedeployment/saved_servers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "launcher/remotedeployment/ssh_keys.h"
#include "launcher/remotedeployment/key_opener_for_test.h"
#include "testing/support/field_errors.h"
#include "testing/support/log_capture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/traced_file_calls.h"

namespace wl::remotedeployment {
namespace {

using testing::PlainKey;
using testing::ProtectedKey;
constexpr std::string_view kPassphrase = testing::kTestKeyPassphrase;

// A failed read is recorded and gives an empty string, so the calling test goes on and its
// comparison fails as well.
std::string FileBytes(const std::string& path) {
  base::Result<std::string> b = base::ReadFile(path);
  EXPECT_TRUE(b) << b.error().Text();
  return b ? *b : "";
}

// The mask keeps the permission and special bits and drops the file type, so the result compares
// directly with values such as 0600.
unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The fields pass validation as they stand, so a test spoils the one it is about. The user is not
// root, which lets the sudo rules apply.
Request PasswordRequest(std::string user = "admin") {
  return Request{.address = "192.0.2.10", .port = "22", .user = std::move(user), .method = "password",
                 .password = "ssh-pw-1"};
}

// Never a setup running.
bool NoSetup(std::string_view) { return false; }

// The framework makes a new object for each test, so every test starts with its own folder and no
// saved file.
class SavedServersTest : public ::testing::Test {
 protected:
  // The "state" folder is not made here; the first open has to create it, with its mode.
  std::string path() const { return dir_.Join("state/server_auth.json"); }

  // The store keeps the pointer to calls for all later writes, so a test declares its
  // TracedFileCalls before the store and lets it live longer.
  SavedServers OpenServers(base::FileCalls* calls = nullptr) {
    base::Result<SavedServers> s = SavedServers::Open(path(), testing::SshKeygenOpener(), calls);
    EXPECT_TRUE(s) << s.error().Text();
    return std::move(*s);
  }

  // A saved server with a key: the saved id.
  std::string SaveKeyServer(SavedServers& servers, const std::string& key, std::string user = "root") {
    // The empty identifier asks for a fresh one. RegisterValid does not validate, so any key text
    // can be saved, and the new server becomes the draft.
    base::Result<SavedServers::Saved> saved = servers.RegisterValid(
        "", Request{.address = "host.example", .port = "22", .user = std::move(user), .method = "key",
                    .private_key = key},
        NoSetup);
    EXPECT_TRUE(saved) << saved.error().Text();
    return saved ? saved->entry.id : "";
  }

  // Marks a saved server as one whose user needed a sudo password.
  void MarkSudoNeeded(SavedServers& servers, const std::string& id) {
    // Set through Replace because Save works the mark out itself: with no sudo password given and
    // no earlier mark it would store false, whatever the entry says.
    AuthFile next = servers.file();
    next.servers[id].sudo_needed = true;
    // An error converts to true when there is one, so ASSERT_FALSE on a call means that it
    // succeeded.
    ASSERT_FALSE(servers.Replace(next));
  }

  test::TempDir dir_;
};

TEST_F(SavedServersTest, FirstRunWritesOneDraft) {
  SavedServers servers = OpenServers();
  SavedConnection draft = servers.Draft();
  ASSERT_EQ(draft.id.size(), kServerIdLength);
  // These are the 32 characters of base32: the capital letters and the digits 2 to 7. The search
  // gives npos when the identifier has no other character.
  EXPECT_EQ(draft.id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  EXPECT_EQ(draft.request.port, "22");
  EXPECT_EQ(draft.request.user, "root");
  EXPECT_EQ(draft.request.method, "key");
  const std::string& id = draft.id;
  // The whole text is compared, which fixes the order of the keys and shows that an empty "adding"
  // is left out.
  EXPECT_EQ(FileBytes(path()),
            R"({"selectedID":")" + id + R"(","servers":{")" + id + R"(":{"id":")" + id +
                R"(","request":{"address":"","port":"22","user":"root","method":"key","privateKey":"",)"
                R"("passphrase":"","password":"","sudoPassword":"","dedicated":false},"publicKey":"",)"
                R"("sudoNeeded":false}}})");
  EXPECT_EQ(Mode(path()), 0600u);
  EXPECT_EQ(Mode(dir_.Join("state")), 0700u);
  // One name in the folder means that the temporary file of the write was renamed and not left
  // beside the real one.
  EXPECT_EQ(test::FolderNames(dir_.Join("state")), std::vector<std::string>{"server_auth.json"});

  // The next start reads the same file and writes nothing.
  test::TracedFileCalls calls;
  // Opened with traced calls, so the empty list at the end covers both this open and the purge,
  // which finds no secret and returns before writing.
  SavedServers again = OpenServers(&calls);
  EXPECT_EQ(again.file(), servers.file());
  EXPECT_TRUE(again.ForgetSavedSecrets().Text().empty());
  EXPECT_TRUE(calls.calls().empty());
}

TEST_F(SavedServersTest, FileBytesWrittenAndReadBack) {
  AuthFile file;
  file.selected_id = "ZZZ";
  file.adding = "hetzner";
  // ZZZ is added before AAA, so the sorted order in the bytes below cannot come from the order of
  // adding.
  file.servers["ZZZ"] = SavedConnection{.id = "ZZZ",
                                        .request = {.address = "2001:db8::5", .port = "2222", .user = "ops",
                                                    .method = "key", .private_key = "KEY\n", .dedicated = true},
                                        .public_key = "ssh-ed25519 AAAA wintrope-launcher",
                                        .sudo_needed = true};
  file.servers["AAA"] = SavedConnection{.id = "AAA", .request = PasswordRequest("caf\xc3\xa9")};
  ASSERT_FALSE(PersistAuth(path(), file));
  // The servers sorted, secrets blanked, "adding" last.
  EXPECT_EQ(FileBytes(path()),
            R"({"selectedID":"ZZZ","servers":{"AAA":{"id":"AAA","request":{"address":"192.0.2.10","port":"22",)"
            R"("user":"café","method":"password","privateKey":"","passphrase":"","password":"",)"
            R"("sudoPassword":"","dedicated":false},"publicKey":"","sudoNeeded":false},"ZZZ":{"id":"ZZZ",)"
            R"("request":{"address":"2001:db8::5","port":"2222","user":"ops","method":"key","privateKey":"KEY\n",)"
            R"("passphrase":"","password":"","sudoPassword":"","dedicated":true},)"
            R"("publicKey":"ssh-ed25519 AAAA wintrope-launcher","sudoNeeded":true}},"adding":"hetzner"})");
  base::Result<AuthFile> back = OpenAuth(path());
  ASSERT_TRUE(back) << back.error().Text();
  // The password of AAA was blanked by the write, so the file read back equals the entry without
  // secrets and not the one passed in.
  EXPECT_EQ(*back, WithoutSecrets(file));
  // Writing the read copy again gives the same bytes, so reading loses no field and changes no
  // order.
  EXPECT_EQ(base::Dump(shell::ToJson<AuthFile, base::OrderedJson>(*back)), FileBytes(path()));

  file.adding.clear();
  ASSERT_FALSE(PersistAuth(path(), file));
  EXPECT_EQ(FileBytes(path()).find("adding"), std::string::npos);
}

TEST_F(SavedServersTest, DamagedFileIsReportedAndKept) {
  const std::string invalid = "server authentication file is invalid";
  const std::string identity = "server authentication contains an invalid connection identity";
  // The last two cases get the other message because their selected server is sound: A matches its
  // entry, while a second entry has the key B with the identifier C, or an empty one. A mismatch
  // in the selected entry itself, A holding B, counts as an invalid file.
  const struct {
    std::string content;
    std::string error;
  } cases[] = {
      {"not json", invalid},
      {"", invalid},
      {"[]", invalid},
      {"null", invalid},
      {R"({"selectedID":"","servers":{}})", invalid},
      {R"({"servers":{"A":{"id":"A"}}})", invalid},
      {R"({"selectedID":"A","servers":{"B":{"id":"B"}}})", invalid},
      {R"({"selectedID":"A","servers":{"A":{"id":"B"}}})", invalid},
      {R"({"selectedID":"A","servers":{"A":{"id":"A","request":{"port":22}}}})", invalid},
      {R"({"selectedID":"A","servers":{"A":{"id":"A","sudoNeeded":"yes"}}})", invalid},
      {R"({"selectedID":"A","servers":[]})", invalid},
      {R"({"selectedID":"A","servers":{"A":{"id":"A"},"B":{"id":"C"}}})", identity},
      {R"({"selectedID":"A","servers":{"A":{"id":"A"},"":{"id":""}}})", identity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Mode 0600 keeps the tightening of modes out of these cases.
    dir_.Write("state/server_auth.json", c.content, 0600);
    base::Result<SavedServers> s = SavedServers::Open(path(), testing::SshKeygenOpener());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.error);
    // The damaged file stays byte for byte. Replacing it with a fresh draft would lose the servers
    // that could still be recovered by hand.
    EXPECT_EQ(FileBytes(path()), c.content);
  }

  // Unknown keys are no damage.
  dir_.Write("state/server_auth.json", R"({"selectedID":"A","servers":{"A":{"id":"A","extra":1}},"later":true})", 0600);
  // This file also has no request in its entry, so missing fields are accepted along with unknown
  // ones.
  EXPECT_TRUE(SavedServers::Open(path(), testing::SshKeygenOpener()));

  // A folder where the file belongs cannot be read, and is not replaced.
  test::TempDir other;
  // Reading a folder as a file fails in a way other than "not found", which must not be taken for
  // a first run.
  ASSERT_EQ(::mkdir(other.Join("server_auth.json").c_str(), 0700), 0);
  base::Result<AuthFile> folder = OpenAuth(other.Join("server_auth.json"));
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().Text().starts_with("read server authentication: ")) << folder.error().Text();
}

TEST_F(SavedServersTest, LooseModesAreTightenedWhenTheFileIsOpened) {
  // The folder and the file give one note each when they are tightened. Modes 0400 and 0500 give
  // nothing to the group or others and are left alone, although they are not the usual ones. In
  // the last case the new file is created with 0600, so the folder alone is noted.
  const struct {
    const char* name;
    unsigned file, folder;  // 0: no file
    unsigned file_after, folder_after;
    size_t notes;
  } cases[] = {
      {"others may read both", 0644, 0755, 0600, 0700, 2},
      {"the group may read both", 0640, 0750, 0600, 0700, 2},
      {"the file alone", 0604, 0700, 0600, 0700, 1},
      {"already tight", 0600, 0700, 0600, 0700, 0},
      {"the owner's own bits stay", 0400, 0500, 0400, 0500, 0},
      {"no file yet in an open folder", 0, 0755, 0600, 0700, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string file = dir.Join("state/server_auth.json");
    if (c.file != 0) {
      // This first open makes the file and its folder with tight modes, and the calls of chmod
      // then loosen them to those of the case.
      ASSERT_TRUE(SavedServers::Open(file, testing::SshKeygenOpener()));
      ASSERT_EQ(::chmod(file.c_str(), c.file), 0);
    } else {
      ASSERT_EQ(::mkdir(dir.Join("state").c_str(), 0700), 0);
    }
    // chmod sets exactly the mode of the case, while the mode given to mkdir passes through the
    // umask.
    ASSERT_EQ(::chmod(dir.Join("state").c_str(), c.folder), 0);
    base::Result<SavedServers> s = SavedServers::Open(file, testing::SshKeygenOpener());
    // Restored first, so that the folder can go whatever happened.
    const unsigned folder_after = Mode(dir.Join("state"));
    ASSERT_EQ(::chmod(dir.Join("state").c_str(), 0700), 0);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(Mode(file), c.file_after);
    EXPECT_EQ(folder_after, c.folder_after);
    ASSERT_EQ(s->notes().size(), c.notes);
    // The texts are checked where both notes exist, and their order is fixed too: the folder
    // first, then the file.
    if (c.notes == 2) {
      EXPECT_EQ(s->notes()[0], fmt::format("launcher: server sign-in folder \"{}\" tightened from mode {:04o} to 0700",
                                           dir.Join("state"), c.folder));
      EXPECT_EQ(s->notes()[1], fmt::format("launcher: server sign-in file \"{}\" tightened from mode {:04o} to 0600",
                                           file, c.file));
    }
  }
}

TEST_F(SavedServersTest, SaveDraftCapsEachFieldAtItsLimit) {
  SavedServers servers = OpenServers();
  const std::string id = servers.Draft().id;
  // Longer than the address limit, so the blanks must be trimmed before the cut. Cutting first
  // would leave nothing but blanks of "host.example".
  const std::string blanks(300, ' ');
  const std::string e_acute = "\xc3\xa9";
  std::string many_e;
  // 200 characters of two bytes make 400 bytes. The expected 252 bytes are 126 whole characters;
  // one byte more would leave half of the next one.
  for (int i = 0; i < 200; ++i) many_e += e_acute;
  // Each case changes one field with set and reads the same field back with get. The shown public
  // key is dropped when too long, not shortened, as part of a key is of no use. The password keeps
  // its full 1 MiB in memory, and the size check on the file shows that it did not get there.
  const struct {
    const char* name;
    std::function<void(SavedConnection&)> set;
    std::function<std::string(const SavedConnection&)> get;
    std::string saved;
  } cases[] = {
      {"an address of 7 MiB", [](SavedConnection& e) { e.request.address.assign(7 << 20, 'a'); },
       [](const SavedConnection& e) { return e.request.address; }, std::string(kMaxAddressBytes, 'a')},
      {"an address with blanks around it", [&](SavedConnection& e) { e.request.address = blanks + "host.example" + blanks; },
       [](const SavedConnection& e) { return e.request.address; }, "host.example"},
      {"an address cut between the bytes of a character", [&](SavedConnection& e) { e.request.address = many_e; },
       [](const SavedConnection& e) { return e.request.address; }, many_e.substr(0, 252)},
      {"a valid port with blanks and zeros", [&](SavedConnection& e) { e.request.port = blanks + "+00022 "; },
       [](const SavedConnection& e) { return e.request.port; }, "22"},
      {"a long invalid port", [](SavedConnection& e) { e.request.port.assign(1 << 20, '9'); },
       [](const SavedConnection& e) { return e.request.port; }, std::string(kMaxPortBytes, '9')},
      {"a user of 1 MiB", [](SavedConnection& e) { e.request.user.assign(1 << 20, 'u'); },
       [](const SavedConnection& e) { return e.request.user; }, std::string(kMaxUserBytes, 'u')},
      {"a method of 1 MiB", [](SavedConnection& e) { e.request.method.assign(1 << 20, 'm'); },
       [](const SavedConnection& e) { return e.request.method; }, std::string(8, 'm')},
      {"a private key of 7 MiB", [](SavedConnection& e) { e.request.private_key.assign(7 << 20, 'k'); },
       [](const SavedConnection& e) { return e.request.private_key; }, std::string(kMaxPrivateKeyBytes, 'k')},
      {"a private key of exactly the limit", [](SavedConnection& e) { e.request.private_key.assign(kMaxPrivateKeyBytes, 'k'); },
       [](const SavedConnection& e) { return e.request.private_key; }, std::string(kMaxPrivateKeyBytes, 'k')},
      {"a shown public key of 1 MiB", [](SavedConnection& e) { e.public_key.assign(1 << 20, 'p'); },
       [](const SavedConnection& e) { return e.public_key; }, ""},
      {"a password of 1 MiB, held in memory only", [](SavedConnection& e) { e.request.password.assign(1 << 20, 'w'); },
       [](const SavedConnection& e) { return e.request.password; }, std::string(1 << 20, 'w')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh draft each time, so the long field of one case does not stay for the next. It keeps
    // the known identifier, without which SaveDraft would refuse it.
    SavedConnection edit = NewDraft(id);
    c.set(edit);
    ASSERT_TRUE(servers.SaveDraft(edit, NoSetup));
    // Compared inside EXPECT_TRUE and reported by size, so a failure does not print megabytes of
    // text.
    EXPECT_TRUE(c.get(servers.Draft()) == c.saved) << c.get(servers.Draft()).size();
    // The limit is 81,920 bytes, which leaves room for the longest allowed key and the other
    // fields.
    EXPECT_LT(FileBytes(path()).size(), size_t{80 << 10});
  }
  // A start reads what was saved.
  EXPECT_TRUE(SavedServers::Open(path(), testing::SshKeygenOpener()));
}

TEST_F(SavedServersTest, AnOversizedFileOfAnEarlierLauncherOpensWithItsFieldsCut) {
  // Three drafts of 7 MiB each, as a launcher without caps saved them.
  AuthFile file;
  for (const char* id : {"AAA", "BBB", "CCC"}) {
    // The entries are built by hand because SaveDraft would cap them.
    file.servers[id] = NewDraft(id);
    file.servers[id].request.private_key.assign(7 << 20, 'k');
    file.servers[id].request.address = "192.0.2.10";
  }
  file.selected_id = "BBB";
  // PersistAuth does not cap, so it can write what a store would not. Three keys of 7 MiB make 21
  // MiB, above the 16 MiB checked next.
  ASSERT_FALSE(PersistAuth(path(), file));
  ASSERT_GT(FileBytes(path()).size(), size_t{16 << 20});

  test::TracedFileCalls calls;
  base::Result<SavedServers> s = SavedServers::Open(path(), testing::SshKeygenOpener(), &calls);
  ASSERT_TRUE(s) << s.error().Text();
  // Opening cuts the fields in memory and writes nothing; the file stays large until SaveCut.
  EXPECT_TRUE(calls.calls().empty());
  for (const auto& [id, entry] : s->file().servers) {
    EXPECT_EQ(entry.request.private_key, std::string(kMaxPrivateKeyBytes, 'k')) << id;
    EXPECT_EQ(entry.request.address, "192.0.2.10") << id;
  }
  EXPECT_EQ(s->Draft().id, "BBB");
  // The notes follow the sorted identifiers, one for each cut field. The address is within its
  // limit and gives none.
  EXPECT_EQ(s->notes(), (std::vector<std::string>{
                            "launcher: remote deployment=\"AAA\" saved privateKey was over its limit and is cut",
                            "launcher: remote deployment=\"BBB\" saved privateKey was over its limit and is cut",
                            "launcher: remote deployment=\"CCC\" saved privateKey was over its limit and is cut"}));

  // Written once; the next start finds a file of the usual size.
  ASSERT_FALSE(s->SaveCut());
  // 262,144 bytes are enough for three keys at their limit.
  EXPECT_LT(FileBytes(path()).size(), size_t{256 << 10});
  // The first call cleared the flag, so this one returns before it reaches the writer.
  ASSERT_FALSE(s->SaveCut());
  base::Result<SavedServers> again = SavedServers::Open(path(), testing::SshKeygenOpener());
  ASSERT_TRUE(again);
  // No note means that no field was over its limit in the file just written.
  EXPECT_TRUE(again->notes().empty());
  EXPECT_EQ(again->file(), s->file());
}

TEST_F(SavedServersTest, FirstRunWriteFailureEndsTheStart) {
  test::TracedFileCalls calls;
  // Set before Open, because the first open itself writes the draft. The rename is the step that
  // would give the file its real name.
  calls.FailNext("rename", EIO);
  base::Result<SavedServers> s = SavedServers::Open(path(), testing::SshKeygenOpener(), &calls);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("initialize server authentication: ")) << s.error().Text();
  // The system's error number is still found behind the added text.
  EXPECT_EQ(base::Errno(s.error()), EIO);
  // Neither the real file nor the temporary one remains, so the next start is a first run again.
  EXPECT_TRUE(test::FolderNames(dir_.Join("state")).empty());
}

TEST_F(SavedServersTest, RegisterMakesTheServerTheDraft) {
  SavedServers servers = OpenServers();
  const std::string first_draft = servers.Draft().id;

  // The form's errors are validation's alone.
  Request bad = PasswordRequest();
  // 0 is just below the lowest valid port.
  bad.port = "0";
  base::Result<SavedServers::Saved> refused = servers.Register("", bad, NoSetup);
  ASSERT_FALSE(refused);
  EXPECT_EQ(test::FieldMessages(refused.error()), "port|Enter a port between 1 and 65535.");

  Request typed = PasswordRequest();
  typed.address = "  192.0.2.10 ";
  typed.port = "022";
  base::Result<SavedServers::Saved> saved = servers.Register("", typed, NoSetup);
  ASSERT_TRUE(saved) << saved.error().Text();
  const std::string id = saved->entry.id;
  EXPECT_EQ(id.size(), kServerIdLength);
  EXPECT_NE(id, first_draft);
  // There was no entry under the fresh identifier, so previous is empty, and Changed then holds
  // without comparing requests.
  EXPECT_FALSE(saved->previous);
  EXPECT_TRUE(saved->Changed());
  EXPECT_EQ(servers.Draft().id, id);
  EXPECT_EQ(servers.Draft().request.address, "192.0.2.10");
  EXPECT_EQ(servers.Draft().request.port, "22");
  // The draft of the first run stays beside the new server; registering selects another entry and
  // removes none.
  EXPECT_EQ(servers.file().servers.size(), 2u);

  base::Result<SavedServers> reopened = SavedServers::Open(path(), testing::SshKeygenOpener());
  ASSERT_TRUE(reopened);
  // The store in memory still holds the password that the file lacks, so the two are equal once
  // the secrets are taken out.
  EXPECT_EQ(reopened->file(), WithoutSecrets(servers.file()));
}

TEST_F(SavedServersTest, ChangedKeyDropsThePublicKey) {
  SavedServers servers = OpenServers();
  std::string id = SaveKeyServer(servers, PlainKey());
  // A copy, because the pointer from Find leads into a map that the next save replaces.
  SavedConnection entry = *servers.Find(id);
  entry.public_key = "ssh-ed25519 AAAA shown";
  // SaveDraft takes the public key from its caller, which makes it the way to put one in place
  // here.
  ASSERT_TRUE(servers.SaveDraft(entry, NoSetup));

  Request same = entry.request;
  same.address = "other.example";
  // The address changed but the key text did not, so the public key still belongs to the server
  // and stays.
  ASSERT_TRUE(servers.RegisterValid(id, same, NoSetup));
  EXPECT_EQ(servers.Find(id)->public_key, "ssh-ed25519 AAAA shown");

  Request other = same;
  // Another key text is all this needs; its passphrase plays no part, as nothing here opens the
  // key.
  other.private_key = ProtectedKey();
  ASSERT_TRUE(servers.RegisterValid(id, other, NoSetup));
  EXPECT_EQ(servers.Find(id)->public_key, "");
}

TEST_F(SavedServersTest, SaveDraftOfAnUnknownServerWritesNothing) {
  SavedServers servers = OpenServers();
  const std::string before = FileBytes(path());
  SavedConnection stranger{.id = "NOTSAVED", .request = PasswordRequest()};
  // The request is valid, so the unknown identifier alone is the reason for the refusal.
  base::Result<SavedServers::Saved> r = servers.SaveDraft(stranger, NoSetup);
  ASSERT_FALSE(r);
  EXPECT_EQ(test::FormMessage(r.error()), "Reopen the connection form before saving your server.");
  EXPECT_EQ(FileBytes(path()), before);
  EXPECT_EQ(servers.Find("NOTSAVED"), nullptr);
}

TEST_F(SavedServersTest, RunningSetupRefusesOnlyChangedDetails) {
  SavedServers servers = OpenServers();
  base::Result<SavedServers::Saved> saved = servers.Register("", PasswordRequest(), NoSetup);
  ASSERT_TRUE(saved);
  const std::string id = saved->entry.id;
  // Answers true for this one server, as the manager would while its setup runs.
  auto running = [&](std::string_view which) { return which == id; };

  // The same details again: nothing changed, so the save goes through.
  base::Result<SavedServers::Saved> again = servers.SaveDraft(saved->entry, running);
  ASSERT_TRUE(again) << again.error().Text();
  // The whole requests are equal, the password held in memory included, so the running setup was
  // not even asked about.
  EXPECT_FALSE(again->Changed());

  const std::string before = FileBytes(path());
  SavedConnection changed = saved->entry;
  changed.request.address = "192.0.2.11";
  base::Result<SavedServers::Saved> refused = servers.SaveDraft(changed, running);
  ASSERT_FALSE(refused);
  EXPECT_EQ(test::FormMessage(refused.error()), "Wait for server setup to finish before changing connection details.");
  EXPECT_EQ(FileBytes(path()), before);
  // The entry in memory is checked as well as the file, since a refusal must leave both.
  EXPECT_EQ(servers.Find(id)->request.address, "192.0.2.10");

  // A change of a secret is a change of the details too.
  changed = saved->entry;
  changed.request.password = "another";
  EXPECT_FALSE(servers.SaveDraft(changed, running));

  // Another server's setup does not hold this one.
  changed.request.address = "192.0.2.12";
  // The entry now carries a new password and a new address, and goes through because the answer
  // for this server is false.
  base::Result<SavedServers::Saved> other = servers.SaveDraft(changed, [](std::string_view) { return false; });
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->Changed());
  ASSERT_TRUE(other->previous);
  // Still the first address: the two refused saves stored nothing, so the details before this save
  // are those first registered.
  EXPECT_EQ(other->previous->address, "192.0.2.10");
}

TEST_F(SavedServersTest, SudoNeededFollowsTheUser) {
  SavedServers servers = OpenServers();
  Request r = PasswordRequest("admin");
  // A sudo password given with the request sets the mark, without the caller setting it.
  r.sudo_password = "sudo-pw-1";
  base::Result<SavedServers::Saved> saved = servers.Register("", r, NoSetup);
  ASSERT_TRUE(saved);
  const std::string id = saved->entry.id;
  EXPECT_TRUE(servers.Find(id)->sudo_needed);

  // The same user without the sudo password keeps the mark; the caller's
  // value is not taken.
  SavedConnection edit = *servers.Find(id);
  // With the password gone and the caller's mark false, the saved mark and the same user are what
  // keeps it: admin before, admin now.
  edit.request.sudo_password.clear();
  edit.sudo_needed = false;
  ASSERT_TRUE(servers.SaveDraft(edit, NoSetup));
  EXPECT_TRUE(servers.Find(id)->sudo_needed);

  // Another user clears it.
  edit.request.user = "deploy";
  edit.sudo_needed = true;
  ASSERT_TRUE(servers.SaveDraft(edit, NoSetup));
  EXPECT_FALSE(servers.Find(id)->sudo_needed);
}

TEST_F(SavedServersTest, FailedWriteChangesNothing) {
  // The steps up to the rename, each of which fails while the old file is still under its name.
  for (std::string step : {"write", "sync", "close", "rename"}) {
    SCOPED_TRACE(step);
    test::TempDir dir;
    const std::string file = dir.Join("state/server_auth.json");
    test::TracedFileCalls calls;
    base::Result<SavedServers> s = SavedServers::Open(file, testing::SshKeygenOpener(), &calls);
    ASSERT_TRUE(s);
    const std::string before = FileBytes(file);
    // A copy by value, because file() gives a reference to the very object that a wrong change
    // would alter.
    const AuthFile copy = s->file();

    // Set after Open, so the write of the first draft goes through and the failure meets the one
    // from Register.
    calls.FailNext(step, EIO);
    base::Result<SavedServers::Saved> saved = s->Register("", PasswordRequest(), NoSetup);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().Text().starts_with("save server sign-in: ")) << saved.error().Text();
    EXPECT_EQ(base::Errno(saved.error()), EIO);
    EXPECT_EQ(s->file(), copy);
    EXPECT_EQ(FileBytes(file), before);
    // The temporary file is removed whichever step failed. One left behind would hold server
    // details under a name that nobody reads.
    EXPECT_EQ(test::FolderNames(dir.Join("state")), std::vector<std::string>{"server_auth.json"});
  }
}

TEST_F(SavedServersTest, TemporaryFileIsPrivateAndNamedForItsOwner) {
  // Opened for its effect on the disk: it makes the folder that WriteAuth writes into below.
  SavedServers servers = OpenServers();
  test::TracedFileCalls calls;
  // The key b stands before a, and the bytes read back keep that order, so the writer does not
  // sort what it gets.
  ASSERT_FALSE(WriteAuth(path(), base::OrderedJson{{"b", 1}, {"a", 2}}, &calls));
  ASSERT_FALSE(calls.calls().empty());
  EXPECT_TRUE(calls.calls()[0].starts_with("create .server-auth-")) << calls.calls()[0];
  std::vector<std::string> steps = calls.steps();
  // The file is synced before the rename, so the real name does not come to stand for data that is
  // not yet on disk. The folder is synced after it, so that the new name itself lasts through a
  // crash.
  EXPECT_EQ(steps, (std::vector<std::string>{"create", "write", "sync", "close", "rename", "sync folder"}));
  EXPECT_EQ(FileBytes(path()), R"({"b":1,"a":2})");
  EXPECT_EQ(Mode(path()), 0600u);
}

// The secrets stay in memory: every write blanks them, no log line names
// them, and Draft still hands them back during the run.
TEST_F(SavedServersTest, SecretsNeverReachTheFileNorTheLog) {
  // Started before the store is opened, so the lines of opening are caught too.
  test::LogCapture log;
  SavedServers servers = OpenServers();
  Request r = PasswordRequest("admin");
  r.password = "ssh-pw-secret";
  r.sudo_password = "sudo-pw-secret";
  base::Result<SavedServers::Saved> saved = servers.Register("", r, NoSetup);
  ASSERT_TRUE(saved);
  std::string key_id = SaveKeyServer(servers, ProtectedKey(), "deploy");
  // The user deploy has no sudo mark, so the passphrase alone completes the sign-in. The empty
  // sudo password leaves what is held and is not a refusal.
  ASSERT_TRUE(servers.ProvideSecrets(key_id, {.passphrase = std::string(kPassphrase), .sudo_password = ""}));
  // One more write while both servers hold secrets in memory, this time by a change that has
  // nothing to do with them.
  ASSERT_FALSE(servers.StartAdding("own"));

  const std::string bytes = FileBytes(path());
  for (std::string_view secret : {"ssh-pw-secret", "sudo-pw-secret", "open sesame"}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.Text().find(secret), std::string::npos) << secret;
  }
  // The mark is what the file keeps of the sudo password: that one is needed, not what it is.
  EXPECT_NE(bytes.find(R"("sudoNeeded":true)"), std::string::npos);

  // Read from the same store, not from the file, which has no password to give.
  EXPECT_EQ(servers.Find(saved->entry.id)->request.password, "ssh-pw-secret");
  EXPECT_EQ(servers.Find(key_id)->request.passphrase, kPassphrase);
  // The server registered last is the draft; providing its secrets did not move the selection.
  EXPECT_EQ(servers.Draft().id, key_id);
  EXPECT_EQ(servers.Draft().request.passphrase, kPassphrase);
}

TEST_F(SavedServersTest, PurgeAtStart) {
  // A holds both passwords without a mark, B holds a passphrase, and C holds no secret but is
  // marked already. So one purge shows a mark being set, one not being set and one being kept.
  const std::string with_secrets =
      R"({"selectedID":"A","servers":{"A":{"id":"A","request":{"address":"h","port":"22","user":"admin",)"
      R"("method":"password","password":"pw","sudoPassword":"spw"},"sudoNeeded":false},)"
      R"("B":{"id":"B","request":{"user":"root","method":"key","passphrase":"pp"}},)"
      R"("C":{"id":"C","request":{"user":"ops"},"sudoNeeded":true}}})";
  dir_.Write("state/server_auth.json", with_secrets, 0600);
  test::LogCapture log;
  SavedServers servers = OpenServers();
  // The purge is a call of its own after Open, which reads the secrets into memory as they are.
  ASSERT_FALSE(servers.ForgetSavedSecrets());

  const std::string bytes = FileBytes(path());
  // Searched with its quotes, so that a value of exactly pw matches and the longer spw has its own
  // check.
  EXPECT_EQ(bytes.find(R"("pw")"), std::string::npos);
  EXPECT_EQ(bytes.find("spw"), std::string::npos);
  EXPECT_EQ(bytes.find("pp"), std::string::npos);
  EXPECT_TRUE(servers.Find("A")->sudo_needed);   // it held a sudo password
  EXPECT_FALSE(servers.Find("B")->sudo_needed);  // a passphrase is no reason to ask for sudo
  EXPECT_TRUE(servers.Find("C")->sudo_needed);   // kept
  // Nothing read from the disk stays in memory either.
  EXPECT_EQ(servers.Find("A")->request, WithoutSecrets(servers.Find("A")->request));
  EXPECT_EQ(servers.Find("B")->request.passphrase, "");
  base::Result<AuthFile> back = OpenAuth(path());
  ASSERT_TRUE(back);
  // After the purge the copy holds no secret, so here the file and the copy are equal without
  // blanking either.
  EXPECT_EQ(*back, servers.file());
  EXPECT_EQ(log.Text().find("spw"), std::string::npos);
}

TEST_F(SavedServersTest, FailedPurgeEndsTheStart) {
  dir_.Write("state/server_auth.json",
             R"({"selectedID":"A","servers":{"A":{"id":"A","request":{"user":"admin","sudoPassword":"spw"}}}})", 0600);
  test::TracedFileCalls calls;
  SavedServers servers = OpenServers(&calls);
  // Opening an existing file wrote nothing, so the purge's rename is the next one and meets the
  // failure.
  calls.FailNext("rename", EIO);
  base::Error err = servers.ForgetSavedSecrets();
  EXPECT_TRUE(err.Text().starts_with("remove saved server secrets: ")) << err.Text();
}

TEST_F(SavedServersTest, NeededSecrets) {
  SavedServers servers = OpenServers();
  // An unknown server gives no list at all, which differs from the empty list of a known server
  // that lacks nothing.
  EXPECT_FALSE(servers.NeededSecrets("NOTSAVED"));

  // A plain key for root needs nothing.
  std::string plain = SaveKeyServer(servers, PlainKey());
  ASSERT_TRUE(servers.NeededSecrets(plain));
  EXPECT_TRUE(servers.NeededSecrets(plain)->empty());
  EXPECT_FALSE(SignInReady(*servers.Find(plain), testing::SshKeygenOpener()));

  // A protected key and a user who needed a sudo password.
  std::string prot = SaveKeyServer(servers, ProtectedKey(), "deploy");
  // Without the mark the list would hold the passphrase alone, as deploy gave no sudo password in
  // this run.
  MarkSudoNeeded(servers, prot);
  // A copy, changed further down to try other users and keys without saving them.
  SavedConnection e = *servers.Find(prot);
  EXPECT_EQ(*servers.NeededSecrets(prot), (std::vector<std::string>{"passphrase", "sudoPassword"}));
  EXPECT_EQ(test::FieldMessages(SignInReady(*servers.Find(prot), testing::SshKeygenOpener())),
            "passphrase|Enter the passphrase of your SSH key.\nsudoPassword|Enter the sudo password for deploy.");

  // Root never needs a sudo password; garbage needs no passphrase.
  e.request.user = "root";
  e.request.private_key = "not a key";
  EXPECT_TRUE(MissingSecrets(e, testing::SshKeygenOpener()).empty());

  // A password server names user and address.
  SavedConnection pw{.id = "P", .request = PasswordRequest("admin")};
  pw.request.password.clear();
  EXPECT_EQ(test::FieldMessages(SignInReady(pw, testing::SshKeygenOpener())),
            "password|Enter the SSH password for admin@192.0.2.10.");
}

TEST_F(SavedServersTest, ProvideSecretsIsAllOrNothing) {
  SavedServers servers = OpenServers();
  std::string id = SaveKeyServer(servers, ProtectedKey(), "deploy");
  // With the mark set the server lacks two secrets, so a call can be right about one and still be
  // refused for the other.
  MarkSudoNeeded(servers, id);
  const AuthFile before = servers.file();
  const std::string bytes = FileBytes(path());

  // Each case gives the exact list of field errors. A field shows one message: a wrong passphrase
  // is reported as wrong and not as missing too. The password of a key server changes nothing, so
  // its case fails just as the one without a passphrase does.
  const struct {
    std::string name;
    Secrets given;
    std::string errors;
  } refused[] = {
      {"right passphrase, sudo password still missing", {.passphrase = std::string(kPassphrase)},
       "sudoPassword|Enter the sudo password for deploy."},
      {"wrong passphrase wins its field", {.passphrase = "wrong", .sudo_password = "spw"},
       "passphrase|This passphrase doesn’t open your SSH key."},
      {"empty passphrase", {.sudo_password = "spw"}, "passphrase|Enter the passphrase of your SSH key."},
      {"password of a key server is ignored", {.password = "pw", .sudo_password = "spw"},
       "passphrase|Enter the passphrase of your SSH key."},
      {"sudo password with a line break",
       {.passphrase = std::string(kPassphrase), .sudo_password = "spw\nid"},
       "sudoPassword|The sudo password must not contain a line break."},
      {"sudo password with a carriage return",
       {.passphrase = std::string(kPassphrase), .sudo_password = "spw\r"},
       "sudoPassword|The sudo password must not contain a line break."},
  };
  // All cases run on one store, which works because each refusal must leave it unchanged; a secret
  // taken by one would change the errors of the next.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    base::Result<SavedConnection> r = servers.ProvideSecrets(id, c.given);
    ASSERT_FALSE(r);
    EXPECT_EQ(test::FieldMessages(r.error()), c.errors);
    // The comparison includes the secrets in memory, so a right passphrase kept from a refused
    // call would show here.
    EXPECT_EQ(servers.file(), before);
    EXPECT_EQ(FileBytes(path()), bytes);
  }

  base::Result<SavedConnection> unknown = servers.ProvideSecrets("NOTSAVED", {.password = "pw"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(test::FormMessage(unknown.error()), "Enter your server's connection details again.");

  base::Result<SavedConnection> both =
      servers.ProvideSecrets(id, {.password = "pw", .passphrase = std::string(kPassphrase), .sudo_password = "spw"});
  ASSERT_TRUE(both) << both.error().Text();
  EXPECT_EQ(both->request.passphrase, kPassphrase);
  EXPECT_EQ(both->request.sudo_password, "spw");
  // The server signs in with a key, so the password given along was dropped without an error.
  EXPECT_EQ(both->request.password, "");
  EXPECT_EQ(servers.Find(id)->request, both->request);
  EXPECT_TRUE(servers.NeededSecrets(id)->empty());
  EXPECT_EQ(FileBytes(path()), bytes);  // the file holds no secret, so it reads as before

  // Empty values leave what is held.
  base::Result<SavedConnection> none = servers.ProvideSecrets(id, {});
  // Nothing was given, yet the call succeeds, because the secrets held from the call before
  // already complete the sign-in.
  ASSERT_TRUE(none);
  EXPECT_EQ(none->request.sudo_password, "spw");
}

TEST_F(SavedServersTest, ProvideSecretsWriteFailureTakesNothing) {
  test::TracedFileCalls calls;
  SavedServers servers = OpenServers(&calls);
  base::Result<SavedServers::Saved> saved = servers.Register("", PasswordRequest(), NoSetup);
  ASSERT_TRUE(saved);
  SavedConnection e = saved->entry;
  // Register kept the password in memory. It is taken out through Replace, so that the server
  // lacks it and the call below has something to provide.
  e.request.password.clear();
  AuthFile next = servers.file();
  next.servers[e.id] = e;
  ASSERT_FALSE(servers.Replace(next));

  // The secret itself is not written, but the write still comes before the copy is replaced, so
  // its failure refuses the password.
  calls.FailNext("sync", EIO);
  base::Result<SavedConnection> r = servers.ProvideSecrets(e.id, {.password = "pw"});
  ASSERT_FALSE(r);
  EXPECT_EQ(base::Errno(r.error()), EIO);
  // Taking the password in spite of the error would leave the manager with a secret that its
  // caller was told was refused.
  EXPECT_EQ(servers.Find(e.id)->request.password, "");
}

TEST_F(SavedServersTest, AddingASource) {
  test::TracedFileCalls calls;
  SavedServers servers = OpenServers(&calls);
  // The names are compared exactly, so the capital letter is enough for a refusal.
  base::Error wrong = servers.StartAdding("Hetzner");
  EXPECT_EQ(test::FormMessage(wrong), "Choose a source for your server.");
  EXPECT_EQ(servers.Adding(), "");

  ASSERT_FALSE(servers.StartAdding("hetzner"));
  EXPECT_EQ(servers.Adding(), "hetzner");
  EXPECT_TRUE(FileBytes(path()).ends_with(R"(,"adding":"hetzner"})"));

  // The source already recorded: nothing is written.
  size_t writes = calls.calls().size();
  ASSERT_FALSE(servers.StartAdding("hetzner"));
  EXPECT_EQ(calls.calls().size(), writes);

  calls.FailNext("rename", EIO);
  base::Error failed = servers.StartAdding("own");
  EXPECT_TRUE(failed.Text().starts_with("save the server being added: ")) << failed.Text();
  // The source recorded before stays, since the copy is replaced after a successful write alone.
  EXPECT_EQ(servers.Adding(), "hetzner");

  ASSERT_FALSE(servers.StopAdding());
  EXPECT_EQ(servers.Adding(), "");
  // An empty source drops the key from the file and does not write it with an empty text.
  EXPECT_EQ(FileBytes(path()).find("adding"), std::string::npos);
}

}  // namespace
}  // namespace wl::remotedeployment
