// The manager's setups over temporary folders: the records and their file,
// the guards of a setup attempt, the interface's copy, the workers, the
// server list and the support report. The fake server holds every dial until
// the test lets it go (or the dialling context ends), so that a setup worker,
// which begins by dialling, stays registered meanwhile; a dial let go is
// refused at the host key, which ends a worker for good.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "launcher/remotedeployment/connection_failures.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/remotedeployment/ssh_keys.h"
#include "testing/support/field_errors.h"
#include "testing/support/temp_dir.h"

namespace wl::remotedeployment {

// The manager's private steps, for the tests.
class ManagerTestAccess {
 public:
  // Here and in UpdateSetup the call goes in without mu_ held; the helpers below that read or
  // change the manager's members directly take the mutex first.
  static base::Error BeginSetup(Manager& m, std::string_view id, std::string_view action, bool start) {
    return m.BeginSetup(id, action, start, false);
  }
  static base::Error UpdateSetup(Manager& m, std::string_view id, const std::function<void(SetupStatus&)>& change) {
    return m.UpdateSetup(id, change);
  }
  // Registers a worker without going through BeginSetup: no guard is asked and no record is
  // written, so a test can have a worker for a server that a real attempt would refuse.
  static void StartWorker(Manager& m, std::string_view id) {
    std::lock_guard lock(m.mu_);
    m.StartWorkerLocked(id, false);
  }
  // Puts the id in removing_ without running a removal, so a test can meet the state that lies
  // between the start of a removal and its end.
  static void MarkRemoving(Manager& m, std::string id) {
    std::lock_guard lock(m.mu_);
    m.removing_.insert(std::move(id));
  }
  // The end of the worker registered for id.
  static std::shared_future<void> Done(Manager& m, std::string_view id) {
    // Take the future while the dial is still held: a worker that ends unregisters itself, and a
    // lookup after that finds nothing. The copy handed out stays usable once the entry is gone.
    std::lock_guard lock(m.mu_);
    auto it = m.workers_.find(id);
    EXPECT_NE(it, m.workers_.end()) << "no worker for " << id;
    return it == m.workers_.end() ? std::shared_future<void>() : it->second.done;
  }
  static int WorkersRunning(Manager& m) {
    std::lock_guard lock(m.mu_);
    return m.workers_running_;
  }
  // Waits for exactly n on the manager's own condition variable. The caller has to be sure that
  // the count will come to rest at n, as there is no time limit.
  static void AwaitWorkersRunning(Manager& m, int n) {
    std::unique_lock lock(m.mu_);
    m.workers_cv_.wait(lock, [&] { return m.workers_running_ == n; });
  }
};

namespace {

using Access = ManagerTestAccess;
using ::testing::StartsWith;

// The addresses are from a block reserved for documentation. No test connects to them, since
// GatedServer takes the place of the dial.
constexpr std::string_view kAddress = "192.0.2.10";
constexpr std::string_view kEndpoint = "192.0.2.10:22";
constexpr std::string_view kOtherAddress = "192.0.2.12";  // trusted too
constexpr std::string_view kUntrustedAddress = "192.0.2.11";
// The first version is the mark the tests leave with NoteLauncher, the second is launcher_version
// in Bed::Defaults. A change to either has to be made here too.
constexpr std::string_view kNewerMessage =
    "Launcher 1.5.0 last set up this server, which is newer than this Launcher (1.4.0). Update Launcher to change "
    "Wintrope on it.";

// Sends a generated key through its public line and the parser, so the result has the same form as
// a key read from the trust file. A failure is recorded and an empty key returned, which lets the
// test run on to its other checks.
PublicKey NewKey() {
  base::Result<KeyPair> pair = GenerateSshKey({});
  EXPECT_TRUE(pair) << pair.error().Text();
  base::Result<PublicKey> key = ParseKeyLine(pair ? pair->public_key : "");
  EXPECT_TRUE(key);
  return key ? *key : PublicKey{};
}

// Made once, at first use, and then shared: the trust file, the records and the expectations must
// all hold the same key. The static's initialisation is thread-safe, which StrangerKey below needs
// because workers call it from their own threads.
const PublicKey& TrustedKey() {
  static const PublicKey key = NewKey();
  return key;
}
const PublicKey& StrangerKey() {
  static const PublicKey key = NewKey();
  return key;
}

// A complete form: with the default address it passes each guard of BeginSetup. A case that wants
// a refusal spoils one thing, such as the address or the dedicated flag.
Request PasswordServer(std::string_view address = kAddress) {
  return Request{.address = std::string(address), .port = "22", .user = "admin", .method = "password",
                 .password = "ssh-pw-1", .dedicated = true};
}

// A key the launcher made, with a sudo password for a user other than root.
Request SudoKeyServer() {
  // The pair is made once and reused, so two calls give the same private key.
  static const base::Result<KeyPair> pair = GenerateSshKey({});
  EXPECT_TRUE(pair) << pair.error().Text();
  return Request{.address = std::string(kAddress), .port = "22", .user = "admin", .method = "key",
                 .private_key = pair ? pair->private_key : "", .sudo_password = "sudo-pw", .dedicated = true};
}

// Dials wait, in the order they began, until the test lets them go, or until
// their context ends.
class GatedServer {
 public:
  // The returned function keeps a pointer to this object, so the server must outlive each worker
  // that may still be dialling. Bed sees to that by the order of its members.
  Dial AsDial() {
    return [this](const base::Context& ctx, const Request& r, const HostKeyCallback& check,
                  const std::optional<PublicKey>&) -> base::Result<std::unique_ptr<Connection>> {
      std::unique_lock lock(mu_);
      // The number is taken under the lock and fixes the dial's place in the queue. Dial 0 goes
      // once released_ is 1, dial 1 once it is 2, so a Release may also come before the dial it is
      // meant for.
      const int index = dials_++;
      // Wakes AwaitDials, which waits on the same condition variable as the dials themselves;
      // hence notify_all and a predicate in each wait.
      cv_.notify_all();
      ctx.Wait(lock, cv_, [&] { return released_ > index; });
      // The count is looked at again because the wait also returns when the context ends. A dial
      // that was let go and cancelled at the same time counts as let go and proceeds to the
      // host-key check.
      if (released_ <= index) {
        // Counted before the hold, so AwaitEnded can see a cancelled dial that is still being kept
        // back. The wait after it ignores the context, which has ended already; Finish alone gets
        // it moving.
        ++ended_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !hold_ended_; });
        return base::Fail(ctx.Err());
      }
      // The check is the manager's code and must not run with this mutex held: other dials and the
      // test's own calls would be stuck behind it for as long as it takes.
      lock.unlock();
      // No credential goes out to a key nothing vouches for.
      if (base::Error err = check(r.address, Endpoint(r), StrangerKey())) {
        return base::Fail(base::Wrap(err, "SSH handshake"));
      }
      ADD_FAILURE() << "the host-key check took a key it does not trust";
      return base::Fail("SSH handshake: unexpected");
    };
  }
  // Counts dials since the server was made, not since the last call: a test that has awaited one
  // dial asks for 2 to see the next.
  void AwaitDials(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return dials_ >= n; });
  }
  // Lets the next n dials go.
  void Release(int n = 1) {
    std::lock_guard lock(mu_);
    released_ += n;
    cv_.notify_all();
  }
  // Dials whose context ended wait until Finish.
  void HoldEnded() {
    // Has to be called before the contexts end, since a cancelled dial that has already passed the
    // check of hold_ended_ is not called back.
    std::lock_guard lock(mu_);
    hold_ended_ = true;
  }
  void AwaitEnded(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_ >= n; });
  }
  void Finish() {
    std::lock_guard lock(mu_);
    hold_ended_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // The three counters only grow and, like the flag, are read and written under mu_. Because
  // nothing is reset, the tests work with running totals.
  int dials_ = 0;
  int released_ = 0;
  int ended_ = 0;
  bool hold_ended_ = false;
};

