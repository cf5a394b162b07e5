// The manager's inspection over a fake dial and a scripted server: its log
// lines, what it keeps in the setup record, the confirmation of a changed
// key, the installed flag and the launcher's mark.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "launcher/remotedeployment/key_test_tools.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/remotedeployment/manager_test_access_for_test.h"
#include "launcher/remotedeployment/scripted_connection_for_test.h"
#include "launcher/remotedeployment/ssh_keys.h"
#include "shell/record.h"
#include "testing/support/field_errors.h"
#include "testing/support/temp_dir.h"

namespace wl::remotedeployment {
namespace {

using test::Exit;
using test::ScriptedConnection;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kEngine =
    "env -u DOCKER_CONTEXT -u DOCKER_HOST -u DOCKER_TLS -u DOCKER_TLS_VERIFY -u DOCKER_CERT_PATH docker --host "
    "unix:///var/run/docker.sock info --format '{{json .}}'";
// The `|| true` makes a missing mark file come out as empty output with exit status 0. A server no
// launcher has marked therefore looks like the empty string that several tests pass to
// ScriptServer, and not like a failed probe.
const std::string kMark = "sh -c 'cat /var/lib/wintrope-launcher/launcher-version 2>/dev/null || true'";

// A root session on a ready server with the launcher's mark given.
void ScriptServer(ScriptedConnection& c, std::string mark) {
  c.On("cat /etc/os-release", std::string("ID=ubuntu\nVERSION_ID=24.04\n"));
  c.On("uname -m", std::string("aarch64\n"));
  c.On("id -u", std::string("0\n"));
  c.On("test -d /run/systemd/system", std::string());
  c.On("command -v apt-get", std::string("/usr/bin/apt-get\n"));
  // The figure is in KiB: 8388608 / 1048576 gives the "8.0 GiB memory" that the summary shows.
  c.On("awk '/^MemTotal:/ {print $2}' /proc/meminfo", std::string("8388608\n"));
  // The fourth column of the second line is the free space in KiB: 31457280 / 1048576 gives "30.0
  // GiB free".
  c.On("df -Pk /var/lib", std::string("Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                                      "/dev/vda1 41943040 1 31457280 1% /\n"));
  // Exit status 1 says only that the command was not found. That does not block a setup:
  // InstalledServersMeetTheLowerSizes keeps this answer and still expects ready=true for the
  // installed server.
  c.On("command -v docker", base::Fail(Exit(1)));
  c.On(kMark, std::move(mark));
}

// Runs a real Manager over files in a temporary folder, with the network, the clock and the log
// replaced by members of the fixture. A test sets what the next dial meets (presented_,
// sign_in_error_, dial_takes_, server_), calls Inspect, and then reads the result beside dialled_,
// expected_, log_ and the files.
class ManagerInspectTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(); }
  // A manager over the folder's files, as after a start of the launcher,
  // with the server saved (again) and its secrets in memory.
  void Make() {
    Options o{.trust_path = dir_.Join("config/remote-host-trust.json"),
              .auth_path = dir_.Join("state/server_auth.json"),
              .dial = [this](const base::Context&, const Request& r, const HostKeyCallback& check,
                             const std::optional<PublicKey>& expected) -> base::Result<std::unique_ptr<Connection>> {
                dialled_.push_back(r);
                expected_.push_back(expected);
                // The clock moves before the key check, so whatever is logged from the check
                // onwards carries the full dial time, while the "started" line still says 0s.
                clock_ += dial_takes_;
                // The key is judged before sign-in, as in SSH itself. A refusal ends the dial
                // here, so no connection exists while a key waits for confirmation.
                if (base::Error err = check(r.address, Endpoint(r), presented_)) {
                  return base::Fail(base::Wrap(err, "SSH handshake"));
                }
                if (sign_in_error_) return base::Fail(sign_in_error_);
                // The manager owns only this wrapper. server_ stays with the fixture, so a test
                // can script it before the call and read closed() after it.
                return std::unique_ptr<Connection>(new test::BorrowedConnection(server_));
              },
              .logger = [this](std::string_view line) { log_.emplace_back(line); },
              .launcher_version = "1.4.0",
              .key_directory = dir_.Join("ssh")};
    // Time stands still except when a dial advances it, which is why the tests can compare elapsed
    // values such as "1.234s" exactly.
    o.now = [this] { return clock_; };
    // The old manager goes before the new one opens the same files, so two of them never work on
    // the folder at once.
    m_.reset();
    base::Result<std::unique_ptr<Manager>> m = Manager::New(std::move(o));
    ASSERT_TRUE(m) << m.error().Text();
    m_ = std::move(*m);
    // On the first call id_ is still empty and the manager supplies one. Later calls pass that id
    // again, so a rebuilt manager goes on with the same server.
    base::Result<std::string> id = m_->Register(id_, request_);
    ASSERT_TRUE(id) << id.error().Text();
    id_ = *id;
  }
  // Writes the current presented_ as the trusted key and rebuilds the manager so that it starts
  // from that file. A test that wants a changed key must assign presented_ after this call, not
  // before.
  void TrustPresented() {
    dir_.Write("config/remote-host-trust.json", base::OrderedJson{{kEndpoint, presented_.KeyLine()}}.dump());
    Make();
  }
  // The raw text of the trust file; an unreadable one yields "(missing)", so a failed comparison
  // shows the reason.
  std::string Trusted() { return base::ReadFile(dir_.Join("config/remote-host-trust.json")).value_or("(missing)"); }
  // Ends at "elapsed=", so each string from Lines begins with the elapsed time, as in "850ms SSH
  // connection failed".
  std::string Prefix() const {
    return "launcher: remote deployment=\"" + id_ + "\" host=\"192.0.2.10:2222\" user=\"admin\" method=\"password\" elapsed=";
  }
  // The inspection's lines of the log, without their common prefix (the
  // setup record logs its own changes beside them).
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const std::string& line : log_) {
      if (line.starts_with(Prefix())) out.push_back(line.substr(Prefix().size()));
    }
    return out;
  }

