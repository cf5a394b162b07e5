// The setup worker on a fake clock, against a strict scripted server: every
// command the worker and the inspection send is answered from the script,
// and any other command fails the test. Pauses are recorded, never slept.
#include "launcher/remotedeployment/setup_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "launcher/headlessreleases/client.h"
#include "launcher/remotedeployment/connection_failures.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/remotedeployment/root_runner.h"
#include "launcher/remotedeployment/key_test_tools.h"
#include "testing/support/temp_dir.h"

namespace wl::remotedeployment {

// Lets the tests drive the manager's private worker on their own thread: a record is seeded,
// RunSetup works on it until the attempt ends or the context is cancelled, and the record is read
// back. ScriptedServer supplies the dial function and the answers to commands, while the fixture's
// wait and now callbacks supply the time, so a test fixes the server's script before the run and
// checks counters, pauses and the stored record after it.
class ManagerTestAccess {
 public:
  static void RunSetup(Manager& m, const base::Context& ctx, std::string_view id, bool fresh) {
    m.RunSetup(ctx, id, fresh);
  }
  static remotedeployment::SetupStatus Stored(const Manager& m, std::string_view id) { return m.SetupRecord(id); }
  // Puts the record straight into the manager's map under its lock, replacing one already there
  // for the id. No setup file is written by this.
  static void Seed(Manager& m, std::string_view id, remotedeployment::SetupStatus record) {
    std::lock_guard lock(m.mu_);
    m.setups_.insert_or_assign(std::string(id), std::move(record));
  }
};

namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Access = ManagerTestAccess;

// Expected unchanged at the end of a run, which shows that the worker kept to the seeded attempt
// instead of beginning another.
constexpr std::string_view kAttempt = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Also planted in error texts and job logs, so that the tests can see it replaced before it
// reaches the stored record.
constexpr std::string_view kPassword = "ssh-pw-1";

// The digit repeated 64 times has the length of a SHA-256 digest in hex. Releases made with
// different digits therefore differ in their reference as well as in their version.
Release MakeRelease(std::string version, char digit) {
  return Release{version, "amd64", "registry.example/wintrope/headless@sha256:" + std::string(64, digit)};
}

// Carries a CommandExit in its chain, which IsFinal looks for: a command that ran and failed ends
// the attempt, while a lost connection is retried.
base::Error Exit(int status) { return base::Error(std::make_shared<CommandExit>(status)); }

// The word after "sh -c " as the shell reads it: single-quoted pieces and
// double-quoted quotes, as the root runner writes them.
std::string Unquote(std::string_view word) {
  std::string out;
  // Takes one quoted piece per turn and joins the contents. For 'it'"'"'s' the pieces are it, a
  // single quote and s, found at 0, 4 and 7, which gives it's.
  for (size_t i = 0; i < word.size();) {
    char q = word[i];
    // The piece ends at the next quote of the same kind, so a double-quoted single quote is read
    // as plain text.
    size_t end = word.find(q, i + 1);
    // A character outside quotes or a quote that is never closed fails the test. What was read so
    // far is returned, so the loop cannot run on without advancing.
    if ((q != '\'' && q != '"') || end == std::string_view::npos) {
      ADD_FAILURE() << "not a quoted word: " << word;
      return out;
    }
    out.append(word.substr(i + 1, end - i - 1));
    i = end + 1;
  }
  return out;
}

// One reading of the job's status. The state "garbage" is special to AnswerRoot, which then sends
// a reply without the usual lines.
struct Step {
  std::string state;
  std::string phase;
  std::string log;
};

// The server: its answers to the inspection's probes, its launcher mark and
// its setup job. Shared by every connection dialled to it.
struct ScriptedServer {
  PublicKey host_key;
  // Keyed by the exact command text, so a change in how the inspection words a probe fails the
  // test. A test overwrites one entry to make one check fail.
  std::map<std::string, base::Result<std::string>> probes = {
      {"cat /etc/os-release", "NAME=\"Ubuntu\"\nID=ubuntu\nVERSION_ID=\"24.04\"\n"},
      {"id -u", "0\n"},
      {"test -d /run/systemd/system", ""},
      {"command -v apt-get", "/usr/bin/apt-get\n"},
      {"awk '/^MemTotal:/ {print $2}' /proc/meminfo", "4019876\n"},
      {"df -Pk /var/lib", "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                          "/dev/sda1 81000000 5000000 76000000 7% /\n"},
      {"command -v docker", "/usr/bin/docker\n"},
      {"env -u DOCKER_CONTEXT -u DOCKER_HOST -u DOCKER_TLS -u DOCKER_TLS_VERIFY -u DOCKER_CERT_PATH docker --host "
       "unix:///var/run/docker.sock info --format '{{json .}}'",
       R"({"ServerVersion":"28.1.1","OSType":"linux"})"},
  };
  // Two entries can answer two readings differently: with x86_64 and then riscv64 the inspection
  // passes and the architecture lookup after it is refused.
  std::deque<std::string> machines;  // "uname -m", in turn; then "x86_64"
  // Holds either the version text found on the server or the error of the root command that reads
  // it.
  base::Result<std::string> mark = std::string();
  std::deque<Step> job = {{"inactive", "", ""}};  // each status read takes one, the last stays
  // Replaces job when a start succeeds. With the default job, the first status read reports
  // "inactive" and the worker starts the job; the reads after that come from here.
  std::deque<Step> after_start;                   // the job once started
  // An error makes the start fail: it is still counted in starts, but job stays as it was.
  base::Result<std::string> start_answer = std::string();
  // Consulted before each command ("probe", "mark", "status", "start"):
  // true cuts the connection.
  std::function<bool(std::string_view kind)> cut;
  // Changes the server once the job has reported ready.
  std::function<void(ScriptedServer&)> when_ready;

  // The dial's side.
  std::function<base::Error(int dial)> dial_fault;  // before the handshake
  // Refuses the password or key after the host key was accepted, unlike dial_fault, which strikes
  // before the host key is looked at.
  bool refuse_sign_in = false;
  // One entry per dial, in order, with an empty optional where the worker passed no preset key.
  std::vector<std::optional<PublicKey>> expected_keys;
  // Counts attempts, failed ones included.
  int dials = 0;
  // Counts dials that got past the host key check, even if the sign-in is then refused. Zero
  // therefore proves that no credential would have been sent.
  int sign_ins = 0;
  // Counts connections closed by the worker. One that was cut is not counted, and a second Close
  // on the same connection adds nothing.
  int closes = 0;

  int inspections = 0;
  int status_reads = 0;
  int starts = 0;

  base::Result<std::string> Answer(std::string_view command) {
    // Root commands arrive wrapped as a quoted word after the six characters of "sh -c ". They are
    // unquoted first so that AnswerRoot can compare plain script text.
    if (command.starts_with("sh -c ")) return AnswerRoot(Unquote(command.substr(6)));
    const std::string text(command);
    if (text == "uname -m") {
      // The default answer keeps tests that don't care about the architecture on amd64.
      if (machines.empty()) return std::string("x86_64\n");
      std::string m = machines.front();
      machines.pop_front();
      return m + "\n";
    }
    // No prefix or partial match: an unscripted command is a test failure, not a silent default.
    auto it = probes.find(text);
    if (it == probes.end()) {
      ADD_FAILURE() << "unexpected command: " << text;
      return base::Fail("unexpected command");
    }
    // This probe stands for a whole inspection, so counting it tells how many inspections were
    // begun.
    if (text == "cat /etc/os-release") ++inspections;
    return it->second;
  }

  base::Result<std::string> AnswerRoot(const std::string& command) {
    if (command == "cat /var/lib/wintrope-launcher/launcher-version 2>/dev/null || true") return mark;
    // Matched by its first line because the rest of the script may vary with the job.
    if (command.starts_with("# wintrope-job-status\n")) {
      ++status_reads;
      // The step is copied before it is popped. The last one stays, so a job can report the same
      // state for as long as the worker polls.
      Step s = job.front();
      if (job.size() > 1) job.pop_front();
      // Runs before the answer goes out, so the inspection that follows a ready job already sees
      // the changed server.
      if (s.state == "active" && s.phase == "ready" && when_ready) when_ready(*this);
      if (s.state == "garbage") return std::string("garbage");
      // The form the worker parses: state on the first line, phase on the second, and the rest is
      // the log, which may itself hold line breaks.
      return s.state + "\n" + s.phase + "\n" + s.log;
    }
    if (command.starts_with("# wintrope-job-start\n")) {
      ++starts;
      // Only a successful start swaps the script. After a failed one, a status read would still
      // find the old job.
      if (start_answer) job = after_start;
      return start_answer;
    }
    ADD_FAILURE() << "unexpected root command: " << command.substr(0, 200);
    return base::Fail("unexpected command");
  }

  // Searches the whole command because the markers sit inside the quoting here. The job markers
  // are tested before the mark's file name, so a job script that mentions that file keeps its own
  // kind.
  static std::string_view Kind(std::string_view command) {
    if (command.find("# wintrope-job-status") != std::string_view::npos) return "status";
    if (command.find("# wintrope-job-start") != std::string_view::npos) return "start";
    if (command.find("launcher-version") != std::string_view::npos) return "mark";
    return "probe";
  }

  // Defined below ScriptedConnection, which it creates. The returned function keeps a pointer to
  // this server, so the tests reset server_ by assigning to it in place, which leaves the pointer
  // valid.
  Dial AsDial();
};

// Holds nothing but its own closed flag; answers and counters live in the server, so a job goes on
// across a redial.
class ScriptedConnection final : public Connection {
 public:
  explicit ScriptedConnection(ScriptedServer* server) : server_(server) {}
  base::Error Close() override {
    // A cut connection is already marked closed, so only a close of a live one is counted.
    if (!closed_) ++server_->closes;
    closed_ = true;
    return {};
  }
  base::Result<std::string> Run(const base::Context&, std::string_view command, std::string_view) override {
    if (closed_) return base::Fail("ssh: connection closed");
    // Asked before the server answers, so a cut status read takes no step from the job and does
    // not raise status_reads.
    if (server_->cut && server_->cut(ScriptedServer::Kind(command))) {
      closed_ = true;
      return base::Fail("ssh: the connection was lost");
    }
    return server_->Answer(command);
  }
  // Lasting commands get the same treatment as short ones, including the cut.
  base::Result<std::string> RunLasting(const base::Context& ctx, std::string_view command,
                                       std::string_view input) override {
    return Run(ctx, command, input);
  }

