// Removal and forgetting against a strict scripted server and a strict stub
// cloud account: every command and every account call is expected by the
// test, and anything else fails it.
#include "launcher/remotedeployment/removal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "common/formerrors/formerrors.h"
#include "launcher/remotedeployment/key_test_tools.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/remotedeployment/root_runner.h"
#include "launcher/remotedeployment/scripted_connection_for_test.h"
#include "launcher/remotedeployment/setup_job.h"
#include "system/process/process.h"
#include "testing/support/temp_dir.h"

namespace wl::remotedeployment {

// Checks how Manager's Remove, RemoveWithoutWiping and Forget treat a saved server's record, its
// connection, its trusted key and its cloud account. The access class reaches into the manager's
// private maps, taking the manager's mutex where it touches them itself. A test seeds a setup
// record, scripts what the server and the account answer, makes the call, and compares the error,
// the stored record, the commands sent and the number of dials. Dialling fails the test until
// dial_ok_ is set, which Script does, so tests that expect no traffic need no setup for it. Two
// plain tests cover the script's text and the parsing of its output.
class ManagerTestAccess {
 public:
  static remotedeployment::SetupStatus Stored(const Manager& m, std::string_view id) { return m.SetupRecord(id); }
  // Puts the record into the manager's memory only and replaces an earlier one for the same id, so
  // a test can go through several states with one server. Nothing is written to disk here: what a
  // reopened manager reads afterwards was saved by the manager's own code.
  static void Seed(Manager& m, std::string_view id, remotedeployment::SetupStatus record) {
    std::lock_guard lock(m.mu_);
    m.setups_.insert_or_assign(std::string(id), std::move(record));
  }
  // A worker entry with no thread behind it, for the guards that look at it.
  static void MarkWorker(Manager& m, std::string_view id, bool on) {
    std::lock_guard lock(m.mu_);
    if (on) {
      m.workers_.insert_or_assign(std::string(id), Manager::SetupWorker{});
    } else {
      m.workers_.erase(std::string(id));
    }
  }
  // Poses as a removal under way without running one. The mark stays until it is cleared with on =
  // false, and until then Remove and Forget answer that the server is busy.
  static void MarkRemoving(Manager& m, std::string_view id, bool on) {
    std::lock_guard lock(m.mu_);
    if (on) {
      m.removing_.insert(std::string(id));
    } else {
      m.removing_.erase(std::string(id));
    }
  }
  static bool Removing(const Manager& m, std::string_view id) {
    std::lock_guard lock(m.mu_);
    return m.removing_.contains(id);
  }
  // The saved address as a created server may have it (empty before the
  // provider reports one), past the form's checks.
  static void SetAddress(Manager& m, std::string_view id, std::string address) {
    // One lock covers both steps: the file on disk is replaced first, then the same entry is
    // applied to the live deployment, so the two agree on the address. The id must already be
    // saved, since at() throws otherwise. A failing ASSERT leaves only this helper, and the
    // calling test goes on.
    std::lock_guard lock(m.mu_);
    AuthFile next = m.saved_.file();
    next.servers.at(std::string(id)).request.address = std::move(address);
    ASSERT_FALSE(m.saved_.Replace(next));
    std::shared_ptr<SshTunnel> stale =
        m.ApplySavedLocked(SavedServers::Saved{.entry = next.servers.at(std::string(id)), .previous = std::nullopt});
    ASSERT_FALSE(stale) << "the tests open no tunnel";
  }
  static base::Error ForgetLocally(Manager& m, std::string_view id) { return m.ForgetLocally(id); }
  static bool HasLive(const Manager& m, std::string_view id) {
    std::lock_guard lock(m.mu_);
    return m.deployments_.contains(id);
  }
};

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Access = ManagerTestAccess;

// The same host in the two forms the manager uses: the bare address is what the user types to
// confirm, and address:port is the key of the trust file and of ExpectedKey.
constexpr std::string_view kAddress = "192.0.2.10";
constexpr std::string_view kEndpoint = "192.0.2.10:22";
// Also placed inside error texts below, where it must come out as "[redacted]".
constexpr std::string_view kPassword = "ssh-pw-1";
// Must match the manager's command letter for letter, because the scripted server fails the test
// on a command it does not expect. "|| true" turns a missing file into empty output with status 0
// instead of an error.
constexpr std::string_view kMark = "cat /var/lib/wintrope-launcher/launcher-version 2>/dev/null || true";
// Script() builds the expected removal command from this release, so a record that is to be wiped
// must pin the same one. The part before "@", registry.example/wintrope/headless, is the
// repository that ends up in the script.
const Release kRelease{"1.2.0", "amd64", "registry.example/wintrope/headless@sha256:" + std::string(64, '2')};

// A cloud account that answers as told and notes each call.
class StubAccount final : public CloudProviderServers {
 public:
  base::Result<std::vector<std::string>> DeleteServer(const base::Context&, std::string_view id) override {
    // Noted before the answer is checked, so a call nobody expected still shows up in the list.
    deleted.emplace_back(id);
    if (!delete_answer) ADD_FAILURE() << "DeleteServer was not expected";
    return delete_answer ? *delete_answer : base::Fail("unexpected");
  }
  base::Error ForgetServer(std::string_view id) override {
    forgotten.emplace_back(id);
    if (!forget_answer) ADD_FAILURE() << "ForgetServer was not expected";
    return forget_answer ? *forget_answer : base::New("unexpected");
  }
  // Two layers: an unset optional means the call is not expected at all, while a set one holds the
  // answer, which may itself be an error. An answer is not used up; it serves further calls until
  // a test changes it.
  std::optional<base::Result<std::vector<std::string>>> delete_answer;
  std::optional<base::Error> forget_answer;
  std::vector<std::string> deleted, forgotten;
};

// The field errors inside a form error. An error of another kind, or none, gives an empty list, so
// a comparison with ElementsAre fails with a readable message instead of crashing.
std::vector<formerrors::FieldError> Entries(const base::Error& err) {
  const auto* list = base::As<formerrors::List>(err);
  return list ? list->errors : std::vector<formerrors::FieldError>{};
}

// The scripted server, where the removal script must come lasting (the
// per-command limit would cut it off) and within the removal's own limit.
class LastingScript final : public Connection {
 public:
  explicit LastingScript(test::ScriptedConnection& c) : c_(c) {}
  base::Error Close() override { return c_.Close(); }
  base::Result<std::string> Run(const base::Context& ctx, std::string_view command, std::string_view in) override {
    // The marker is the script's first line and survives the shell quoting, so searching the
    // command for it recognises the script inside "sh -c '...'".
    EXPECT_EQ(command.find("# wintrope-remove"), std::string_view::npos) << "the removal script ran with the limit";
    return c_.Run(ctx, command, in);
  }
  base::Result<std::string> RunLasting(const base::Context& ctx, std::string_view command,
                                       std::string_view in) override {
    if (command.find("# wintrope-remove") != std::string_view::npos) {
      std::optional<base::Clock::time_point> deadline = ctx.Deadline();
      // The deadline was fixed a moment before this check, so a limit of exactly 300 seconds
      // passes: set at 0 s it ends at 300 s, and at 0.01 s the bound is already 300.01 s. A
      // missing or longer deadline fails.
      EXPECT_TRUE(deadline && *deadline <= base::Clock::now() + std::chrono::seconds(300));
    }
    return c_.RunLasting(ctx, command, in);
  }