  // Address and port joined, the form under which the trust file stores a key.
  const std::string kEndpoint = "192.0.2.10:2222";
  wl::test::TempDir dir_;
  Request request_{.address = "192.0.2.10", .port = "2222", .user = "admin", .method = "password",
                   .password = "ssh-pw-1", .sudo_password = "sudo-pw-2"};
  // The key the fake server shows at the next dial.
  PublicKey presented_ = MakeHostKey();
  // Empty lets the sign-in succeed; otherwise the dial fails with it once the key has been
  // accepted.
  base::Error sign_in_error_;
  base::Clock::time_point clock_{};
  base::Clock::duration dial_takes_{};
  ScriptedConnection server_;
  std::vector<Request> dialled_;
  // Grows together with dialled_: the same index in both belongs to the same dial.
  std::vector<std::optional<PublicKey>> expected_;
  std::vector<std::string> log_;
  // Declared after the members its callbacks use, such as clock_, server_ and log_. Members are
  // destroyed in reverse order, so the manager goes before them.
  std::unique_ptr<Manager> m_;
  std::string id_;
};

TEST_F(ManagerInspectTest, AFailedDialIsLoggedRedactedAndKeptInTheSetupRecord) {
  TrustPresented();
  dial_takes_ = std::chrono::milliseconds(850);
  // The password is put into the error text on purpose, so that the log, the setup record and the
  // returned error can each be checked for it.
  sign_in_error_ = base::New("SSH handshake: unable to authenticate as admin with ssh-pw-1");

  base::Result<remotedeployment::Result> got = m_->Inspect(base::Context::Background(), id_, "");
  ASSERT_FALSE(got);
  EXPECT_EQ(wl::test::FieldMessages(got.error()),
            "password|192.0.2.10 didn’t accept the password for admin. Enter it again.");
  // The dialer is handed the key already on file for this endpoint.
  EXPECT_EQ(expected_, std::vector<std::optional<PublicKey>>{presented_});
  // Redaction applies to text only; the dialer still gets the real password.
  EXPECT_EQ(dialled_.at(0).password, "ssh-pw-1");
  EXPECT_THAT(Lines(), ElementsAre("0s SSH connection started",
                                   "850ms SSH connection failed: SSH handshake: unable to authenticate as admin with "
                                   "[redacted]"));
  remotedeployment::SetupStatus setup = ManagerTestAccess::Setup(*m_, id_);
  EXPECT_EQ(setup.state, "idle");
  EXPECT_EQ(setup.details, "SSH connection to 192.0.2.10:2222 as admin using password failed: SSH handshake: unable "
                           "to authenticate as admin with [redacted]");
  // The key was trusted and accepted, yet the record takes it over only after a successful
  // sign-in, so it is still empty here.
  EXPECT_EQ(setup.host_key, "");

  // A failure the form cannot fix comes back as the redacted details.
  sign_in_error_ = base::New("TCP connection: connection refused (ssh-pw-1)");
  got = m_->Inspect(base::Context::Background(), id_, "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "SSH connection to 192.0.2.10:2222 as admin using password failed: TCP connection: "
                                "connection refused ([redacted])");
  for (const std::string& line : log_) EXPECT_THAT(line, Not(HasSubstr("ssh-pw-1")));
  EXPECT_THAT(base::ReadFile(dir_.Join("state/server_setup.json")).value_or(""), Not(HasSubstr("ssh-pw-1")));
}

