// The manager's inspection against the real sshd on loopback, on this
// Debian machine: the confirmation of the host key, the checks this machine
// fails, sudo with and without its password, a refused password, one
// inspection per server at a time, and a cancellation during the dial.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/remotedeployment/manager_test_access_for_test.h"
#include "launcher/remotedeployment/sshd_fixture.h"
#include "testing/support/field_errors.h"
#include "testing/support/temp_dir.h"

namespace wl::remotedeployment {
namespace {

using test::Sshd;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// A loopback port that takes connections and never says a word, counting
// them.
class SilentListener {
 public:
  // Keeps each accepted descriptor, so the connection stays open and the client waits in its
  // handshake for a greeting that does not come.
  SilentListener() {
    listener_.Serve([this](base::Fd fd) {
      std::lock_guard lock(mu_);
      held_.push_back(std::move(fd));
      cv_.notify_all();
    });
  }
  std::string port() const { return listener_.port(); }
  // n is the total since the start, as held_ never shrinks: the second connection on a port is
  // awaited with 2. There is no time limit, so a dial that never connects hangs the test.
  void AwaitConnections(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_.size() >= n; });
  }

 private:
  // Before the listener, whose thread fills them until it is gone.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Fd> held_;  // guarded by mu_
  test::Listener listener_;
};