 private:
  // Borrowed, not owned. Each dial wraps the fixture's one scripted server anew, so its commands
  // and closes add up over dials and outlast the manager that made them.
  test::ScriptedConnection& c_;
};

MATCHER_P2(Entry, field, message, "") { return arg.field == field && arg.message == message; }

class RemovalTest : public ::testing::Test {
 protected:
  // The host key is trusted before the manager is opened, so a dial passes the key check without a
  // question to the user. The server is registered but has no setup record yet; tests seed the one
  // they need.
  void SetUp() override {
    dir_.Write("config/remote-host-trust.json", base::OrderedJson{{kEndpoint, host_key_.KeyLine()}}.dump());
    m_ = Open();
    id_ = Add(Request{.address = std::string(kAddress), .port = "22", .user = "root", .method = "password",
                      .password = std::string(kPassword), .dedicated = true});
  }

  // Builds a manager on the fixture's directory. Calling it again after m_.reset() acts as a new
  // run of the launcher: saved servers and setup records come back from the files, while passwords
  // do not.
  std::unique_ptr<Manager> Open() {
    Options o{
        .trust_path = dir_.Join("config/remote-host-trust.json"),
        .auth_path = dir_.Join("state/server_auth.json"),
        .dial = [this](const base::Context&, const Request&, const HostKeyCallback& check,
                       const std::optional<PublicKey>&) -> base::Result<std::unique_ptr<Connection>> {
          // Counted before anything can fail, so dials_ holds attempts, not successes. A scripted
          // dial error comes before the host key check; without one, the manager's own check
          // decides whether the connection is handed out.
          ++dials_;
          if (!dial_ok_) ADD_FAILURE() << "no dial was expected";
          if (dial_error_) return base::Fail(*dial_error_);
          if (base::Error refused = check(std::string(kAddress), std::string(kEndpoint), host_key_)) {
            return base::Fail(refused);
          }
          return std::unique_ptr<Connection>(std::make_unique<LastingScript>(server_));
        },
        .logger = [this](std::string_view line) { log_.emplace_back(line); },
        .launcher_version = "1.4.0",
        .key_directory = dir_.Join("ssh"),
    };
    base::Result<std::unique_ptr<Manager>> m = Manager::New(std::move(o));
    EXPECT_TRUE(m) << m.error().Text();
    return m ? std::move(*m) : nullptr;
  }