 private:
  ScriptedServer* server_;
  bool closed_ = false;
};

Dial ScriptedServer::AsDial() {
  return [this](const base::Context&, const Request& r, const HostKeyCallback& check,
                const std::optional<PublicKey>& expected) -> base::Result<std::unique_ptr<Connection>> {
    // Counted first, so dial_fault gets 1 for the first dial.
    ++dials;
    expected_keys.push_back(expected);
    if (dial_fault) {
      if (base::Error err = dial_fault(dials)) return base::Fail(err);
    }
    // The worker's callback decides on the key before the sign-in is counted, in the order of a
    // real SSH handshake. The refusal is wrapped, which keeps its cause in the chain for the
    // worker to recognise.
    if (base::Error refused = check(r.address, Endpoint(r), host_key)) {
      return base::Fail(base::Wrap(refused, "SSH handshake"));
    }
    ++sign_ins;
    if (refuse_sign_in) {
      return base::Fail("SSH handshake: ssh: unable to authenticate with the password: Access denied");
    }
    return std::unique_ptr<Connection>(std::make_unique<ScriptedConnection>(this));
  };
}

// A healthy server that runs one job to the end.
std::deque<Step> AJobToTheEnd() {
  // After the start the worker reads these four steps with a pause after each of the first three,
  // so a full run shows three pauses of 2 seconds.
  return {{"activating", "prepare", "Installing."},
          {"activating", "download", "Pulling."},
          {"activating", "start", "Starting."},
          {"active", "ready", "Wintrope is ready.\n"}};
}

class SetupWorkerTest : public ::testing::Test {
 protected:
  // Pauses advance the fake clock; after max_pauses_ the worker is stopped.
  Options Defaults() {
    return Options{
        .trust_path = dir_.Join("config/remote-host-trust.json"),
        .auth_path = dir_.Join("state/server_auth.json"),
        .dial = server_.AsDial(),
        .logger = [this](std::string_view line) { log_.emplace_back(line); },
        .launcher_version = "1.4.0",
        .key_directory = dir_.Join("ssh"),
        .resolve_release = [this](const base::Context& ctx, std::string_view channel,
                                  std::string_view architecture) -> base::Result<Release> {
          // Noted before the architecture is judged, so refused lookups are recorded too.
          resolved_.push_back(std::string(channel) + "/" + std::string(architecture));
          if (architecture == "amd64" || architecture == "arm64") return resolves_to_;
          // The real client refuses the architecture before any request.
          base::Result<headlessreleases::Client> client =
              headlessreleases::New("https://release.invalid/api/headless/v1/updates",
                                    std::string(headlessreleases::RegistryHost()) + "/wintrope/headless",
                                    std::string(43, 'A') + "=");
          if (!client) return base::Fail(client.error());
          return client->Resolve(ctx, channel, architecture);
        },
        .wait = [this](const base::Context& ctx, base::Clock::duration d) -> base::Error {
          // Whole seconds are kept for comparison; the clock below advances by the exact duration.
          pauses_.push_back(std::chrono::duration_cast<seconds>(d));
          // Takes the record as the interface would see it during the pause, which is how states
          // that are later overwritten can be checked.
          at_pause_.push_back(Access::Stored(*m_, id_));
          now_ += d;
          // The pause that reaches the limit is still recorded and still moves the clock, but
          // returns the cancellation. With a limit of 5 and a failing dial there are five dials
          // and no sixth.
          if (static_cast<int>(pauses_.size()) >= max_pauses_) worker_.Cancel();
          return ctx.Err();
        },
        .now = [this] { return now_; },
    };
  }