TEST_F(ManagerInspectTest, ASuccessfulInspectionKeepsChecksAndKeyAndAddsTheLaunchersMark) {
  TrustPresented();
  // Plants details from an earlier failure, which the successful inspection has to clear. A
  // returned Error counts as true when it holds a failure, hence ASSERT_FALSE.
  ASSERT_FALSE(ManagerTestAccess::UpdateSetup(*m_, id_, [](remotedeployment::SetupStatus& s) {
    s.details = "SSH connection to ... failed earlier";
  }));
  // The trailing newline is what `cat` would return; ManagedBy must give "9.0.0" without it.
  ScriptServer(server_, "9.0.0\n");
  dial_takes_ = std::chrono::milliseconds(1234);
  // A probe's failure text that carries the sudo password.
  server_.On("command -v docker", base::Fail(base::New("sudo: sudo-pw-2 is wrong")));

  base::Result<remotedeployment::Result> got = m_->Inspect(base::Context::Background(), id_, "");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(got->host_key);
  ASSERT_TRUE(got->inspection);
  const Inspection& inspection = *got->inspection;
  EXPECT_FALSE(inspection.ready);
  EXPECT_EQ(inspection.summary, "Ubuntu 24.04 LTS \u00b7 8.0 GiB memory \u00b7 30.0 GiB free");
  // The order of the checks matters to these tests, which pick them by position: 5 is memory, 7
  // Docker and 8 the launcher's mark.
  ASSERT_EQ(inspection.checks.size(), 9u);
  EXPECT_EQ(inspection.checks[7].status, "blocked");  // Docker, from the failure above
  EXPECT_EQ(inspection.checks[8],
            (Check{"Launcher", "blocked",
                   "Launcher 9.0.0 last set up this server, which is newer than this Launcher (1.4.0). Update "
                   "Launcher to change Wintrope on it."}));
  EXPECT_EQ(server_.closed(), 1);

  remotedeployment::SetupStatus setup = ManagerTestAccess::Setup(*m_, id_);
  EXPECT_EQ(setup.state, "idle");
  EXPECT_EQ(setup.checks, inspection.checks);
  EXPECT_EQ(setup.details, "");
  // Unlike after a failed sign-in, the record now vouches for the key itself.
  EXPECT_EQ(setup.host_key, presented_.KeyLine());
  EXPECT_EQ(m_->ManagedBy(id_), "9.0.0");

  std::vector<std::string> lines = Lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "0s SSH connection started");
  EXPECT_EQ(lines[1], "1.234s SSH authenticated; prerequisite inspection started");
  // The elapsed part is exact because it comes from the fixture's clock. The probe's own duration
  // is matched only by its shape.
  EXPECT_THAT(lines, ::testing::Contains(::testing::MatchesRegex(
                         R"(1\.234s probe completed: command="cat /etc/os-release" duration=[0-9.]+m?s)")));
  EXPECT_THAT(lines, ::testing::Contains(::testing::MatchesRegex(
                         R"(1\.234s probe failed: command="command -v docker" duration=\S+ error=sudo: \[redacted\] is wrong)")));
  EXPECT_THAT(lines, ::testing::Contains(
                         R"(1.234s check="Launcher" status="blocked" message="Launcher 9.0.0 last set up this server, which is newer than this Launcher (1.4.0). Update Launcher to change Wintrope on it.")"));
  EXPECT_EQ(lines.back(), "1.234s inspection completed: ready=false");
  for (const std::string& line : log_) {
    EXPECT_THAT(line, Not(HasSubstr("sudo-pw-2")));
    EXPECT_THAT(line, Not(HasSubstr("ssh-pw-1")));
  }
}