// A manager over its own folders, which trust one key at kAddress and at
// kOtherAddress.
class Bed {
 public:
  // The change applies to the first manager alone. A later Restart without an argument goes back
  // to the plain defaults, which some tests use to drop an option again.
  explicit Bed(std::function<void(Options&)> change = nullptr) {
    // The file maps an address with its port to a key line. It is in place before the first
    // manager is made.
    dir_.Write("config/remote-host-trust.json",
               base::OrderedJson{{std::string(kEndpoint), TrustedKey().KeyLine()},
                                 {std::string(kOtherAddress) + ":22", TrustedKey().KeyLine()}}
                   .dump());
    Restart(std::move(change));
  }

  // setup_path is left unset, so the records land beside the sign-in file, in
  // state/server_setup.json, where SetupPath looks for them.
  Options Defaults() {
    return Options{
        .trust_path = dir_.Join("config/remote-host-trust.json"),
        .auth_path = dir_.Join("state/server_auth.json"),
        .dial = server.AsDial(),
        .logger =
            [this](std::string_view line) {
              std::lock_guard lock(log_mu_);
              log_.emplace_back(line);
            },
        .launcher_version = "1.4.0",
        .key_directory = dir_.Join("ssh"),
        .resolve_release = [](const base::Context&, std::string_view, std::string_view) -> base::Result<Release> {
          ADD_FAILURE() << "no setup gets as far as the release service here";
          return base::Fail("no release service");
        },
    };
  }
  // The manager (again) over the same files: the secrets are gone.
  void Restart(std::function<void(Options&)> change = nullptr) {
    // The old manager goes first, so that two of them never work on this folder's files at once.
    m_.reset();
    Options o = Defaults();
    if (change) change(o);
    base::Result<std::unique_ptr<Manager>> m = Manager::New(std::move(o));
    ASSERT_TRUE(m) << m.error().Text();
    m_ = std::move(*m);
  }
  Manager& m() { return *m_; }

  // The empty id asks for a new server. Saving the same request again therefore gives another id,
  // which the test of the server list relies on.
  std::string Save(Request r = PasswordServer()) {
    base::Result<std::string> id = m_->Register("", r);
    EXPECT_TRUE(id) << id.error().Text();
    return id.value_or("");
  }
  // Makes record the server's whole record.
  void Put(std::string_view id, SetupStatus record) {
    // The callback overwrites the record it is given, so fields left out of the argument return to
    // their defaults, the launcher's mark included. It is an ordinary update and is logged as one;
    // tests that compare the log call TakeLog afterwards.
    ASSERT_FALSE(Access::UpdateSetup(*m_, id, [&](SetupStatus& s) { s = record; }));
  }
  std::string SetupPath() const { return dir_.Join("state/server_setup.json"); }
  // A file that cannot be read becomes a fixed text, so that a comparison of before and after also
  // covers the case in which no file exists yet.
  std::string SetupFile() const { return base::ReadFile(SetupPath()).value_or("(missing)"); }
  // Reads the file afresh and not the manager's memory, which shows what was really written as
  // opposed to the copy made for the interface. An id without a record gives a default status,
  // whose state is empty and not "idle".
  SetupStatus Stored(std::string_view id) const {
    base::Result<SetupMap> setups = ReadSetups(SetupPath());
    EXPECT_TRUE(setups) << setups.error().Text();
    auto it = setups ? setups->find(id) : SetupMap::iterator();
    return setups && it != setups->end() ? it->second : SetupStatus{};
  }
  std::vector<std::string> TakeLog() {
    // Empties the log as it returns it, so each call gives the lines since the one before.
    std::lock_guard lock(log_mu_);
    return std::exchange(log_, {});
  }
  const test::TempDir& dir() const { return dir_; }

  GatedServer server;

 private:
  test::TempDir dir_;
  // Guards log_, as the logger runs on whatever thread the manager logs from. Both are declared
  // before m_, so they are still there while the manager is being destroyed.
  std::mutex log_mu_;
  std::vector<std::string> log_;
  std::unique_ptr<Manager> m_;  // before the server and the folder go
};