  // The empty first argument asks for a new server, so two calls with the same address still give
  // two ids. The server added last becomes the selected one, which the forget test relies on.
  std::string Add(const Request& r) {
    base::Result<std::string> id = m_->Register("", r);
    EXPECT_TRUE(id) << id.error().Text();
    return id ? *id : "";
  }

  // A server that was set up and later updated. Nearly every field holds something, so that
  // comparing whole records shows both what a removal clears and what it must keep. managed_by is
  // 1.3.0, older than the 1.4.0 of the manager under test, so the check for a newer launcher lets
  // it through.
  remotedeployment::SetupStatus Installed() const {
    remotedeployment::SetupStatus s;
    s.state = "ready";
    s.attempt = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    s.phase = "ready";
    s.message = "Wintrope is ready.";
    s.details = "d";
    s.log = "setup log";
    s.checks = {Check{.name = "Docker", .status = "pass", .message = "ok"}};
    s.release = kRelease;
    s.installed = true;
    s.action = "repair";
    s.running = kRelease;
    s.running_channel = "latest";
    s.previous = Release{"1.1.0", "amd64", "registry.example/wintrope/headless@sha256:" + std::string(64, '1')};
    s.previous_channel = "latest";
    s.managed_by = "1.3.0";
    s.channel = "latest";
    // The key last accepted for the server: the one its endpoint trusts.
    s.host_key = host_key_.KeyLine();
    return s;
  }

  // The server as root, its mark, and the removal script's answer.
  void Script(std::string_view id, base::Result<std::string> removal, std::string mark = "1.3.0\n") {
    // This is what permits dialling. "id -u" answers 0, so the manager takes itself for root and
    // the commands come as plain "sh -c" without sudo. The answers can be used again:
    // CreatedServers removes twice after a single call of this.
    dial_ok_ = true;
    server_.On("id -u", std::string("0\n"));
    server_.On("sh -c " + ShellQuote(kMark), std::move(mark));
    server_.On("sh -c " + ShellQuote(RemovalScript(id, kRelease)), std::move(removal));
  }

  // Counts over the whole test, since the scripted server keeps its list of commands. A test that
  // loops over cases has to take the difference.
  int ScriptRuns() const {
    int runs = 0;
    for (const test::ScriptedConnection::Ran& r : server_.ran()) {
      if (r.command.find("# wintrope-remove") != std::string::npos) ++runs;
    }
    return runs;
  }