  // The manager with the saved server; trusted: its host key is trusted.
  void Make(bool trusted = true, std::function<void(Options&)> change = nullptr) {
    // Tests replace server_ with a fresh one between cases, which loses its key. A test that wants
    // another key must set it after Make.
    server_.host_key = host_key_;
    if (trusted) {
      // Written before the manager is created, under the same address and port that the request
      // below registers.
      dir_.Write("config/remote-host-trust.json", base::OrderedJson{{kEndpoint, host_key_.KeyLine()}}.dump());
    }
    Options o = Defaults();
    // Applied last, so a test can override or remove a default.
    if (change) change(o);
    base::Result<std::unique_ptr<Manager>> m = Manager::New(std::move(o));
    ASSERT_TRUE(m) << m.error().Text();
    m_ = std::move(*m);
    // The empty id asks for a new entry; the id returned is the one the records are seeded under.
    base::Result<std::string> id =
        m_->Register("", Request{.address = "192.0.2.10", .port = "22", .user = "root", .method = "password",
                                 .password = std::string(kPassword), .dedicated = true});
    ASSERT_TRUE(id) << id.error().Text();
    id_ = *id;
  }

  // A record as a new setup attempt leaves it.
  static remotedeployment::SetupStatus Attempt() {
    remotedeployment::SetupStatus s;
    s.state = "running";
    s.attempt = kAttempt;
    s.phase = "connect";
    s.message = "Connecting to your server…";
    return s;
  }