// A text of the form of a server identifier.
bool IsAttempt(std::string_view s) {
  // Upper-case letters and the digits 2 to 7, with no padding. "OLDATTEMPT", which a test below
  // stores as an earlier attempt, has 10 characters and would not pass, so an attempt left
  // unchanged is noticed.
  return s.size() == 26 && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567") == std::string_view::npos;
}

TEST(ManagerSetupTest, NewReadsTheSetupFile) {
  // Beside the sign-in file by default, brought up to date when read.
  Bed bed;
  const std::string id = bed.Save();
  test::TempDir other;
  // The record lacks the fields checked below, and reading has to supply them. From "ready", a
  // release and the repairing flag come installed, the action "repair" and a running release equal
  // to the stored one; with no channel given, running_channel becomes "latest".
  bed.dir().Write("state/server_setup.json",
                  R"({")" + id + R"(":{"state":"ready","release":{"reference":"r@sha256:aa"},"repairing":true}})");
  bed.Restart();
  SetupStatus s = bed.m().SetupStatus(id);
  EXPECT_TRUE(s.installed);
  EXPECT_EQ(s.action, "repair");
  EXPECT_EQ(s.running.reference, "r@sha256:aa");
  EXPECT_EQ(s.running_channel, "latest");

  // At the path of the option, which a damaged file stops.
  bed.Restart([&](Options& o) { o.setup_path = other.Join("setup.json"); });
  // Nothing is at the new path yet, so the server reads as idle. Had the option been ignored, the
  // "ready" record beside the sign-in file would show.
  EXPECT_EQ(bed.m().SetupStatus(id).state, "idle");
  // Valid JSON, but not an object of records. New has to fail on it instead of starting with no
  // records, because the next write would then replace the file.
  other.Write("setup.json", "null");
  Options o = bed.Defaults();
  o.setup_path = other.Join("setup.json");
  base::Result<std::unique_ptr<Manager>> m = Manager::New(o);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "invalid server setup state");
}

TEST(ManagerSetupTest, AFailedWriteLeavesTheRecordsAsTheyWere) {
  Bed bed;
  const std::string id = bed.Save();
  // Besides giving the record its values, this makes the file exist, which the removal below
  // depends on.
  bed.Put(id, SetupStatus{.state = "running", .phase = "prepare", .managed_by = "1.3.0"});
  const SetupStatus before = bed.m().SetupStatus(id);
  bed.TakeLog();
  // A folder in the way of the file: the rename fails, root or not.
  ASSERT_EQ(std::remove(bed.SetupPath().c_str()), 0);
  ASSERT_FALSE(base::MakeDirs(bed.SetupPath()));

  // The change may reach the manager's memory only if the write succeeds. Otherwise the interface
  // would show "download" until a restart brought "prepare" back.
  base::Error err = Access::UpdateSetup(bed.m(), id, [](SetupStatus& s) { s.phase = "download"; });
  EXPECT_THAT(err.Text(), StartsWith("save server setup: "));
  EXPECT_EQ(bed.m().SetupStatus(id), before);
  // The log line comes before the write, so it is there all the same.
  EXPECT_EQ(bed.TakeLog(), std::vector<std::string>{"launcher: remote deployment=\"" + id +
                                                    "\" setup=running phase=download details="});
  // The mark and the attempt obey the same rule. StartSetup also has to stop at the failed write,
  // before it registers a worker, or a worker would run for an attempt that no file knows of.
  EXPECT_THAT(bed.m().NoteLauncher(id, "1.4.0").Text(), StartsWith("save server setup: "));
  EXPECT_EQ(bed.m().ManagedBy(id), "1.3.0");
  EXPECT_THAT(bed.m().StartSetup(id).Text(), StartsWith("save server setup: "));
  EXPECT_EQ(bed.m().SetupStatus(id).attempt, before.attempt);
  EXPECT_EQ(Access::WorkersRunning(bed.m()), 0);
  // The names show that the failed write left no temporary file behind: only the sign-in file and
  // the folder standing in the way remain.
  EXPECT_EQ(test::FolderNames(bed.dir().Join("state")),
            (std::vector<std::string>{"server_auth.json", "server_setup.json"}));
}

TEST(ManagerSetupTest, UpdatesLogOnlyChangesOfStatePhaseOrDetails) {
  Bed bed;
  bed.TakeLog();
  const std::string line = "launcher: remote deployment=\"ID\" setup=";
  // The steps build on one another in one record: the fourth sets only the phase, and its line
  // still says "running" from the first. The line break in the details must come out as the
  // characters \r\n, so that one update stays one line of the log.
  struct Step {
    std::function<void(SetupStatus&)> change;
    std::string logged;  // empty: nothing
  } steps[] = {
      {[](SetupStatus& s) { s.state = "running", s.phase = "connect"; }, line + "running phase=connect details="},
      {[](SetupStatus& s) { s.log = "pulling"; }, ""},
      {[](SetupStatus& s) { s.checks = {{"Memory", "info", "2 GiB"}}, s.message = "m"; }, ""},
      {[](SetupStatus& s) { s.phase = "download"; }, line + "running phase=download details="},
      {[](SetupStatus&) {}, ""},
      {[](SetupStatus& s) { s.state = "reconnecting", s.details = "cut\r\noff"; },
       line + "reconnecting phase=download details=cut\\r\\noff"},
      {[](SetupStatus& s) { s.details = ""; }, line + "reconnecting phase=download details="},
  };
  for (const Step& step : steps) {
    // "ID" was never saved as a server. UpdateSetup makes a record for an unknown id and leaves
    // the question of a sign-in to the guards of BeginSetup.
    ASSERT_FALSE(Access::UpdateSetup(bed.m(), "ID", step.change));
    EXPECT_EQ(bed.TakeLog(), step.logged.empty() ? std::vector<std::string>{} : std::vector{step.logged});
  }
  // An update that logs nothing is saved all the same.
  EXPECT_EQ(bed.Stored("ID").log, "pulling");
  EXPECT_EQ(bed.Stored("ID").state, "reconnecting");
}