// text as a regular expression that matches just it.
std::string Literally(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Puts a backslash before each character with a meaning in a regular expression: "a+b" becomes
    // "a\+b".
    if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The managers made here share one directory and one log. Each test makes its own manager as a
// local, which is gone before these members are.
class InspectSshTest : public ::testing::Test {
 protected:
  // Without a trust file in the directory, the manager starts with no host key trusted. On failure
  // it returns null, so callers assert on the pointer before using it.
  std::unique_ptr<Manager> Make() {
    base::Result<std::unique_ptr<Manager>> m = Manager::New(Options{
        .trust_path = dir_.Join("remote-host-trust.json"),
        .auth_path = dir_.Join("state/server_auth.json"),
        .logger =
            [this](std::string_view line) {
              // Inspections can run on several threads at once and all of them log here.
              std::lock_guard lock(log_mu_);
              log_.emplace_back(line);
            },
        .launcher_version = "1.4.0",
        .key_directory = dir_.Join("ssh"),
    });
    EXPECT_TRUE(m) << m.error().Text();
    return m ? std::move(*m) : nullptr;
  }
  // A manager that trusts the server's usual host key.
  std::unique_ptr<Manager> Trusting(const Request& r) {
    // One JSON object from endpoint to key line, the same form that the confirmation test expects
    // to find on disk after the manager has saved a key.
    dir_.Write("remote-host-trust.json", base::OrderedJson{{Endpoint(r), Sshd::HostKey("ed").KeyLine()}}.dump());
    return Make();
  }
  // The empty id asks for a new server, so saving twice gives two servers even when both point to
  // the same endpoint.
  std::string Save(Manager& m, const Request& r) {
    base::Result<std::string> id = m.Register("", r);
    EXPECT_TRUE(id) << id.error().Text();
    return id ? *id : "";
  }
  // Returns a copy, so a test can search it while an inspection is still adding lines.
  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  std::string AllLog() {
    std::string all;
    for (const std::string& line : Log()) all += line + "\n";
    return all;
  }
  // Accepts just a finished inspection; a key to confirm fails the test. With a fingerprint, the
  // confirmation and the checks happen in the same call.
  Inspection MustInspect(Manager& m, std::string_view id, std::string_view fingerprint = "") {
    base::Result<remotedeployment::Result> got = m.Inspect(base::Context::Background(), id, fingerprint);
    EXPECT_TRUE(got) << got.error().Text();
    if (!got) return {};
    EXPECT_FALSE(got->host_key);
    EXPECT_TRUE(got->inspection);
    return got->inspection.value_or(Inspection{});
  }

  wl::test::TempDir dir_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

const Check kDebian{"Operating system", "blocked",
                    "Ubuntu Server 24.04 or 26.04 LTS is required. Found debian 12."};
const Check kNoSystemd{"System services", "blocked",
                       "A running systemd system is required to keep Docker running after a restart."};

TEST_F(InspectSshTest, TheKeyIsConfirmedThenThisDebianMachineIsBlocked) {
  // A key user whose sudo needs no password (root's sessions are slow on
  // this machine; the root route is the scripted tests').
  const Request r = Sshd::RequestFor(test::kNoPasswordSudoUser);
  // The same text is expected as the address of the shown key, as the key in the trust file and as
  // the host in the log.
  const std::string endpoint = "127.0.0.1:" + r.port;
  std::unique_ptr<Manager> m = Make();
  ASSERT_TRUE(m);
  const std::string id = Save(*m, r);
  const PublicKey ed = Sshd::HostKey("ed");

  // Nothing is trusted yet, so the first call stops in the handshake and hands back the key.
  // Asking must not save it, hence the missing trust file below.
  base::Result<remotedeployment::Result> shown = m->Inspect(base::Context::Background(), id, "");
  ASSERT_TRUE(shown) << shown.error().Text();
  EXPECT_FALSE(shown->inspection);
  ASSERT_TRUE(shown->host_key);
  EXPECT_EQ(*shown->host_key,
            (HostKey{.address = endpoint, .algorithm = "ssh-ed25519", .fingerprint = ed.Fingerprint()}));
  EXPECT_EQ(base::ReadFile(dir_.Join("remote-host-trust.json")).value_or("(missing)"), "(missing)");

  // Another key of the same server, but not the one that was shown. The refusal comes before any
  // dial and leaves the pending key in place, so the right fingerprint still works next.
  base::Result<remotedeployment::Result> wrong =
      m->Inspect(base::Context::Background(), id, Sshd::HostKey("rsa").Fingerprint());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wl::test::FormMessage(wrong.error()), "Check the server again before confirming its fingerprint.");

  Inspection got = MustInspect(*m, id, ed.Fingerprint());
  EXPECT_FALSE(got.ready);
  // Eight means that the launcher check added no entry of its own.
  ASSERT_EQ(got.checks.size(), 8u);
  EXPECT_EQ(got.checks[0], kDebian);
  EXPECT_EQ(got.checks[1].name, "Processor");
  EXPECT_EQ(got.checks[1].status, "passed");
  EXPECT_EQ(got.checks[2], (Check{"Administrative access", "passed", "Root access is available."}));
  EXPECT_EQ(got.checks[3], kNoSystemd);
  EXPECT_EQ(got.checks[4], (Check{"Package manager", "passed", "APT is available."}));
  EXPECT_EQ(got.checks[5].name, "Memory");
  // The amount depends on the machine, so just the form is checked.
  EXPECT_THAT(got.checks[5].message, MatchesRegex(R"([0-9]+\.[0-9] GiB installed)"));
  EXPECT_EQ(got.checks[6].name, "Storage");
  EXPECT_THAT(got.checks[6].message, HasSubstr("on the filesystem containing /var/lib"));
  // The engine here is Debian's 20.10, when it runs at all.
  EXPECT_EQ(got.checks[7].status, "blocked");
  EXPECT_THAT(got.checks[7].message,
              ::testing::AnyOf("Docker Engine 28 or newer running Linux containers is required.",
                               "Docker is installed, but its engine could not be checked. Start it and check again."));
  // The whole summary has to match, so it starts with the memory: the unsupported system is not
  // named, whereas on Ubuntu the summary begins with it.
  EXPECT_THAT(got.summary, MatchesRegex("[0-9]+\\.[0-9] GiB memory \u00b7 [0-9]+\\.[0-9] GiB free"));

  // Compared as a whole: the confirmed key is the only entry, and the refused rsa fingerprint left
  // nothing behind.
  EXPECT_EQ(base::ReadFile(dir_.Join("remote-host-trust.json")).value_or(""),
            base::OrderedJson({{endpoint, ed.KeyLine()}}).dump());
  // What the inspection stored has to agree with what it returned. The state was empty and became
  // idle, and the details are empty because the connection succeeded.
  remotedeployment::SetupStatus setup = ManagerTestAccess::Setup(*m, id);
  EXPECT_EQ(setup.state, "idle");
  EXPECT_EQ(setup.host_key, ed.KeyLine());
  EXPECT_EQ(setup.checks, got.checks);
  EXPECT_EQ(setup.details, "");

  // A regular expression, as the elapsed time varies. Each pattern built on it must match a
  // complete log line, so fixed text with special characters goes through Literally.
  const std::string prefix = fmt::format(
      R"(launcher: remote deployment="{}" host="{}" user="wtl-nopw" method="key" elapsed=[0-9.a-z]+ )", id, endpoint);
  std::vector<std::string> log = Log();
  EXPECT_THAT(log, Contains(MatchesRegex(prefix + Literally("host fingerprint confirmed: " + ed.Fingerprint()))));
  EXPECT_THAT(log, Contains(MatchesRegex(prefix + R"(probe completed: command="uname -m" duration=\S+)")));
  // A probe that exits with status 1 is a finding and not an error of the inspection: it leads to
  // the blocked systemd check, and the remaining checks still run.
  EXPECT_THAT(log, Contains(MatchesRegex(prefix + R"(probe failed: command="test -d /run/systemd/system" duration=\S+ )"
                                                  "error=remote command exited with status 1")));
  EXPECT_THAT(log, Contains(MatchesRegex(prefix + R"(check="Operating system" status="blocked" message="Ubuntu Server )"
                                                  R"(24\.04 or 26\.04 LTS is required\. Found debian 12\.")")));
  EXPECT_THAT(log.back(), MatchesRegex(prefix + "inspection completed: ready=false"));
  // No line of the key travels.
  for (std::string_view word : {"OPENSSH", "PRIVATE", "KEY-----"}) EXPECT_THAT(AllLog(), Not(HasSubstr(word)));

  // Confirmed once: the next inspection goes straight to the checks.
  EXPECT_EQ(MustInspect(*m, id).checks[0], kDebian);
}

TEST_F(InspectSshTest, SudoWithItsPasswordAndWithout) {
  Request r = Sshd::RequestFor(test::kSudoUser);
  const std::string sudo_password = Sshd::Password(test::kSudoUser);
  // The key is trusted beforehand, so that both inspections reach the sudo checks without a
  // confirmation.
  std::unique_ptr<Manager> m = Trusting(r);
  ASSERT_TRUE(m);
  // Saved before the password is filled in; the two servers differ in nothing else.
  const std::string without = Save(*m, r);
  r.sudo_password = sudo_password;
  const std::string with = Save(*m, r);  // another server, on the same sshd

  Inspection got = MustInspect(*m, with);
  EXPECT_EQ(got.checks.at(2), (Check{"Administrative access", "passed", "Root access is available."}));
  // Whether Docker passes depends on the engine here, so the test only rules out the message that
  // blames missing access.
  EXPECT_THAT(got.checks.at(7).message, Not(HasSubstr("without administrative access")));

  got = MustInspect(*m, without);
  EXPECT_EQ(got.checks.at(2),
            (Check{"Administrative access", "blocked",
                   "Root or sudo access is required. Check the user and, if needed, enter a separate sudo password."}));
  EXPECT_EQ(got.checks.at(7), (Check{"Docker", "blocked", "Docker could not be checked without administrative access."}));
  EXPECT_THAT(AllLog(), Not(HasSubstr(sudo_password)));
  // With -n sudo refuses instead of asking, so this probe fails for a user who needs a password.
  // With -S, as in the next line, sudo reads the password from standard input, so the logged
  // command does not contain it.
  EXPECT_THAT(AllLog(), HasSubstr(R"(probe failed: command="sudo -n -- sh -c 'id -u'")"));
  EXPECT_THAT(AllLog(), HasSubstr(R"(probe completed: command="sudo -S -p '' -- sh -c 'id -u'")"));
}

TEST_F(InspectSshTest, ARefusedPasswordIsTheFieldsErrorAndNeverWritten) {
  Request r = Sshd::RequestFor(test::kPasswordUser);
  // Certain to be wrong, and it contains the real password, so a leak of the text sent would also
  // be caught by the search for the real one.
  r.password = "not " + r.password;
  // With the key trusted, the dial gets past the host key and fails at the password.
  std::unique_ptr<Manager> m = Trusting(r);
  ASSERT_TRUE(m);
  const std::string id = Save(*m, r);

  base::Result<remotedeployment::Result> got = m->Inspect(base::Context::Background(), id, "");
  ASSERT_FALSE(got);
  // The message is tied to the password field, so the form can show it there, while the technical
  // cause goes to the details and the log.
  EXPECT_EQ(wl::test::FieldMessages(got.error()),
            "password|127.0.0.1 didn’t accept the password for wtl-pass. Enter it again.");
  remotedeployment::SetupStatus setup = ManagerTestAccess::Setup(*m, id);
  EXPECT_THAT(setup.details, ::testing::StartsWith("SSH connection to 127.0.0.1:" + r.port +
                                                   " as wtl-pass using password failed: SSH handshake: "));
  EXPECT_THAT(setup.details, HasSubstr("unable to authenticate"));
  EXPECT_THAT(AllLog(), HasSubstr("SSH connection failed: SSH handshake: "));
  // The details also reach the disk, so the file is searched for both passwords just like the
  // record and the log.
  const std::string file = base::ReadFile(dir_.Join("state/server_setup.json")).value_or("(missing)");
  EXPECT_THAT(file, HasSubstr("unable to authenticate"));
  for (const std::string& text : {setup.details, AllLog(), file}) {
    EXPECT_THAT(text, Not(HasSubstr(r.password)));
    EXPECT_THAT(text, Not(HasSubstr(Sshd::Password(test::kPasswordUser))));
  }
}

TEST_F(InspectSshTest, OneInspectionPerServerAndCancelDuringTheDial) {
  // Two servers whose dials hang in the handshake until they are cancelled.
  SilentListener silent, other;
  Request hung = Sshd::RequestFor(test::kNoPasswordSudoUser);
  hung.port = silent.port();
  Request hung_too = hung;
  hung_too.port = other.port();
  std::unique_ptr<Manager> m = Make();
  ASSERT_TRUE(m);
  const std::string id = Save(*m, hung);
  const std::string other_id = Save(*m, hung_too);
  const auto inspect = [&](const std::string& server) {
    // Starts a thread at once. The id is copied because the thread may outlast the argument. A
    // future from std::async waits in its destructor, so an assertion that returns before the
    // cancel holds the test until that dial ends.
    return std::async(std::launch::async, [&m, server] { return m->Inspect(base::Context::Background(), server, ""); });
  };

  for (size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    std::future<base::Result<remotedeployment::Result>> first = inspect(id);
    // Once the connection has arrived, the first inspection holds the server's lock and has
    // published its canceller, as both come before the dial. The refusal and the cancel below
    // therefore do not race with its start.
    silent.AwaitConnections(round);
    base::Result<remotedeployment::Result> second = m->Inspect(base::Context::Background(), id, "");
    ASSERT_FALSE(second);
    EXPECT_EQ(wl::test::FormMessage(second.error()), "This server is already being checked.");
    // Another server is not held up by it: its dial starts meanwhile.
    std::future<base::Result<remotedeployment::Result>> beside = inspect(other_id);
    // Returns only if the second server was dialled while the first one was still hanging.
    other.AwaitConnections(round);

    m->Cancel(id);
    base::Result<remotedeployment::Result> ended = first.get();
    ASSERT_FALSE(ended);
    // The context's error wins over the error of the interrupted dial, so the caller can tell a
    // cancel from a connection failure.
    EXPECT_TRUE(base::Is(ended.error(), base::Canceled())) << ended.error().Text();
    EXPECT_THAT(AllLog(), HasSubstr(fmt::format(R"(launcher: remote deployment="{}" host="127.0.0.1:{}" user="wtl-nopw")"
                                                R"( method="key" elapsed=)",
                                                id, hung.port)));
    // The other inspection logged its start before it dialled and is silent while it hangs, so the
    // last line belongs to the cancelled one.
    EXPECT_THAT(Log().back(), MatchesRegex(".*elapsed=[0-9.a-z]+ SSH connection stopped: context canceled"));
    m->Cancel(other_id);
    ended = beside.get();
    ASSERT_FALSE(ended);
    EXPECT_TRUE(base::Is(ended.error(), base::Canceled())) << ended.error().Text();
    // The second round shows the lock and the cancel function were given up.
  }
  // Both inspections have ended and cleared their cancel functions, so there is nothing left to
  // call.
  m->Cancel(id);  // nothing in progress: left alone
}

}  // namespace
}  // namespace wl::remotedeployment