TEST_F(ManagerInspectTest, InstalledServersMeetTheLowerSizes) {
  TrustPresented();
  ScriptServer(server_, "");
  // 1048576 KiB is 1 GiB: too little for a new setup, but only worth a note on a server that
  // already runs Wintrope.
  server_.On("awk '/^MemTotal:/ {print $2}' /proc/meminfo", std::string("1048576\n"));
  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed);
    // The flag lives in the setup record, so both rounds use the same manager and the same
    // scripted answers; nothing but the flag can change the outcome.
    ASSERT_FALSE(ManagerTestAccess::UpdateSetup(
        *m_, id_, [&](remotedeployment::SetupStatus& s) { s.installed = installed; }));
    base::Result<remotedeployment::Result> got = m_->Inspect(base::Context::Background(), id_, "");
    ASSERT_TRUE(got && got->inspection) << (got ? "no inspection" : got.error().Text());
    EXPECT_EQ(got->inspection->checks[5].status, installed ? "info" : "blocked");
    // Memory is the only check that blocks here, so readiness follows the flag directly.
    EXPECT_EQ(got->inspection->ready, installed);
  }
}

TEST_F(ManagerInspectTest, AChangedKeyIsShownAndTrustedByItsFingerprint) {
  const PublicKey before = presented_;
  TrustPresented();
  // Assigned after TrustPresented, so the trust file holds `before` while the server shows a
  // different key.
  presented_ = MakeHostKey();

  base::Result<remotedeployment::Result> got = m_->Inspect(base::Context::Background(), id_, "");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(got->inspection);
  ASSERT_TRUE(got->host_key);
  EXPECT_EQ(*got->host_key, (HostKey{.address = kEndpoint, .algorithm = "ssh-ed25519",
                                     .fingerprint = presented_.Fingerprint(), .changed = true}));
  // Only hostKey appears: the absent inspection and the empty message are left out of the JSON.
  const std::string json = shell::ToJson<remotedeployment::Result, base::OrderedJson>(*got).dump();
  EXPECT_EQ(json,
            fmt::format(R"({{"hostKey":{{"address":"{}","algorithm":"ssh-ed25519","fingerprint":"{}","changed":true}}}})",
                        kEndpoint, presented_.Fingerprint()));
  std::optional<ChangedKey> note = m_->Changed(id_);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->key, presented_);
  EXPECT_THAT(log_.back(), HasSubstr(fmt::format("awaiting host confirmation: changed=true algorithm=ssh-ed25519 "
                                                 "fingerprint={}",
                                                 presented_.Fingerprint())));
  // Showing the new key must not store it; the file keeps the old one until the user confirms.
  EXPECT_EQ(Trusted(), base::OrderedJson({{kEndpoint, before.KeyLine()}}).dump());

  // The old key's fingerprint is not the one shown.
  got = m_->Inspect(base::Context::Background(), id_, before.Fingerprint());
  ASSERT_FALSE(got);
  EXPECT_EQ(wl::test::FormMessage(got.error()), "Check the server again before confirming its fingerprint.");

  ScriptServer(server_, "");
  // The refused attempt above did not use up the offered key, so the right fingerprint still
  // works. It trusts the key and inspects the server in one call.
  got = m_->Inspect(base::Context::Background(), id_, presented_.Fingerprint());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->inspection);
  // Once confirmed, the note of a changed key is gone, so the interface has nothing left to
  // review.
  EXPECT_EQ(m_->Changed(id_), std::nullopt);
  EXPECT_EQ(Trusted(), base::OrderedJson({{kEndpoint, presented_.KeyLine()}}).dump());
  EXPECT_THAT(log_, ::testing::Contains(HasSubstr("host fingerprint confirmed: " + presented_.Fingerprint())));
}