TEST(ManagerSetupTest, TheLaunchersMarkIsKeptInTheRecord) {
  Bed bed;
  const std::string id = bed.Save();
  // The server has no record yet, so noting the mark creates one, with the state "idle".
  ASSERT_FALSE(bed.m().NoteLauncher(id, "1.5.0"));
  EXPECT_EQ(bed.m().ManagedBy(id), "1.5.0");
  EXPECT_EQ(bed.Stored(id).state, "idle");
  EXPECT_EQ(bed.Stored(id).managed_by, "1.5.0");
  // Newer is measured against this manager's own version: 1.5.0 is above 1.4.0. Further down, a
  // mark of 1.4.0 is equal and so does not count as newer.
  EXPECT_TRUE(bed.m().SetupStatus(id).newer_launcher);

  bed.Restart();
  EXPECT_EQ(bed.m().ManagedBy(id), "1.5.0");
  // Put replaces the whole record, so the mark has to be given again for the empty one below to
  // have something to replace.
  bed.Put(id, SetupStatus{.state = "ready", .managed_by = "1.5.0"});
  // An empty mark (none on the server) replaces the old one; a state stays.
  ASSERT_FALSE(bed.m().NoteLauncher(id, ""));
  EXPECT_EQ(bed.m().ManagedBy(id), "");
  EXPECT_EQ(bed.Stored(id).state, "ready");
  EXPECT_FALSE(bed.m().SetupStatus(id).newer_launcher);
  ASSERT_FALSE(bed.m().NoteLauncher(id, "1.4.0"));
  EXPECT_FALSE(bed.m().SetupStatus(id).newer_launcher);
}

TEST(ManagerSetupTest, TheInterfacesCopy) {
  // Declared before the bed, because the option's function refers to it and the manager may call
  // that function for as long as it lives.
  const std::vector<Channel> channels = {{"stable", "Stable", "The tested releases."}, {"beta", "Beta", ""}};
  Bed bed([&](Options& o) { o.release_channels = [&] { return channels; }; });
  Manager& m = bed.m();

  // No record: idle on "latest", with the channels and nothing else.
  SetupStatus none = m.SetupStatus("NOSUCH");
  // Comparing the whole status means that a field which gains a value for an unknown id fails
  // here, without a check of its own.
  EXPECT_EQ(none, (SetupStatus{.state = "idle", .channel = "latest", .channels = channels}));
  base::OrderedJson j = shell::ToJson<SetupStatus, base::OrderedJson>(none);
  // In the JSON an empty list of checks is still an array and removed is present as null, whereas
  // changedHostKey is left out altogether until there is one.
  EXPECT_EQ(j["checks"], base::OrderedJson::array());
  EXPECT_TRUE(j["removed"].is_null());
  EXPECT_FALSE(j.contains("changedHostKey"));

  // A setup that no worker follows reads "disconnected"; the file keeps
  // its state.
  const std::string id = bed.Save();
  // Of these states only "running" and "reconnecting" are rewritten, along with their message.
  // "creating" and the empty state pass through untouched, so the rule is tied to those two and
  // not to every unfinished setup.
  struct StateCase {
    std::string stored, shown, message;
  } states[] = {
      {"running", "disconnected", "Connect to your server to continue setup."},
      {"reconnecting", "disconnected", "Connect to your server to continue setup."},
      {"ready", "ready", "stored"},
      {"failed", "failed", "stored"},
      {"creating", "creating", "stored"},
      {"", "", "stored"},
  };
  for (const StateCase& c : states) {
    SCOPED_TRACE(c.stored);
    bed.Put(id, SetupStatus{.state = c.stored, .message = "stored"});
    SetupStatus s = m.SetupStatus(id);
    EXPECT_EQ(s.state, c.shown);
    EXPECT_EQ(s.message, c.message);
    EXPECT_FALSE(s.connected);
    EXPECT_EQ(s.channel, "latest");
    EXPECT_EQ(s.channels, channels);
    // The rewriting is done on the copy. If it got into the file, the setup could no longer be
    // recognised as one to continue.
    EXPECT_EQ(bed.Stored(id).state, c.stored);
    EXPECT_EQ(bed.Stored(id).message, "stored");
  }
  bed.Put(id, SetupStatus{.state = "ready", .managed_by = "1.5.0", .channel = "beta"});
  EXPECT_TRUE(m.SetupStatus(id).newer_launcher);
  EXPECT_EQ(m.SetupStatus(id).channel, "beta");

  // Unconfirmed: a saved server whose endpoint nothing vouches for.
  const std::string untrusted = bed.Save(PasswordServer(kUntrustedAddress));
  // Two cases share the untrusted server and differ only in the record's host key: the key settles
  // the identity although the trust file has no line for the endpoint. An id without a sign-in has
  // no endpoint to confirm and is not flagged.
  struct TrustCase {
    std::string name, id, host_key;
    bool unconfirmed;
  } trust[] = {
      {"trusted endpoint", id, "", false},
      {"nothing vouches", untrusted, "", true},
      {"the record's host key", untrusted, TrustedKey().KeyLine(), false},
      {"no sign-in", "NOSUCH", "", false},
  };
  for (const TrustCase& c : trust) {
    SCOPED_TRACE(c.name);
    bed.Put(c.id, SetupStatus{.state = "idle", .host_key = c.host_key});
    EXPECT_EQ(m.SetupStatus(c.id).unconfirmed, c.unconfirmed);
  }

  // A changed key, as the last dial noted it.
  EXPECT_EQ(m.SetupStatus(id).changed_host_key, std::nullopt);
  // The note is kept apart from the setup record: the copy shows it with the algorithm and
  // fingerprint of the key that was met, and the file has nothing of it.
  m.NoteChanged(id, std::string(kEndpoint), StrangerKey());
  SetupStatus changed = m.SetupStatus(id);
  EXPECT_EQ(changed.changed_host_key, (HostKey{.address = std::string(kEndpoint),
                                               .algorithm = "ssh-ed25519",
                                               .fingerprint = StrangerKey().Fingerprint(),
                                               .changed = true,
                                               .message = HostKeyChangedMessage()}));
  EXPECT_TRUE((shell::ToJson<SetupStatus, base::OrderedJson>(changed).contains("changedHostKey")));
  EXPECT_EQ(bed.Stored(id).changed_host_key, std::nullopt);
}