  wl::test::TempDir dir_;
  PublicKey host_key_ = MakeHostKey();
  test::ScriptedConnection server_;
  bool dial_ok_ = false;
  std::optional<base::Error> dial_error_;
  int dials_ = 0;
  std::vector<std::string> log_;
  // Declared after the server, the host key and the log, because its callbacks use them through
  // the fixture. Members are destroyed in reverse order, so the manager goes before the things it
  // calls into.
  std::unique_ptr<Manager> m_;
  std::string id_;
  base::Context ctx_ = base::Context::Background();
};

TEST(RemovalScript, HeaderHoldsTheQuotedOwnerAndRepository) {
  // Two traps in one reference: an apostrophe, which would end the shell's quoting, and a second
  // "@". Cutting at the first "@" leaves registry.example/it's/headless; cutting at the last would
  // keep the digest.
  Release awkward{"1.0.0", "amd64", "registry.example/it's/headless@sha256:" + std::string(64, 'a') + "@x"};
  const std::string script = RemovalScript("server-1", awkward);
  // An apostrophe inside single quotes is written by closing the quotes, adding a double-quoted
  // apostrophe and opening them again, hence it'"'"'s. The marker line must stay first, because
  // the fixture finds the script by it.
  EXPECT_TRUE(script.starts_with("# wintrope-remove\nowner='" + OwnerLabel("server-1") +
                                 "'\nrepository='registry.example/it'\"'\"'s/headless'\n"))
      << script.substr(0, 200);
  EXPECT_THAT(RemovalScript("server-1", Release{}), HasSubstr("\nrepository=''\n"));

  // The values as the shell reads them, and shellcheck and dash on the
  // whole script.
  wl::test::TempDir dir;
  const std::string file = dir.Write("remove.sh", script);
  // Only the assignments ahead of "exec </dev/null" are executed here, followed by a printf that
  // shows what the shell made of them. The part that removes things must stay behind that line,
  // since this test runs on the developer's own machine.
  const std::string header = script.substr(0, script.find("exec </dev/null"));
  base::Result<system::ProcessResult> values = system::RunProcess(
      base::Context::Background(),
      {.program = "/usr/bin/dash", .args = {"-c", header + "printf '%s|%s' \"$owner\" \"$repository\""}});
  ASSERT_TRUE(values) << values.error().Text();
  EXPECT_EQ(values->stdout_bytes, OwnerLabel("server-1") + "|registry.example/it's/headless");
  // SC2016: the values may hold "$" on purpose, in single quotes.
  base::Result<system::ProcessResult> check = system::RunProcess(
      base::Context::Background(), {.program = "shellcheck", .args = {"-s", "sh", "-e", "SC2016", file}});
  ASSERT_TRUE(check) << check.error().Text();
  EXPECT_EQ(check->exit_code, 0) << check->stdout_bytes;
  // With -n dash parses the whole file without executing it, which shows that the script's syntax
  // is plain enough for a small POSIX shell.
  base::Result<system::ProcessResult> parse =
      system::RunProcess(base::Context::Background(), {.program = "/usr/bin/dash", .args = {"-n", file}});
  ASSERT_TRUE(parse) << parse.error().Text();
  EXPECT_EQ(parse->exit_code, 0) << parse->stderr_bytes;
}

TEST(RemovalScript, OutputKeepsRemovalsAndIgnoresOtherLines) {
  // A line counts when the text before its first tab is exactly "removed". Case and extra letters
  // matter, so "Removed" and "removedx" are dropped. What follows the first tab is kept as it is,
  // including a later tab and a carriage return, and a last line without a line break still
  // counts.
  RemovalOutput out = ParseRemovalOutput(
      "removed\tSetup jobs (2)\n"
      "garbage without a tab\n"
      "\n"
      "\tno kind\n"
      "removedx\tnot ours\n"
      "Removed\tother case\n"
      "removed\tWintrope container (wintrope-launcher-remote)\twith a tab\r\n"
      "removed\tlast, no line break");
  EXPECT_FALSE(out.refused);
  EXPECT_THAT(out.removed, ElementsAre("Setup jobs (2)", "Wintrope container (wintrope-launcher-remote)\twith a tab\r",
                                       "last, no line break"));
  // The refusal is recognised even when other output comes before it. Only the flag is checked;
  // Remove must then report the refusal whatever else was printed.
  RemovalOutput refused = ParseRemovalOutput("noise\nrefused\towner\nremoved\tlater\n");
  EXPECT_TRUE(refused.refused);
}

TEST_F(RemovalTest, ConfirmationIsTheSavedAddressOrRemove) {
  const std::string named = Add(Request{.address = "Box.Example.net", .port = "2222", .user = "root",
                                        .method = "password", .password = "p", .dedicated = true});
  const std::string created = Add(Request{.address = "192.0.2.30", .port = "22", .user = "root",
                                          .method = "password", .password = "p", .dedicated = true});
  // Register gets a real address first, and it is emptied afterwards, because the form would not
  // accept an empty one.
  Access::SetAddress(*m_, created, "");
  // Removed already: an accepted confirmation succeeds at once, with no
  // traffic, so the table tests the confirmation alone.
  remotedeployment::SetupStatus removed;
  removed.state = "removed";
  for (const std::string& id : {id_, named, created}) Access::Seed(*m_, id, removed);
  struct Case {
    std::string id, typed, expected;  // expected: empty when accepted
  } cases[] = {
      {id_, "192.0.2.10", ""},
      {id_, "  192.0.2.10\t\n", ""},
      {id_, "192.0.2.1", "192.0.2.10"},
      {id_, "192.0.2.10 x", "192.0.2.10"},
      {id_, "", "192.0.2.10"},
      {id_, "remove", "192.0.2.10"},
      {named, "Box.Example.net", ""},
      {named, "box.example.net", "Box.Example.net"},
      {created, " remove ", ""},
      {created, "Remove", "remove"},
      {created, "", "remove"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    base::Error err = m_->Remove(ctx_, c.id, c.typed);
    if (c.expected.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_THAT(Entries(err), ElementsAre(Entry("address", "Type " + c.expected + " to confirm.")));
    }
  }
  EXPECT_EQ(dials_, 0);
}

TEST_F(RemovalTest, WrongConfirmationListsTheMissingSecretsWhenItWouldWipe) {
  const std::string sudo = Add(Request{.address = "192.0.2.20", .port = "22", .user = "deploy", .method = "password",
                                       .password = "p", .sudo_password = "s", .dedicated = true});
  // A new run holds no secret.
  m_.reset();
  m_ = Open();
  // The wrong address and both missing secrets come back together, so the user can correct them in
  // one go. The record is empty here, yet Remove wants to sign in and therefore asks for the
  // secrets.
  base::Error err = m_->Remove(ctx_, sudo, "192.0.2.2");
  EXPECT_THAT(Entries(err), ElementsAre(Entry("address", "Type 192.0.2.20 to confirm."),
                                        Entry("password", "Enter the SSH password for deploy@192.0.2.20."),
                                        Entry("sudoPassword", "Enter the sudo password for deploy.")));
  // Right, but the secrets are still missing.
  EXPECT_THAT(Entries(m_->Remove(ctx_, sudo, "192.0.2.20")),
              ElementsAre(Entry("password", "Enter the SSH password for deploy@192.0.2.20."),
                          Entry("sudoPassword", "Enter the sudo password for deploy.")));
  // Without wiping nothing signs in: the confirmation alone.
  remotedeployment::SetupStatus created;
  created.state = "creating";
  created.cloud_provider = "hetzner";
  Access::Seed(*m_, sudo, created);
  // Neither answer is set, so a wrong confirmation that still reached the account would fail the
  // test. The provider has to be registered here because the manager was opened anew above.
  auto account = std::make_shared<StubAccount>();
  m_->UseCloudProvider("hetzner", account);
  EXPECT_THAT(Entries(m_->RemoveWithoutWiping(ctx_, sudo, "x")),
              ElementsAre(Entry("address", "Type 192.0.2.20 to confirm.")));
  EXPECT_EQ(dials_, 0);
}

TEST_F(RemovalTest, WipesRecordsWhatTheScriptRemovedAndIsThenANoOp) {
  Access::Seed(*m_, id_, Installed());
  Script(id_,
         std::string("removed\tSetup jobs (1)\n"
                     "some noise from a tool\n"
                     "removed\tWintrope container (wintrope-launcher-remote)\n"
                     "removed\tConversations, settings and files (/var/lib/wintrope, 12K)\n"),
         "1.4.0\n");
  ASSERT_FALSE(m_->Remove(ctx_, id_, std::string(kAddress)));
  EXPECT_FALSE(Access::Removing(*m_, id_));
  EXPECT_EQ(server_.closed(), 1) << "the connection dialled for the removal is closed";

  // Starts from the full record, so the fields not touched below must survive the removal
  // unchanged: attempt, release, channel and host_key among them. Only what describes a running
  // installation is cleared.
  remotedeployment::SetupStatus want = Installed();
  want.state = "removed";
  want.phase = "";
  want.message = "Wintrope was removed from your server.";
  want.details = "";
  want.log = "";
  want.checks = {};
  want.installed = false;
  want.action = "";
  want.running = {};
  want.running_channel = "";
  want.previous = {};
  want.previous_channel = "";
  want.managed_by = "1.4.0";  // the mark read before the script ran
  // In the script's order, with the tool's noise line left out.
  want.removed = {"Setup jobs (1)", "Wintrope container (wintrope-launcher-remote)",
                  "Conversations, settings and files (/var/lib/wintrope, 12K)"};
  EXPECT_EQ(Access::Stored(*m_, id_), want);
  EXPECT_THAT(log_, testing::Contains(fmt::format(
                        "launcher: remote deployment=\"{}\" removed after wiping: Setup jobs (1); Wintrope container "
                        "(wintrope-launcher-remote); Conversations, settings and files (/var/lib/wintrope, 12K)",
                        id_)));
  // Stored: a new run reads the same record.
  m_.reset();
  m_ = Open();
  EXPECT_EQ(Access::Stored(*m_, id_), want);
  // Again: success at once, nothing sent.
  const size_t sent = server_.ran().size();
  EXPECT_FALSE(m_->Remove(ctx_, id_, std::string(kAddress)));
  EXPECT_EQ(server_.ran().size(), sent);
  EXPECT_EQ(m_->StartSetup(id_).Text(), "Wintrope was removed from this server.");
}

// A failed script is reported with the last non-empty line of its error output: "docker: a
// warning" is passed over for "Docker Engine does not answer." Without such output the error's own
// text is used, here "ssh-pw-1: remote command exited with status 1", and the password in it is
// redacted in either case.
TEST_F(RemovalTest, FailedOrRefusedWipeLeavesTheRecord) {
  struct Case {
    std::string name;
    base::Result<std::string> script;
    std::string mark;
    std::string error;
    // Whether the script was sent at all. A mark of 2.0.0 is newer than this launcher's 1.4.0 and
    // ends the removal after the mark is read, before anything can be deleted.
    bool ran;
  } cases[] = {
      {"refused", std::string("refused\towner\n"), "1.3.0\n",
       "Another Launcher set up Wintrope on this server, so this one can't remove it. Remove it from that Launcher, "
       "or forget the server here.",
       true},
      {"stopped", base::Fail(base::Wrap(test::Exit(1), std::string(kPassword))), "1.3.0\n",
       "Removing Wintrope stopped: [redacted]: remote command exited with status 1", true},
      {"stopped with the script's reason",
       base::Fail(base::Error(std::make_shared<CommandExit>(1, "docker: a warning\nDocker Engine does not answer.\n\n"))),
       "1.3.0\n", "Removing Wintrope stopped: Docker Engine does not answer.", true},
      {"a reason with a secret in it",
       base::Fail(base::Error(std::make_shared<CommandExit>(1, "sudo: no " + std::string(kPassword) + "\r\n"))),
       "1.3.0\n", "Removing Wintrope stopped: sudo: no [redacted]", true},
      {"newer", std::string(), "2.0.0\n",
       "Launcher 2.0.0 last set up this server, which is newer than this Launcher (1.4.0). Update Launcher to change "
       "Wintrope on it.",
       false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A created server: its account must not be asked after a failed wipe.
    remotedeployment::SetupStatus record = Installed();
    record.cloud_provider = "hetzner";
    Access::Seed(*m_, id_, record);
    auto account = std::make_shared<StubAccount>();
    m_->UseCloudProvider("hetzner", account);
    server_.Drop("sh -c " + ShellQuote(RemovalScript(id_, kRelease)));
    Script(id_, c.script, c.mark);
    const int runs = ScriptRuns();
    base::Error err = m_->Remove(ctx_, id_, std::string(kAddress));
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(ScriptRuns() - runs, c.ran ? 1 : 0);
    remotedeployment::SetupStatus want = record;
    // The mark read from the server is stored even though the removal failed, so in the "newer"
    // case managed_by moves from 1.3.0 to 2.0.0. Everything else must be as before, above all
    // state and installed, so that the removal can be tried again.
    want.managed_by = base::TrimSpace(c.mark);
    EXPECT_EQ(Access::Stored(*m_, id_), want);
    // Deleting the machine comes after a successful wipe. If the order were turned round, a
    // refusal by the server could come too late to save it.
    EXPECT_THAT(account->deleted, IsEmpty());
    EXPECT_FALSE(Access::Removing(*m_, id_));
  }
}

TEST_F(RemovalTest, FailedDialsInTheFormsWordsOrRedacted) {
  Access::Seed(*m_, id_, Installed());
  dial_ok_ = true;
  struct Case {
    std::string dial_error, error;
  } cases[] = {
      {"ssh: unable to authenticate, attempted methods [none password]",
       "password: 192.0.2.10 didn’t accept the password for root. Enter it again."},
      {"dial tcp 192.0.2.10:22: refused, password ssh-pw-1", "dial tcp 192.0.2.10:22: refused, password [redacted]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dial_error);
    // A failed login is reworded as an error of the form's password field, so the user is asked
    // for it again; another dial error keeps its text with the password redacted. No command ran
    // in either case, so even managed_by stays as it was.
    dial_error_ = base::New(c.dial_error);
    EXPECT_EQ(m_->Remove(ctx_, id_, std::string(kAddress)).Text(), c.error);
    EXPECT_EQ(Access::Stored(*m_, id_), Installed());
    EXPECT_FALSE(Access::Removing(*m_, id_));
  }
  // The removal's limit reached is told in the removal's words, the cause
  // kept beneath them.
  dial_error_ = base::DeadlineExceeded();
  base::Error timed_out = m_->Remove(ctx_, id_, std::string(kAddress));
  EXPECT_EQ(timed_out.Text(), "Removing Wintrope stopped: the server did not answer in time");
  EXPECT_TRUE(base::Is(timed_out, base::DeadlineExceeded()));
  EXPECT_THAT(server_.ran(), IsEmpty());
}

TEST_F(RemovalTest, CreatedServers) {
  auto account = std::make_shared<StubAccount>();
  m_->UseCloudProvider("hetzner", account);

  // Never installed and nothing pinned: deleted at the provider alone, even
  // when wiping was asked for.
  remotedeployment::SetupStatus creating;
  // Neither release nor installed is set, so there is nothing to wipe and no reason to sign in.
  // dial_ok_ is still false, which makes a dial fail the test by itself.
  creating.state = "failed";
  creating.phase = "create";
  creating.cloud_provider = "hetzner";
  Access::Seed(*m_, id_, creating);
  account->delete_answer = std::vector<std::string>{"Hetzner Cloud server (wintrope-1)"};
  ASSERT_FALSE(m_->Remove(ctx_, id_, std::string(kAddress)));
  EXPECT_EQ(dials_, 0);
  EXPECT_THAT(account->deleted, ElementsAre(id_));
  EXPECT_EQ(Access::Stored(*m_, id_).state, "removed");
  EXPECT_THAT(Access::Stored(*m_, id_).removed, ElementsAre("Hetzner Cloud server (wintrope-1)"));
  EXPECT_THAT(log_, testing::Contains(fmt::format(
                        "launcher: remote deployment=\"{}\" removed without wiping: Hetzner Cloud server (wintrope-1)",
                        id_)));

  // Installed, without wiping: the account alone, the server untouched.
  account->deleted.clear();
  remotedeployment::SetupStatus installed = Installed();
  installed.cloud_provider = "hetzner";
  Access::Seed(*m_, id_, installed);
  ASSERT_FALSE(m_->RemoveWithoutWiping(ctx_, id_, std::string(kAddress)));
  EXPECT_EQ(dials_, 0);
  EXPECT_THAT(account->deleted, ElementsAre(id_));

  // Wiped, then the provider fails: its error, the record not removed.
  account->deleted.clear();
  Access::Seed(*m_, id_, installed);
  Script(id_, std::string("removed\tWintrope container (wintrope-launcher-remote)\n"));
  // The script succeeds and only then the account fails. The record stays "ready" with an empty
  // removed list, although the container is already reported gone, because the removal as a whole
  // did not end. That keeps a second try possible.
  account->delete_answer = base::Fail("Hetzner Cloud refused the deletion: 503");
  EXPECT_EQ(m_->Remove(ctx_, id_, std::string(kAddress)).Text(), "Hetzner Cloud refused the deletion: 503");
  EXPECT_EQ(ScriptRuns(), 1);
  EXPECT_THAT(account->deleted, ElementsAre(id_));
  EXPECT_EQ(Access::Stored(*m_, id_).state, "ready");
  EXPECT_THAT(Access::Stored(*m_, id_).removed, IsEmpty());

  // Wiped and deleted: the script's report, then the account's.
  account->deleted.clear();
  account->delete_answer = std::vector<std::string>{"Hetzner Cloud server (wintrope-1)"};
  // The second try runs the script again instead of skipping to the account, and the record lists
  // only what this run reported.
  ASSERT_FALSE(m_->Remove(ctx_, id_, std::string(kAddress)));
  EXPECT_THAT(Access::Stored(*m_, id_).removed,
              ElementsAre("Wintrope container (wintrope-launcher-remote)", "Hetzner Cloud server (wintrope-1)"));
}

TEST_F(RemovalTest, Refusals) {
  // Own server, without wiping.
  Access::Seed(*m_, id_, Installed());
  EXPECT_EQ(m_->RemoveWithoutWiping(ctx_, id_, std::string(kAddress)).Text(),
            "Only a server Launcher created can be deleted without wiping it.");
  // A provider nobody registered.
  remotedeployment::SetupStatus other = Installed();
  other.cloud_provider = "digitalocean";
  Access::Seed(*m_, id_, other);
  // No dial happens, as the count at the end shows: a provider that cannot delete the machine is
  // noticed before the server is wiped, not halfway through.
  EXPECT_EQ(m_->Remove(ctx_, id_, std::string(kAddress)).Text(), "deleting digitalocean servers is not configured");
  // A newer launcher's server.
  remotedeployment::SetupStatus newer = Installed();
  // Here the stored record alone is enough to refuse, without connecting.
  // FailedOrRefusedWipeLeavesTheRecord covers the other way, where the newer version is first seen
  // in the mark on the server.
  newer.managed_by = "3.0.0";
  Access::Seed(*m_, id_, newer);
  EXPECT_THAT(m_->Remove(ctx_, id_, std::string(kAddress)).Text(), HasSubstr("Launcher 3.0.0 last set up"));
  // A worker, or a removal under way.
  Access::Seed(*m_, id_, Installed());
  const std::string busy = "Wait for setup on your server to finish, or disconnect, before removing Wintrope.";
  Access::MarkWorker(*m_, id_, true);
  EXPECT_EQ(m_->Remove(ctx_, id_, std::string(kAddress)).Text(), busy);
  Access::MarkWorker(*m_, id_, false);
  Access::MarkRemoving(*m_, id_, true);
  EXPECT_EQ(m_->Remove(ctx_, id_, std::string(kAddress)).Text(), busy);
  Access::MarkRemoving(*m_, id_, false);
  // Unknown server; a closed manager.
  EXPECT_EQ(m_->Remove(ctx_, "NOSUCHSERVER", "remove").Text(), "Enter your server's connection details again.");
  // Closed last, since a closed manager turns removals away. The record checked below is the one
  // seeded before the busy cases, and none of the refusals since may have changed it.
  m_->Close();
  EXPECT_EQ(m_->Remove(ctx_, id_, std::string(kAddress)).Text(), "launcher is stopping");
  EXPECT_EQ(dials_, 0);
  EXPECT_EQ(Access::Stored(*m_, id_), Installed());
}

TEST_F(RemovalTest, ForgetDropsTheServerAndKeepsASharedTrustEntry) {
  // A second server at the same endpoint, saved last: the selected one.
  const std::string twin = Add(Request{.address = std::string(kAddress), .port = "22", .user = "deploy",
                                       .method = "password", .password = "p", .dedicated = true});
  ASSERT_EQ(m_->Draft().id, twin);
  Access::Seed(*m_, twin, Installed());
  Access::Seed(*m_, id_, Installed());

  ASSERT_FALSE(m_->Forget(twin));
  base::Result<std::string> auth = base::ReadFile(dir_.Join("state/server_auth.json"));
  ASSERT_TRUE(auth);
  nlohmann::json file = nlohmann::json::parse(*auth);
  // Forgetting the selected server must not leave the selection pointing at a missing one. A fresh
  // id with default connection details takes its place, and the other saved server is not selected
  // instead.
  const std::string draft = file["selectedID"];
  EXPECT_NE(draft, twin);
  EXPECT_EQ(draft.size(), 26u);
  EXPECT_FALSE(file["servers"].contains(twin));
  EXPECT_TRUE(file["servers"].contains(id_));
  const SavedConnection d = m_->Draft();
  EXPECT_EQ(d.id, draft);
  EXPECT_EQ(d.request, (Request{.port = "22", .user = "root", .method = "key"}));
  EXPECT_TRUE(Access::HasLive(*m_, draft));
  EXPECT_FALSE(Access::HasLive(*m_, twin));
  // An id without a record reads as a default one, so this shows that the record is gone, not just
  // the saved connection.
  EXPECT_EQ(Access::Stored(*m_, twin), remotedeployment::SetupStatus{});
  EXPECT_TRUE(m_->ExpectedKey(id_, std::string(kEndpoint))) << "another saved server uses the endpoint";

  // The last one at the endpoint: the trust entry goes; the draft stays.
  ASSERT_FALSE(m_->Forget(id_));
  // This server was not the selected one, so no further draft is made.
  EXPECT_EQ(m_->Draft().id, draft);
  base::Result<std::string> trust = base::ReadFile(dir_.Join("config/remote-host-trust.json"));
  ASSERT_TRUE(trust);
  EXPECT_FALSE(nlohmann::json::parse(*trust).contains(std::string(kEndpoint)));
  base::Result<std::string> setups = base::ReadFile(dir_.Join("state/server_setup.json"));
  ASSERT_TRUE(setups);
  // Both records have left the file, not only the manager's memory.
  EXPECT_EQ(*setups, "{}");
  EXPECT_EQ(m_->Remove(ctx_, id_, std::string(kAddress)).Text(), "Enter your server's connection details again.");
}

TEST_F(RemovalTest, ForgetOfACreatedServerTellsItsAccountAfterwards) {
  auto account = std::make_shared<StubAccount>();
  m_->UseCloudProvider("hetzner", account);
  remotedeployment::SetupStatus record = Installed();
  record.cloud_provider = "hetzner";
  Access::Seed(*m_, id_, record);
  // The account fails after the launcher's own side is already forgotten. Its error is returned,
  // but the local forgetting is not undone, and the status falls back to "idle", as for a server
  // with no record.
  account->forget_answer = base::New("forget the Hetzner Cloud server: disk full");
  EXPECT_EQ(m_->Forget(id_).Text(), "forget the Hetzner Cloud server: disk full");
  EXPECT_THAT(account->forgotten, ElementsAre(id_));
  EXPECT_EQ(m_->SetupStatus(id_).state, "idle") << "the launcher's side is forgotten first";
}

TEST_F(RemovalTest, ForgetWaitsForWorkersAndRemovals) {
  Access::Seed(*m_, id_, Installed());
  const std::string busy = "Wait for Launcher to finish with your server before forgetting it.";
  Access::MarkRemoving(*m_, id_, true);
  EXPECT_EQ(m_->Forget(id_).Text(), busy);
  Access::MarkRemoving(*m_, id_, false);
  Access::MarkWorker(*m_, id_, true);
  // Calls the local step directly, so the guard is shown to hold there too and not merely at the
  // entrance of Forget. The record and the selection must be untouched after both refusals.
  EXPECT_EQ(Access::ForgetLocally(*m_, id_).Text(), busy);
  Access::MarkWorker(*m_, id_, false);
  EXPECT_EQ(Access::Stored(*m_, id_), Installed());
  EXPECT_EQ(m_->Draft().id, id_);
}

}  // namespace
}  // namespace wl::remotedeployment