TEST_F(ManagerInspectTest, TheSetupRecordsKeyIsAcceptedAndRemembered) {
  // A setup record that vouches for another key: the presented one waits
  // for the user, and is not a changed one.
  ASSERT_FALSE(ManagerTestAccess::UpdateSetup(
      *m_, id_, [&](remotedeployment::SetupStatus& s) { s.host_key = MakeHostKey().KeyLine(); }));
  base::Result<remotedeployment::Result> got = m_->Inspect(base::Context::Background(), id_, "");
  ASSERT_TRUE(got && got->host_key) << (got ? "no host key" : got.error().Text());
  EXPECT_FALSE(got->host_key->changed);
  EXPECT_EQ(m_->Changed(id_), std::nullopt);

  ASSERT_FALSE(ManagerTestAccess::UpdateSetup(
      *m_, id_, [&](remotedeployment::SetupStatus& s) { s.host_key = presented_.KeyLine(); }));
  ScriptServer(server_, "");
  got = m_->Inspect(base::Context::Background(), id_, "");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->inspection);
  // The key accepted on the record's word is also written to the trust file, so later checks find
  // it there.
  EXPECT_EQ(Trusted(), base::OrderedJson({{kEndpoint, presented_.KeyLine()}}).dump());
  EXPECT_THAT(Lines(), ::testing::Contains("0s host key already trusted for this server: " + presented_.Fingerprint()));
}

TEST_F(ManagerInspectTest, CancelDuringTheProbesEndsItWithoutChecks) {
  TrustPresented();
  ScriptServer(server_, "");
  // Cancels from inside the inspection, just before the disk probe, when earlier probes have
  // already been answered.
  server_.Before("df -Pk /var/lib", [this] { m_->Cancel(id_); });
  base::Result<remotedeployment::Result> got = m_->Inspect(base::Context::Background(), id_, "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::Canceled())) << got.error().Text();
  EXPECT_EQ(Lines().back(), "0s inspection failed: context canceled");
  EXPECT_THAT(Lines(), Not(::testing::Contains(HasSubstr("check="))));
  remotedeployment::SetupStatus setup = ManagerTestAccess::Setup(*m_, id_);
  EXPECT_THAT(setup.checks, ::testing::IsEmpty());
  // Signing in had succeeded before the cancel, so the key is kept although the checks are
  // dropped.
  EXPECT_EQ(setup.host_key, presented_.KeyLine());
  // The cancelled path must close the connection too, and exactly once.
  EXPECT_EQ(server_.closed(), 1);
}

TEST_F(ManagerInspectTest, UnknownServer) {
  base::Result<remotedeployment::Result> got = m_->Inspect(base::Context::Background(), "NOSUCHSERVER", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(wl::test::FormMessage(got.error()), "Enter your server's connection details again.");
  // The id is refused before any connection is attempted.
  EXPECT_TRUE(dialled_.empty());
}

}  // namespace
}  // namespace wl::remotedeployment