TEST(ManagerSetupTest, ASavedServerWithoutARecordShowsItsIdentityAndConnection) {
  Bed bed;
  Manager& m = bed.m();
  const std::string id = bed.Save(PasswordServer(kUntrustedAddress));
  const std::string endpoint = std::string(kUntrustedAddress) + ":22";
  SetupStatus s = m.SetupStatus(id);
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(s.channel, "latest");
  EXPECT_TRUE(s.unconfirmed);
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.changed_host_key, std::nullopt);

  // A host terminal of a server sharing the endpoint met a changed key.
  m.NoteChanged(id, endpoint, StrangerKey());
  ASSERT_TRUE(m.SetupStatus(id).changed_host_key);
  EXPECT_EQ(m.SetupStatus(id).changed_host_key->fingerprint, StrangerKey().Fingerprint());

  // A worker dialling it: connected, still without a record.
  Access::StartWorker(m, id);
  bed.server.AwaitDials(1);
  EXPECT_TRUE(m.SetupStatus(id).connected);
  EXPECT_EQ(bed.SetupFile(), "(missing)");
  std::shared_future<void> done = Access::Done(m, id);
  bed.server.Release();
  done.wait();
}

TEST(ManagerSetupTest, BeginSetupGuardsInOrder) {
  // The sign-in is saved to disk but its secrets are not, so after the restart the server is known
  // and its sudo password is missing. Two cases use this, one with a worker to start and one
  // without.
  auto sudo_dropped = [](Bed& b) {
    std::string id = b.Save(SudoKeyServer());
    b.Restart();
    return id;
  };
  // A refusal has one line for each field, as field|message; a message for the whole form has
  // nothing before the bar. An error that is no list of fields begins with "not a list: ". Several
  // cases break more than one rule on purpose, and the refusal expected shows which guard comes
  // first.
  struct Case {
    std::string name;
    // Makes the server's case; gives the id to begin.
    std::function<std::string(Bed&)> arrange;
    bool start;
    std::string refusal;  // FieldMessages of the error; empty: success
  } cases[] = {
      {"stopping, whatever else",
       [](Bed& b) {
         // This id is also marked removed and has no sign-in, so later guards would refuse it as
         // well. The answer shows that stopping is looked at before them.
         b.Put("NOSUCH", SetupStatus{.state = "removed"});
         b.m().Close();
         return std::string("NOSUCH");
       },
       true, "not a list: launcher is stopping"},
      {"removed, before the sign-in",
       [](Bed& b) {
         // There is no sign-in either, yet the answer is about the removal: asking for connection
         // details would be pointless for a server that has been removed.
         b.Put("NOSUCH", SetupStatus{.state = "removed"});
         return std::string("NOSUCH");
       },
       true, "|Wintrope was removed from this server."},
      {"being removed",
       [](Bed& b) {
         std::string id = b.Save();
         Access::MarkRemoving(b.m(), id);
         return id;
       },
       true, "|Wintrope was removed from this server."},
      {"no sign-in",
       [](Bed& b) {
         b.Put("NOSUCH", SetupStatus{.state = "failed"});
         return std::string("NOSUCH");
       },
       true, "|Enter your server's connection details again."},
      {"a missing secret and the confirmation in one list, before the identity",
       [](Bed& b) {
         // Three things are wrong: the restart drops the password, the confirmation is missing and
         // the endpoint is not trusted. The first two come back together so that the form can mark
         // both fields at once; the identity waits until the form is in order.
         Request r = PasswordServer(kUntrustedAddress);
         r.dedicated = false;
         std::string id = b.Save(r);
         b.Restart();
         return id;
       },
       true,
       "password|Enter the SSH password for admin@192.0.2.11.\n"
       "dedicated|Confirm that this server is dedicated to Wintrope."},
      {"the saved form's own errors",
       [](Bed& b) {
         std::string id = b.Save();
         SavedConnection edit = b.m().Draft();
         // Saving a draft accepts the bad port; the setup attempt is what refuses it.
         edit.request.port = "0";
         edit.request.dedicated = false;
         EXPECT_FALSE(b.m().SaveDraft(edit));
         return id;
       },
       true, "port|Enter a port between 1 and 65535.\ndedicated|Confirm that this server is dedicated to Wintrope."},
      {"a sudo password dropped by a restart", sudo_dropped, true, "sudoPassword|Enter the sudo password for admin."},
      {"without a worker, the secrets are not asked for", sudo_dropped, false, ""},
      {"no confirmed identity",
       [](Bed& b) { return b.Save(PasswordServer(kUntrustedAddress)); }, true,
       "|Confirm your server's identity before setting it up."},
      {"the record's host key stands for the identity",
       [](Bed& b) {
         std::string id = b.Save(PasswordServer(kUntrustedAddress));
         b.Put(id, SetupStatus{.state = "idle", .host_key = TrustedKey().KeyLine()});
         return id;
       },
       true, ""},
      {"a newer launcher, before the release source",
       [](Bed& b) {
         // Both the newer mark and the missing release source stand in the way, and the mark has
         // to win.
         b.Restart([](Options& o) { o.resolve_release = nullptr; });
         std::string id = b.Save();
         EXPECT_FALSE(b.m().NoteLauncher(id, "1.5.0"));
         return id;
       },
       true, "|" + std::string(kNewerMessage)},
      {"no release source",
       [](Bed& b) {
         b.Restart([](Options& o) { o.resolve_release = nullptr; });
         return b.Save();
       },
       true, "not a list: published Wintrope releases are not configured"},
      {"ready", [](Bed& b) { return b.Save(); }, true, ""},
      {"ready, no worker", [](Bed& b) { return b.Save(); }, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bed bed;
    // Gives the manager an addition in progress. A refused attempt must leave it as it is, and one
    // that begins must clear it, which the checks on Adding tell apart.
    ASSERT_FALSE(bed.m().StartAdding("own"));
    const std::string id = c.arrange(bed);
    // Taken after the arranging, which may write records itself, so that a difference can only
    // come from the attempt.
    const std::string file = bed.SetupFile();
    base::Error err = Access::BeginSetup(bed.m(), id, "", c.start);
    if (!c.refusal.empty()) {
      EXPECT_EQ(test::FieldMessages(err), c.refusal);
      EXPECT_EQ(bed.SetupFile(), file);
      EXPECT_EQ(bed.m().Adding(), "own");
      EXPECT_EQ(Access::WorkersRunning(bed.m()), 0);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(bed.Stored(id).state, "running");
    EXPECT_EQ(bed.m().Adding(), "");
    // The dial is never let go in this test, so the worker is still registered when it is counted,
    // however the threads are scheduled.
    EXPECT_EQ(Access::WorkersRunning(bed.m()), c.start ? 1 : 0);
    // Without a worker the file says "running" while the interface reads "disconnected", by the
    // rule for setups that nothing follows.
    EXPECT_EQ(bed.m().SetupStatus(id).state, c.start ? "running" : "disconnected");
  }
}

TEST(ManagerSetupTest, ANewAttemptKeepsWhatTheWorkerReplacesLater) {
  Bed bed;
  const std::string id = bed.Save();
  // Nearly every field has a value unlike its default, so a new attempt that cleared one of them
  // would show in the comparison of whole records below.
  const SetupStatus before{.state = "failed",
                           .attempt = "OLDATTEMPT",
                           .phase = "download",
                           .message = "Setup stopped before Wintrope was ready.",
                           .details = "server installation stopped; see the setup log",
                           .log = "pull failed",
                           .checks = {{"Memory", "info", "3.8 GiB installed"}},
                           .release = {"1.3.0", "amd64", "r@sha256:bb"},
                           .installed = true,
                           .action = "repair",
                           .running = {"1.2.0", "amd64", "r@sha256:aa"},
                           .channel = "beta",
                           .host_key = TrustedKey().KeyLine()};
  bed.Put(id, before);
  ASSERT_FALSE(Access::BeginSetup(bed.m(), id, "update", false));
  // Only the fields assigned here, and the attempt, may differ. The old log, checks and releases
  // stay for the worker to replace, so an attempt that fails early loses nothing.
  SetupStatus want = before;
  want.action = "update";
  want.state = "running";
  want.phase = "connect";
  want.message = "Connecting to your server…";
  want.details = "";
  SetupStatus stored = bed.Stored(id);
  EXPECT_TRUE(IsAttempt(stored.attempt)) << stored.attempt;
  // The identifier cannot be known beforehand, so its form is checked and the value then copied
  // over to let the rest be compared as a whole.
  want.attempt = stored.attempt;
  EXPECT_EQ(stored, want);

  // The record says "running" but no worker is registered, so this is a new attempt and not a
  // repeated start. The empty action replaces "update" instead of keeping it.
  ASSERT_FALSE(Access::BeginSetup(bed.m(), id, "", false));
  EXPECT_TRUE(IsAttempt(bed.Stored(id).attempt));
  EXPECT_NE(bed.Stored(id).attempt, want.attempt);
  EXPECT_EQ(bed.Stored(id).action, "");
}

TEST(ManagerSetupTest, RepairAndSwitchChannel) {
  const std::vector<Channel> channels = {{"latest", "Latest", ""}, {"beta", "Beta", ""}};
  Bed bed([&](Options& o) { o.release_channels = [&] { return channels; }; });
  Manager& m = bed.m();
  const std::string id = bed.Save();
  const Release pinned{"1.3.0", "amd64", "r@sha256:bb"};

  // Repair depends on the record's installed flag. The refusal comes before anything is written,
  // so the server still has no record.
  EXPECT_EQ(test::FormMessage(m.Repair(id)), "Set up Wintrope on your server before repairing it.");
  EXPECT_EQ(bed.SetupFile(), "(missing)");
  bed.Put(id, SetupStatus{.state = "ready", .release = pinned, .installed = true});
  ASSERT_FALSE(m.Repair(id));
  EXPECT_EQ(bed.Stored(id).action, "repair");
  // A repair installs the same release again, so the pinned one has to survive the start of the
  // attempt.
  EXPECT_EQ(bed.Stored(id).release, pinned);
  EXPECT_TRUE(m.SetupStatus(id).connected);
  // While its worker runs, the channel stays.
  EXPECT_EQ(test::FormMessage(m.SwitchChannel(id, "beta")),
            "Wait for setup to finish before switching release channel.");
  EXPECT_EQ(bed.Stored(id).channel, "");
  std::shared_future<void> done = Access::Done(m, id);
  // The worker must have ended before the next switches, which would otherwise be refused for the
  // running setup and not for the channel.
  bed.server.Release();
  done.wait();

  EXPECT_EQ(test::FormMessage(m.SwitchChannel(id, "nightly")), "This Launcher doesn't offer that release channel.");
  {
    // Without the option, "latest" alone is offered.
    Bed plain;
    const std::string other = plain.Save();
    EXPECT_EQ(test::FormMessage(plain.m().SwitchChannel(other, "beta")),
              "This Launcher doesn't offer that release channel.");
    ASSERT_FALSE(plain.m().SwitchChannel(other, "latest"));
    EXPECT_EQ(plain.Stored(other).action, "switch");
  }
  // "Beta" is the channel's title and not its name. Names are compared exactly, capitals included.
  EXPECT_EQ(test::FormMessage(m.SwitchChannel(id, "Beta")), "This Launcher doesn't offer that release channel.");
  // The channel it follows already: the pinned release stays.
  bed.Put(id, SetupStatus{.state = "ready", .release = pinned, .installed = true});
  ASSERT_FALSE(Access::BeginSetup(m, id, "", false));  // no worker: the switch is not refused for one
  // An empty channel in the record means "latest", so this is no change of channel. The setup
  // begins, the release stays pinned and the channel is still stored as empty.
  ASSERT_FALSE(m.SwitchChannel(id, "latest"));
  EXPECT_EQ(bed.Stored(id).action, "switch");
  EXPECT_EQ(bed.Stored(id).release, pinned);
  EXPECT_EQ(bed.Stored(id).channel, "");
  done = Access::Done(m, id);
  bed.server.Release();
  done.wait();

  // Another channel drops the release, which its setup resolves anew; a
  // setup that is then refused keeps the channel.
  ASSERT_FALSE(m.NoteLauncher(id, "1.5.0"));
  // This refusal comes before the channel is written. The missing confirmation below is found only
  // when the setup begins, after the write, so there "beta" stays and the release is already
  // empty.
  EXPECT_EQ(test::FormMessage(m.SwitchChannel(id, "beta")), kNewerMessage);
  EXPECT_EQ(bed.Stored(id).channel, "");
  ASSERT_FALSE(m.NoteLauncher(id, "1.4.0"));
  SavedConnection edit = m.Draft();
  edit.request.dedicated = false;
  ASSERT_FALSE(m.SaveDraft(edit));
  EXPECT_EQ(test::FieldMessages(m.SwitchChannel(id, "beta")),
            "dedicated|Confirm that this server is dedicated to Wintrope.");
  EXPECT_EQ(bed.Stored(id).channel, "beta");
  EXPECT_EQ(bed.Stored(id).release, Release{});
  edit.request.dedicated = true;
  ASSERT_FALSE(m.SaveDraft(edit));
  // The record is on "beta" from the refused try, so this call follows the path of an unchanged
  // channel and just begins the setup.
  ASSERT_FALSE(m.SwitchChannel(id, "beta"));
  EXPECT_EQ(bed.Stored(id).action, "switch");
  EXPECT_EQ(bed.Stored(id).state, "running");
}

TEST(ManagerSetupTest, OneWorkerPerServerFromStartToEnd) {
  Bed bed;
  Manager& m = bed.m();
  const std::string id = bed.Save();
  ASSERT_FALSE(m.StartSetup(id));
  // Once the dial is held, the worker stays where it is and the record stops changing, so the file
  // read below is a steady basis for comparison.
  bed.server.AwaitDials(1);
  const std::string attempt = bed.Stored(id).attempt;
  const std::string file = bed.SetupFile();
  SetupStatus shown = m.SetupStatus(id);
  EXPECT_TRUE(shown.connected);
  EXPECT_EQ(shown.state, "running");
  EXPECT_EQ(shown.message, "Connecting to your server…");

  // A second start changes nothing and starts nothing; the connection
  // details stay as the worker uses them.
  ASSERT_FALSE(m.StartSetup(id));
  // Another action makes no difference: with a worker registered the call succeeds without
  // touching the record, so "repair" is not stored.
  ASSERT_FALSE(Access::BeginSetup(m, id, "repair", true));
  EXPECT_EQ(bed.SetupFile(), file);
  EXPECT_EQ(Access::WorkersRunning(m), 1);
  SavedConnection edit = m.Draft();
  // Another text of the same endpoint: a change of the details all the same,
  // though not of the server (an edit to another endpoint would take its
  // trust line).
  edit.request.port = " 022";
  EXPECT_EQ(test::FormMessage(m.SaveDraft(edit)),
            "Wait for server setup to finish before changing connection details.");
  // Saving the details exactly as they are is no change and is accepted even while the worker
  // runs.
  ASSERT_FALSE(m.SaveDraft(m.Draft()));

  // The worker ends on its own: it is unregistered, and the next start is a
  // new attempt with a worker of its own.
  std::shared_future<void> done = Access::Done(m, id);
  bed.server.Release();
  done.wait();
  EXPECT_FALSE(m.SetupStatus(id).connected);
  // The very edit that was refused above goes through now, which shows that the running worker was
  // the reason and not the odd port text.
  ASSERT_FALSE(m.SaveDraft(edit));
  edit.request.port = "22";
  ASSERT_FALSE(m.SaveDraft(edit));
  ASSERT_FALSE(m.StartSetup(id));
  EXPECT_NE(bed.Stored(id).attempt, attempt);
  bed.server.AwaitDials(2);
  EXPECT_TRUE(m.SetupStatus(id).connected);
}

TEST(ManagerSetupTest, AWorkerUnregistersOnlyItself) {
  Bed bed;
  const std::string id = bed.Save();
  bed.Put(id, SetupStatus{.state = "running"});
  Access::StartWorker(bed.m(), id);
  bed.server.AwaitDials(1);
  // Two workers now run for one id and the registry points at the second. When the first ends it
  // has to see that the entry is no longer its own; erasing by id alone would make the second look
  // disconnected.
  Access::StartWorker(bed.m(), id);  // takes the id's place
  bed.server.AwaitDials(2);
  std::shared_future<void> second = Access::Done(bed.m(), id);

  bed.server.Release();  // the first
  // The count falls from 2 to 1 when the first worker has finished. Without this wait the checks
  // below could run before it had touched the registry, and would prove nothing.
  Access::AwaitWorkersRunning(bed.m(), 1);
  EXPECT_TRUE(bed.m().SetupStatus(id).connected);
  // A wait of zero only asks: a timeout means that the second worker is still running.
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  bed.server.Release();
  second.wait();
  EXPECT_FALSE(bed.m().SetupStatus(id).connected);
}

TEST(ManagerSetupTest, CloseWaitsForEveryWorker) {
  Bed bed;
  Manager& m = bed.m();
  const std::string first = bed.Save();
  // The other trusted address, so that the second setup passes the identity guard as well.
  const std::string second = bed.Save(PasswordServer(kOtherAddress));
  // Set before the workers start, so that neither dial can slip through when Close cancels it.
  bed.server.HoldEnded();
  ASSERT_FALSE(m.StartSetup(first));
  ASSERT_FALSE(m.StartSetup(second));
  bed.server.AwaitDials(2);
  std::shared_future<void> done[] = {Access::Done(m, first), Access::Done(m, second)};

  // The workers cannot end before the test lets their cancelled dials
  // return: a Close that did not wait for them would find them running.
  bool ended_at_return = false;
  // Close blocks until the workers are done, and they are held until Finish, so it needs a thread
  // of its own. The plain bool is enough, as it is read only after the join.
  std::thread closer([&] {
    m.Close();
    ended_at_return = true;
    for (const std::shared_future<void>& d : done) {
      ended_at_return = ended_at_return && d.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
  });
  // Both dials have seen their context end, so Close has cancelled the two workers. They cannot
  // finish yet, and Finish then lets them.
  bed.server.AwaitEnded(2);
  bed.server.Finish();
  closer.join();
  EXPECT_TRUE(ended_at_return);
  EXPECT_EQ(Access::WorkersRunning(m), 0);
  EXPECT_EQ(test::FieldMessages(m.StartSetup(first)), "not a list: launcher is stopping");
  // The records keep their attempt for the next start.
  EXPECT_EQ(m.SetupStatus(first).state, "disconnected");
}

TEST(ManagerSetupTest, WaitContextEndsWithItsContext) {
  EXPECT_FALSE(WaitContext(base::Context::Background(), std::chrono::milliseconds(1)));
  // A wait of no length is a wait that ran its course, not an error.
  EXPECT_FALSE(WaitContext(base::Context::Background(), std::chrono::milliseconds(0)));
  base::ScopedContext cancelled = base::WithCancel(base::Context::Background());
  cancelled.Cancel();
  // The hour is far longer than a test may take: if the context did not cut the wait short, the
  // test would hang instead of passing by chance.
  EXPECT_EQ(WaitContext(cancelled.ctx(), std::chrono::hours(1)), base::Canceled());
  base::ScopedContext limited = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(1));
  EXPECT_EQ(WaitContext(limited.ctx(), std::chrono::hours(1)), base::DeadlineExceeded());
  base::ScopedContext later = base::WithCancel(base::Context::Background());
  // The cancel may land before the wait begins or in the middle of it; both have to give the same
  // result, so the test needs no timing.
  std::thread canceller([&] { later.Cancel(); });
  EXPECT_EQ(WaitContext(later.ctx(), std::chrono::hours(1)), base::Canceled());
  canceller.join();
}

TEST(ManagerSetupTest, ServersAreTheSavedOnesWithASetup) {
  Bed bed;
  Manager& m = bed.m();
  EXPECT_EQ(m.Servers(), std::vector<Server>{});
  EXPECT_EQ(base::Json(m.Servers()).dump(), "[]");
  std::vector<std::string> listed;
  // Each of these states puts a server on the list, "removed" and "failed" among them. Idle, an
  // empty state, a record without a sign-in and a sign-in without a record are left out.
  for (std::string state : {"running", "failed", "ready", "removed", "reconnecting"}) {
    std::string id = bed.Save();
    bed.Put(id, SetupStatus{.state = state});
    listed.push_back(id);
  }
  bed.Put(bed.Save(), SetupStatus{.state = "idle"});
  bed.Put(bed.Save(), SetupStatus{.message = "no state yet"});
  bed.Put("NOTSAVED", SetupStatus{.state = "ready"});
  bed.Save();  // no record
  // The identifiers do not follow the order of saving, and the list is expected in the order of
  // the ids.
  std::sort(listed.begin(), listed.end());
  std::vector<Server> want;
  for (const std::string& id : listed) want.push_back(Server{.id = id});
  EXPECT_EQ(m.Servers(), want);
}

TEST(ManagerSetupTest, SupportReport) {
  const Release release{"1.3.0", "amd64", "registry.example/wintrope@sha256:bbbb"};
  // The option reads this variable by reference, so assigning to it further down changes what the
  // next report finds, without a new manager.
  base::Result<logging::TailText> tail = logging::TailText{.text = "old line\nlauncher: ssh-pw-1\n", .cut = true};
  Bed bed([&](Options& o) { o.log = [&] { return tail; }; });
  const std::string id = bed.Save();
  // The SSH password is planted in the details, in the setup log and, above, in the launcher's
  // log. The report has to replace it in all three, and the tab after it comes out as a space.
  bed.Put(id, SetupStatus{.state = "running",
                          .phase = "download",
                          .details = "dial failed: ssh-pw-1 refused",
                          .log = "step 1\nssh-pw-1\tthere\n",
                          .checks = {{"Memory", "info", "3.8 GiB installed"}, {"Docker", "action", "later"}},
                          .release = release});
  // The state is the interface's "disconnected" and not the stored "running", so the report agrees
  // with what the user sees.
  const std::string head =
      "Remote server: 192.0.2.10:22\nSSH user: admin\nSetup: disconnected / download\nRelease: 1.3.0\n"
      "Image: registry.example/wintrope@sha256:bbbb\nData folder: /var/lib/wintrope\n\n"
      "Memory: info — 3.8 GiB installed\nDocker: action — later\n\n"
      "dial failed: [redacted] refused\n\nstep 1\n[redacted] there\n";
  EXPECT_EQ(bed.m().SupportReport(id), head + "\n\n--- Launcher log ---\n[truncated; most recent log follows]\n"
                                              "old line\nlauncher: [redacted]\n");
  tail = logging::TailText{.text = "whole\n", .cut = false};
  EXPECT_EQ(bed.m().SupportReport(id), head + "\n\n--- Launcher log ---\nwhole\n");
  tail = base::Fail("read the launcher log: gone");
  EXPECT_EQ(bed.m().SupportReport(id), head + "\n\n--- Launcher log ---\n\nError: read the launcher log: gone\n");

  // Without a sign-in: an empty request's endpoint and user; without the
  // option, no launcher log.
  bed.Restart();
  // The details are empty, yet the blank lines around them stay, which gives the run of line
  // breaks before the log. The endpoint is a lone colon, joined from an empty address and an empty
  // port.
  bed.Put("NOSUCH", SetupStatus{.state = "failed", .phase = "prepare", .log = "the log",
                                .checks = {{"Memory", "blocked", "too small"}}});
  EXPECT_EQ(bed.m().SupportReport("NOSUCH"),
            "Remote server: :\nSSH user: \nSetup: failed / prepare\nRelease: \nImage: \n"
            "Data folder: /var/lib/wintrope\n\nMemory: blocked — too small\n\n\n\nthe log");
}

}  // namespace
}  // namespace wl::remotedeployment