  // With fresh set, the worker pauses 20 seconds before its first dial; otherwise it dials at
  // once.
  remotedeployment::SetupStatus Run(remotedeployment::SetupStatus record, bool fresh = false) {
    Access::Seed(*m_, id_, std::move(record));
    Access::RunSetup(*m_, worker_.ctx(), id_, fresh);
    return Access::Stored(*m_, id_);
  }

  static constexpr std::string_view kEndpoint = "192.0.2.10:22";
  wl::test::TempDir dir_;
  PublicKey host_key_ = MakeHostKey();
  ScriptedServer server_;
  std::unique_ptr<Manager> m_;
  std::string id_;
  std::vector<std::string> log_;
  Release resolves_to_ = MakeRelease("1.2.0", '2');
  std::vector<std::string> resolved_;
  base::Clock::time_point now_ = base::Clock::time_point() + std::chrono::hours(100);
  std::vector<seconds> pauses_;
  std::vector<remotedeployment::SetupStatus> at_pause_;
  // A bound for a worker that would otherwise retry without end. Tests lower it to stop the worker
  // at a chosen pause.
  int max_pauses_ = 60;
  // Cannot be revived once cancelled, so in a test that loops over cases the one that ends by
  // cancellation has to come last.
  base::ScopedContext worker_ = base::WithCancel(base::Context::Background());
};

// Phases without a sentence of their own, the empty one included, fall back to the connecting
// message. "ready" reads as checking because the worker inspects the server again after the job is
// done.
TEST(SetupWorkerPieces, PhaseMessages) {
  struct Case {
    std::string phase, message;
  } cases[] = {{"prepare", "Preparing your server…"}, {"download", "Downloading Wintrope…"},
               {"start", "Starting Wintrope…"},       {"ready", "Checking Wintrope…"},
               {"connect", "Connecting to your server…"}, {"", "Connecting to your server…"},
               {"create", "Connecting to your server…"}};
  for (const Case& c : cases) EXPECT_EQ(SetupMessage(c.phase), c.message) << c.phase;
}

TEST(SetupWorkerPieces, SetupLogIsRedactedLineByLine) {
  Request r{.password = "pw-123", .sudo_password = "sudo-9"};
  EXPECT_EQ(RedactSetupLog("", r), "");
  // The escape, tab and carriage return each become one space, so the rest of the colour code
  // stays as harmless text. The empty line and the final line break survive.
  EXPECT_EQ(RedactSetupLog("one pw-123\n\x1b[31mtwo\tsudo-9\r\n\nlast\n", r),
            "one [redacted]\n [31mtwo [redacted] \n\nlast\n");
  // The cap applies to each line, so a long line cannot hide the next.
  std::string log = std::string(5000, 'x') + "\nnext";
  // Of the 5000 characters 4096 remain, followed by the truncation note.
  EXPECT_EQ(RedactSetupLog(log, r), std::string(4096, 'x') + " [truncated]\nnext");
}

// FinalError changes neither the text nor the identity of the cause, and no error stays no error.
// Cancellation counts as transient, so stopping the launcher does not mark the attempt as failed.
TEST(SetupWorkerPieces, FinalAndTransientErrors) {
  EXPECT_FALSE(FinalError(base::Error()));
  base::Error inner = base::New("server prerequisites need attention");
  base::Error final = FinalError(inner);
  EXPECT_EQ(final.Text(), inner.Text());
  EXPECT_TRUE(base::Is(final, inner));
  EXPECT_TRUE(IsFinal(base::Wrap(final, "setup")));
  EXPECT_TRUE(IsFinal(base::Wrap(Exit(1), "run")));
  EXPECT_FALSE(IsFinal(base::New("ssh: the connection was lost")));
  EXPECT_FALSE(IsFinal(base::Canceled()));
}

TEST_F(SetupWorkerTest, RetryPausesOnTheUsersOwnServerGrowToThirtySeconds) {
  Make();
  // The password in the text checks that transient errors are redacted as well before they are
  // stored.
  server_.dial_fault = [](int) { return base::New("TCP connection: refused while using ssh-pw-1"); };
  max_pauses_ = 5;
  remotedeployment::SetupStatus after = Run(Attempt());
  EXPECT_THAT(pauses_, ElementsAre(seconds(10), seconds(20), seconds(30), seconds(30), seconds(30)));
  EXPECT_EQ(server_.dials, 5);
  EXPECT_EQ(after.state, "reconnecting");
  EXPECT_EQ(after.phase, "connect");
  EXPECT_EQ(after.message, "Waiting for your server to accept connections…");
  EXPECT_EQ(after.details, "TCP connection: refused while using [redacted]");
  // The context ended: nothing more was written.
  EXPECT_EQ(after.attempt, kAttempt);
}

// A server the launcher created gets time to boot, so both a closed port and a refused sign-in are
// retried up to a limit. On the user's own server a refused password is final at once, since
// waiting would not change it.
TEST_F(SetupWorkerTest, CreatedServerIsWaitedForUntilItsStartupLimit) {
  struct Case {
    std::string name;
    bool refuse_sign_in;
    bool created;
    std::vector<seconds> pauses;
    std::string message;
  } cases[] = {
      // 20 s, then every 30 s; the attempt at 380 s is the first past 360 s.
      {"port stays closed", false, true, {}, "Your server started but doesn’t accept connections."},
      {"key refused during the first boot", true, true, {}, "Your server started but doesn’t accept connections."},
      {"the user's own server refuses the password", true, false, {seconds(20)},
       "192.0.2.10 didn’t accept the password for root. Enter it again."},
  };
  cases[0].pauses.push_back(seconds(20));
  // Dials happen at 20, 50 and so on up to 350 and 380 seconds: 20 + 12 × 30 = 380. The one at 350
  // is still within the limit of 360.
  for (int i = 0; i < 12; ++i) cases[0].pauses.push_back(seconds(30));
  cases[1].pauses = cases[0].pauses;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = ScriptedServer();
    pauses_.clear();
    at_pause_.clear();
    Make();
    server_.refuse_sign_in = c.refuse_sign_in;
    if (!c.refuse_sign_in) server_.dial_fault = [](int) { return base::New("TCP connection: connection refused"); };
    // The clock runs on from case to case, so elapsed time is measured from here.
    const base::Clock::time_point start = now_;
    remotedeployment::SetupStatus record = Attempt();
    // A provider in the record is what makes the worker treat the server as one it created.
    if (c.created) record.cloud_provider = "hetzner";
    remotedeployment::SetupStatus after = Run(record, true);
    EXPECT_EQ(pauses_, c.pauses);
    // Each pause comes before a dial because the run is fresh, so the two counts agree.
    EXPECT_EQ(server_.dials, static_cast<int>(c.pauses.size()));
    EXPECT_EQ(after.state, "failed");
    EXPECT_EQ(after.message, c.message);
    EXPECT_NE(after.details, "");
    if (c.created) {
      EXPECT_EQ(now_ - start, seconds(380));
      ASSERT_FALSE(at_pause_.empty());
      // Until the last pause the user still sees a wait, not a failure.
      EXPECT_EQ(at_pause_.back().state, "reconnecting");
      EXPECT_EQ(at_pause_.back().message, "Waiting for your server to accept connections…");
    }
  }
}

TEST_F(SetupWorkerTest, EachPassEndsFinalOrTransientByItsCause) {
  const std::string kStopped = "Setup stopped before Wintrope was ready.";
  struct Case {
    std::string name;
    std::function<void(ScriptedServer&)> server;
    std::string state, message, details;
    // Tells how far the pass got: 0 where it must end before the job is started.
    int starts = 0;
  } cases[] = {
      {"sudo refused while reading the mark", [](ScriptedServer& s) { s.mark = base::Fail(Exit(1)); }, "failed",
       kStopped, "remote command exited with status 1"},
      {"the mark names a newer launcher", [](ScriptedServer& s) { s.mark = std::string("2.0.0\n"); }, "failed",
       "Launcher 2.0.0 last set up this server, which is newer than this Launcher (1.4.0). Update Launcher to "
       "change Wintrope on it.",
       ""},
      {"prerequisites not met",
       [](ScriptedServer& s) { s.probes["cat /etc/os-release"] = std::string("ID=debian\nVERSION_ID=\"12\"\n"); },
       "failed", kStopped, "server prerequisites need attention"},
      {"machine that is neither x86_64 nor aarch64", [](ScriptedServer& s) { s.machines = {"x86_64", "riscv64"}; },
       "failed", kStopped, "Wintrope is not available for Docker architecture \"\""},
      {"status output that is garbage", [](ScriptedServer& s) { s.job = {{"garbage", "", ""}}; }, "failed",
       kStopped, "invalid server setup status"},
      {"the job failed",
       [](ScriptedServer& s) { s.after_start = {{"activating", "prepare", ""}, {"failed", "download", "no space\n"}}; },
       "failed", kStopped, "server installation stopped; see the setup log", 1},
      {"the job start exited non-zero", [](ScriptedServer& s) { s.start_answer = base::Fail(Exit(1)); }, "failed",
       kStopped, "remote command exited with status 1", 1},
      {"the job vanished", [](ScriptedServer& s) { s.after_start = {{"inactive", "", ""}}; }, "failed", kStopped,
       "server installation stopped; see the setup log", 1},
      {"prerequisites changed after installation",
       [](ScriptedServer& s) {
         s.after_start = AJobToTheEnd();
         // The disk is full only after the job is ready, so the first inspection passes and the
         // closing one fails.
         s.when_ready = [](ScriptedServer& t) {
           t.probes["df -Pk /var/lib"] = std::string("Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                                                     "/dev/sda1 81000000 81000000 0 100% /\n");
         };
       },
       "failed", kStopped, "server prerequisites changed after installation", 1},
      {"connection lost while reading the status",
       [](ScriptedServer& s) { s.cut = [](std::string_view kind) { return kind == "status"; }; }, "reconnecting",
       "Connection interrupted. Reconnecting automatically…", "ssh: the connection was lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = ScriptedServer();
    pauses_.clear();
    // High enough that cases meant to fail end by themselves; a worker that wrongly retried would
    // be stopped here and miss the expected state.
    max_pauses_ = 40;
    Make();
    c.server(server_);
    // Cancels at the first reconnect pause, which leaves the transient state in the record. This
    // case is last because the context stays cancelled.
    if (c.state == "reconnecting") max_pauses_ = 1;
    remotedeployment::SetupStatus after = Run(Attempt());
    EXPECT_EQ(after.state, c.state);
    EXPECT_EQ(after.message, c.message);
    EXPECT_EQ(after.details, c.details);
    EXPECT_EQ(server_.starts, c.starts);
    // A failed attempt is never retried; its connection is closed.
    if (c.state == "failed") {
      EXPECT_EQ(server_.dials, 1);
      EXPECT_EQ(server_.closes, 1);
      // Two seconds is the poll of a running job. A retry would show up as a pause of 10.
      for (seconds p : pauses_) EXPECT_EQ(p, seconds(2));
    }
  }
}

TEST_F(SetupWorkerTest, FailureTellsTheMarkAndChecksItFound) {
  Make();
  server_.mark = std::string("2.0.0\n");
  remotedeployment::SetupStatus after = Run(Attempt());
  EXPECT_EQ(after.managed_by, "2.0.0");
  // The mark is compared before the inspection, so a server managed by a newer launcher is not
  // even probed.
  EXPECT_EQ(server_.inspections, 0);

  server_ = ScriptedServer();
  Make();
  // In kB; 1887435 / 1048576 is just under 1.8, shown rounded as 1.8 GiB and below the minimum.
  server_.probes["awk '/^MemTotal:/ {print $2}' /proc/meminfo"] = std::string("1887435\n");
  after = Run(Attempt());
  EXPECT_EQ(after.details, "server prerequisites need attention");
  EXPECT_THAT(after.checks, ::testing::Contains(Check{"Memory", "blocked",
                                                      "Wintrope needs a server with at least 2 GB of memory. This one "
                                                      "has 1.8 GiB."}));
  // A failed inspection stops the pass before a release is looked up.
  EXPECT_THAT(resolved_, IsEmpty());
}

TEST_F(SetupWorkerTest, ChangedHostKeyFailsBeforeAnyCredential) {
  Make();
  const PublicKey other = MakeHostKey();
  // Set after Make, which wrote the trust file with the old key and would have put that key back
  // on the server.
  server_.host_key = other;
  remotedeployment::SetupStatus after = Run(Attempt());
  EXPECT_EQ(server_.sign_ins, 0);
  EXPECT_EQ(after.state, "failed");
  EXPECT_EQ(after.message, HostKeyChangedMessage());
  EXPECT_THAT(after.details, HasSubstr("server host key no longer matches the confirmed identity"));
  EXPECT_THAT(pauses_, IsEmpty());
  // The new key is kept with its endpoint, and the public status shows its fingerprint so that the
  // user can compare it.
  std::optional<ChangedKey> note = m_->Changed(id_);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->endpoint, kEndpoint);
  EXPECT_EQ(note->key, other);
  EXPECT_EQ(m_->SetupStatus(id_).changed_host_key.value_or(HostKey{}).fingerprint, other.Fingerprint());
}

// The record's key takes the place of a confirmation by the user: it is passed to the dial as the
// expected key and then saved to the trust file, so later dials find it there.
TEST_F(SetupWorkerTest, CreatedServersPresetKeyIsRememberedOnItsFirstDial) {
  Make(/*trusted=*/false);
  server_.after_start = AJobToTheEnd();
  remotedeployment::SetupStatus record = Attempt();
  record.cloud_provider = "digitalocean";
  record.host_key = host_key_.KeyLine();
  remotedeployment::SetupStatus after = Run(record, true);
  EXPECT_EQ(after.state, "ready");
  ASSERT_FALSE(server_.expected_keys.empty());
  EXPECT_EQ(server_.expected_keys[0], host_key_);
  base::Result<std::string> trust = base::ReadFile(Defaults().trust_path);
  ASSERT_TRUE(trust);
  EXPECT_EQ(*trust, base::OrderedJson({{kEndpoint, host_key_.KeyLine()}}).dump());
  EXPECT_EQ(pauses_.front(), seconds(20));

  // Without a record's key nothing vouches for the server: refused, final.
  server_ = ScriptedServer();
  // Removes the trust saved by the first part; otherwise the server would still be known.
  std::filesystem::remove_all(dir_.Join("config"));
  Make(/*trusted=*/false);
  after = Run(Attempt());
  EXPECT_EQ(after.state, "failed");
  EXPECT_EQ(server_.sign_ins, 0);
  EXPECT_THAT(after.details, HasSubstr("server identity has not been confirmed at 192.0.2.10:22"));

  // A preset key that cannot be written to the trust file: the new
  // connection is closed and the attempt fails.
  server_ = ScriptedServer();
  Make(/*trusted=*/false);
  // Placed after Make, so the manager is created first and it is the worker's save that fails on
  // it.
  dir_.Write("config", "a file where the trust file's folder should be");
  after = Run(record);
  EXPECT_EQ(after.state, "failed");
  // The sign-in succeeds before the key is saved. The failed save must then close the connection
  // and stop before the first inspection.
  EXPECT_EQ(server_.sign_ins, 1);
  EXPECT_EQ(server_.closes, 1);
  EXPECT_EQ(server_.inspections, 0);
  EXPECT_NE(after.details, "");
}

TEST_F(SetupWorkerTest, SuccessRecordsTheReleaseAndWhatItReplaced) {
  // r2 equals the fixture's resolves_to_, so a first setup that looks up its release is expected
  // to end on r2.
  const Release r0 = MakeRelease("1.0.0", '0'), r1 = MakeRelease("1.1.0", '1'), r2 = MakeRelease("1.2.0", '2');
  struct Case {
    std::string name;
    std::function<void(remotedeployment::SetupStatus&)> record;
    Release running, previous;
    std::string running_channel;
    std::vector<std::string> resolved;
    // A record without a release is inspected before the lookup and again after the job. One with
    // a release pinned skips the first inspection, which leaves 1.
    int inspections;
  } cases[] = {
      {"first setup", [](auto&) {}, r2, {}, "latest", {"stable/amd64"}, 2},
      {"first setup on the beta channel", [](auto& s) { s.channel = "beta"; }, r2, {}, "beta", {"beta/amd64"}, 2},
      {"update to a pinned release",
       [&](auto& s) {
         // The release that was running, r1, becomes the previous one once r2 is ready. A revert
         // instead leaves no previous release, and a repair of the same release keeps the old one.
         s.action = "update", s.release = r2, s.running = r1, s.running_channel = "latest", s.installed = true;
       },
       r2, r1, "latest", {}, 1},
      {"revert",
       [&](auto& s) { s.action = "revert", s.release = r1, s.running = r2, s.previous = r1, s.installed = true; }, r1,
       {}, "latest", {}, 1},
      {"repair of the same release",
       [&](auto& s) { s.action = "repair", s.release = r1, s.running = r1, s.previous = r0, s.installed = true; },
       r1, r0, "latest", {}, 1},
      {"resumed after a reboot lost the unit",
       [&](auto& s) { s.state = "reconnecting", s.phase = "download", s.release = r2; }, r2, {}, "latest", {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = ScriptedServer();
    server_.after_start = AJobToTheEnd();
    resolved_.clear();
    pauses_.clear();
    Make();
    remotedeployment::SetupStatus record = Attempt();
    c.record(record);
    const std::string action = record.action;
    remotedeployment::SetupStatus after = Run(record);
    EXPECT_EQ(after.state, "ready");
    EXPECT_EQ(after.phase, "ready");
    EXPECT_EQ(after.message, "Wintrope is ready.");
    EXPECT_EQ(after.details, "");
    EXPECT_EQ(after.log, "Wintrope is ready.\n");
    EXPECT_TRUE(after.installed);
    EXPECT_EQ(after.action, action);
    EXPECT_EQ(after.release, c.running);
    EXPECT_EQ(after.running, c.running);
    EXPECT_EQ(after.running_channel, c.running_channel);
    EXPECT_EQ(after.previous, c.previous);
    EXPECT_EQ(after.attempt, kAttempt);
    EXPECT_THAT(after.checks, Not(IsEmpty()));
    // The channel "latest" is asked for as "stable", while the record keeps "latest". A pinned
    // release causes no lookup.
    EXPECT_EQ(resolved_, c.resolved);
    EXPECT_EQ(server_.inspections, c.inspections);
    EXPECT_EQ(server_.starts, 1);
    EXPECT_EQ(server_.dials, 1);
    // Not a connection the tunnel can use: closed by the hand-over.
    EXPECT_EQ(server_.closes, 1);
    EXPECT_EQ(pauses_, std::vector<seconds>(3, seconds(2)));
  }
}

TEST_F(SetupWorkerTest, DroppedConnectionDuringTheDownloadFollowsTheSameJob) {
  Make();
  server_.after_start = {{"activating", "prepare", "Installing."},
                         {"activating", "download", "pulling with ssh-pw-1\x1b[2K\nlayer 1"},
                         {"activating", "download", "layer 2"},
                         {"activating", "start", "Starting."},
                         {"active", "ready", "Wintrope is ready.\n"}};
  // Answered reads are inactive, prepare and download, so the cut hits the fourth. A cut read is
  // not counted and status_reads is still 3 after the redial; without once, the new connection
  // would be cut as well.
  server_.cut = [this, once = true](std::string_view kind) mutable {
    if (kind != "status" || server_.status_reads != 3 || !once) return false;
    once = false;
    return true;
  };
  remotedeployment::SetupStatus after = Run(Attempt());
  EXPECT_EQ(after.state, "ready");
  // The second pass finds the job activating and follows it instead of starting another.
  EXPECT_EQ(server_.starts, 1);
  EXPECT_EQ(server_.dials, 2);
  EXPECT_EQ(resolved_.size(), 1u);  // pinned by the first pass
  EXPECT_EQ(server_.inspections, 2);
  // Two polls, then the 10-second retry pause, then one poll. On the new connection the first
  // read, "layer 2", only shows that the job exists; the next reads "start" and is followed by the
  // last pause.
  EXPECT_EQ(pauses_, (std::vector<seconds>{seconds(2), seconds(2), seconds(10), seconds(2)}));
  ASSERT_EQ(at_pause_.size(), 4u);
  EXPECT_EQ(at_pause_[1].phase, "download");
  EXPECT_EQ(at_pause_[1].message, "Downloading Wintrope…");
  // The password is replaced and the escape byte blanked, while the line break inside the log
  // stays.
  EXPECT_EQ(at_pause_[1].log, "pulling with [redacted] [2K\nlayer 1");
  EXPECT_EQ(at_pause_[2].state, "reconnecting");
  // The phase survives the interruption, so progress does not appear to fall back to connecting.
  EXPECT_EQ(at_pause_[2].phase, "download");
  EXPECT_EQ(at_pause_[2].message, "Connection interrupted. Reconnecting automatically…");
  EXPECT_EQ(at_pause_[2].details, "ssh: the connection was lost");
  EXPECT_EQ(at_pause_[3].state, "running");
  EXPECT_EQ(at_pause_[3].phase, "start");
  // The error text is cleared once the job is being followed again.
  EXPECT_EQ(at_pause_[3].details, "");
}

TEST_F(SetupWorkerTest, EndOfTheContextLeavesTheAttemptAsItWas) {
  Make();
  // A single step repeats, so the job never ends and only the cancelled context stops the worker.
  server_.after_start = {{"activating", "download", "Pulling."}};
  max_pauses_ = 2;
  remotedeployment::SetupStatus after = Run(Attempt());
  EXPECT_EQ(after.state, "running");
  EXPECT_EQ(after.phase, "download");
  EXPECT_EQ(after.message, "Downloading Wintrope…");
  // The chosen release is already in the record, so a later worker can resume without another
  // lookup.
  EXPECT_EQ(after.release, resolves_to_);
  EXPECT_EQ(server_.closes, 1);
  EXPECT_EQ(server_.starts, 1);
}

TEST_F(SetupWorkerTest, NoReleaseServiceIsFinal) {
  Make(true, [](Options& o) { o.resolve_release = nullptr; });
  remotedeployment::SetupStatus after = Run(Attempt());
  EXPECT_EQ(after.state, "failed");
  EXPECT_EQ(after.details, "published Wintrope releases are not configured");
}

TEST_F(SetupWorkerTest, FailureThatCannotBeStoredIsKeptInMemoryAndLogged) {
  // Gives the manager a setup file, which the other tests leave unset.
  Make(true, [this](Options& o) { o.setup_path = dir_.Join("setup/server_setup.json"); });
  // Added after Make, so saving a record fails once the worker runs.
  dir_.Write("setup", "a file where the setup file's folder should be");
  remotedeployment::SetupStatus after = Run(Attempt());
  EXPECT_EQ(after.state, "failed");
  EXPECT_EQ(after.message, "Setup stopped before Wintrope was ready.");
  // The failed save itself becomes the reason the attempt ends. Storing that failure fails too, so
  // it stays in memory and goes to the log.
  EXPECT_THAT(after.details, HasSubstr("save server setup: "));
  EXPECT_THAT(log_, ::testing::Contains(HasSubstr("launcher: could not persist setup failure: save server setup: ")));
  // The record has to be saved before the job starts, so that a restarted launcher could find the
  // job again.
  EXPECT_EQ(server_.starts, 0);
}

}  // namespace
}  // namespace wl::remotedeployment
