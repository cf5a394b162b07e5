// The deployment against the real Docker engine of the test bed and the
// stand-in server image (scripts/testbed; CTest starts them first). The
// stand-in reads marker files in the data folder to fail on purpose; faults
// of the engine's answers are put into the client command of the test's host.
//
// Each test holds the engine lock: they all use the managed container's
// fixed name, volume and port.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "base/files.h"
#include "system/process/process.h"
#include "base/text.h"
#include "launcher/deployment/deployment.h"
#include "launcher/deployment/engine_testutil.h"
#include "launcher/deployment/status.h"
#include "launcher/deployment/testutil.h"
#include "launcher/deployment/words.h"
#include "launcher/docker/discover.h"
#include "launcher/docker/unavailable.h"

namespace wl::deployment {
namespace {

using namespace testutil;

// Expected word for word: the label cases compare it with the error of all three checks, and the
// status test finds it again as both the message and the view's details.
const std::string kForeign = "the container name \"wintrope-launcher-headless\" is already used by another application";
const std::string kPorts =
    "the managed container has an unexpected port mapping; inspect it in Docker before continuing";
const std::string kIsolation =
    "the managed container has unexpected runtime isolation settings; inspect it in Docker before continuing";
const std::string kEnv = "the managed container has a different runtime user, home, or listener configuration";
// Compared through FormMessage, the sentence the user reads. The error's Text() may carry more
// behind it, so the tests print that only when a comparison fails.
const std::string kStopped =
    "Wintrope stopped before it was ready. Check its container logs in Docker. Your data is kept.";
const std::string kHeld =
    "Wintrope Desktop or another Wintrope is already using your Wintrope folder. Quit it, then try again. Your "
    "data is kept.";

// Each test gets a fixture of its own: a fresh folder, a Deployment opened on it and a connected
// client. A test normally marks the data folder, then calls Create, Start and Wait in that order.
// These helpers drive Docker directly through client_, so they write nothing to the deployment's
// records; a test that needs a record retains it itself.
class DeploymentEngine : public ::testing::Test, protected EngineBed {
 protected:
  // The order matters: the bed comes first because the deployment is opened on its host, and the
  // client is connected through the open deployment. The data folder and the identity file come
  // before any Create, since Docker refuses a bind given with --mount whose source does not exist.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartEngineBed());
    Options o = TestOptions(dir_, host_);
    // The test bed's engine is older than the launcher's minimum.
    o.minimum_engine_major = 20;
    d_ = MustOpen(o);
    ASSERT_TRUE(d_);
    ASSERT_NO_FATAL_FAILURE(ConnectEngineBed(*d_));
    // Looks up WL_STANDIN_ID and WL_STANDIN_NOHEALTH_ID, and pulls by the matching _REF only when
    // the engine lacks that ID, so later tests find the images in place.
    for (const char* which : {"", "_NOHEALTH"}) {
      const std::string id = standin_[std::string("WL_STANDIN") + which + "_ID"];
      if (client_->Image(Bg(), id)) continue;
      base::Result<std::string> pulled = client_->Run(
          Bg(), {"image", "pull", "--platform", "linux/amd64", standin_[std::string("WL_STANDIN") + which + "_REF"]});
      ASSERT_TRUE(pulled) << pulled.error().Text();
    }
    // These calls return a base::Error, which is true when something went wrong; ASSERT_FALSE
    // therefore demands success.
    ASSERT_FALSE(base::MakeDirs(d_->container().data));
    ASSERT_FALSE(d_->PrepareIdentity(Bg(), false));
  }
  // GoogleTest calls this even when SetUp ended in a fatal failure, so it also runs after a
  // half-finished setup.
  void TearDown() override { StopEngineBed(); }
  std::string Image() { return standin_["WL_STANDIN_ID"]; }

  // Creates the managed container from the definition, after edit.
  void Create(const std::function<void(std::vector<std::string>&)>& edit = nullptr, std::string image = "") {
    // An empty image means the one with a health check. edit receives the complete argument list,
    // so it can replace a value as well as add options.
    std::vector<std::string> args = d_->container().CreateArgs(image.empty() ? Image() : image);
    if (edit) edit(args);
    base::Result<std::string> made = client_->Run(Bg(), args);
    ASSERT_TRUE(made) << made.error().Text();
  }
  // Starts the container, keeping where the log of this start begins, as a
  // starting action does.
  void Start() {
    // Inspected before the start, because a server that exits at once would put the end of its own
    // run in place of the previous one's, and its log lines would then fall before the mark.
    base::Result<std::optional<docker::Container>> before = client_->Inspect(Bg(), kName);
    ASSERT_TRUE(before) << before.error().Text();
    logs_since_ = PreviousRunEnd(*before);
    base::Result<std::string> started = client_->Run(Bg(), {"container", "start", kName});
    ASSERT_TRUE(started) << started.error().Text();
  }
  // Needs a Start before it: the log position it passes on is the one Start kept. The overload
  // below takes another Readiness, for a test that wants a shorter limit.
  base::Error Wait(const base::Context& ctx = Bg()) { return Wait(d_->readiness(), ctx); }
  base::Error Wait(const Readiness& readiness, const base::Context& ctx = Bg()) {
    return readiness.WaitForBrowser(ctx, *client_, logs_since_);
  }
  // --force also removes a running container. The named home volume is not deleted with it, so the
  // next Create in the same test mounts the same volume again.
  void Remove() { ASSERT_TRUE(client_->Run(Bg(), {"container", "rm", "--force", kName})); }
  // Docker counts the restarts made by its restart policy here, not starts by hand. A failed query
  // gives -1, which is below every expected count: a polling loop goes on, and a final comparison
  // fails.
  int Restarts() {
    base::Result<std::string> n = client_->Run(Bg(), {"container", "inspect", "--format", "{{.RestartCount}}", kName});
    return n ? std::atoi(std::string(base::TrimSpace(*n)).c_str()) : -1;
  }
  // Gives "?" both for a failed query and for a missing container. It equals no Docker state, so a
  // comparison with a real state fails visibly instead of passing by accident.
  std::string Status() {
    base::Result<std::optional<docker::Container>> k = client_->Inspect(Bg(), kName);
    return k && *k ? (*k)->state.status : "?";
  }
  // The data folder is mounted into the container, so a mark can be set or changed between two
  // runs of the same container. It stays until Unmark, also across Remove and a new Create.
  void Mark(const std::string& marker, const std::string& content = "") {
    EngineBed::Mark(d_->container().data, marker, content);
  }
  void Unmark(const std::string& marker) { EngineBed::Unmark(d_->container().data, marker); }

  // Declared before d_ and so destroyed after it: the folder is still there while the deployment
  // closes.
  TempDir dir_;
  std::unique_ptr<Deployment> d_;
  std::string logs_since_;
};

// Replaces the argument after flag (its first occurrence).
auto Set(std::string flag, std::string value) {
  // Captured by value, since the returned edit runs after Set has returned. The lambda returns
  // nothing, as ASSERT_NE requires.
  return [flag, value](std::vector<std::string>& args) {
    // The first match matters for flags given several times. For --mount it is the home volume,
    // which the read-only cases rely on; the data and identity binds have to be found by their
    // full value instead.
    auto it = std::find(args.begin(), args.end(), flag);
    ASSERT_NE(it, args.end());
    *(it + 1) = value;
  };
}
// Puts more arguments in front of the image.
auto Add(std::vector<std::string> more) {
  // Relies on the image being the last argument: Docker reads options only in front of it and
  // takes what follows as the container's command. An --env added here comes after the
  // definition's own and therefore wins.
  return [more](std::vector<std::string>& args) { args.insert(args.end() - 1, more.begin(), more.end()); };
}

TEST_F(DeploymentEngine, TheDefinitionsContainerPassesAndBecomesReady) {
  Create();
  // The settings can be checked before the container has ever run. Only the browser address
  // depends on it running, which is why BrowserURL is refused next.
  base::Result<std::optional<docker::Container>> created = d_->checks().InspectRunnable(Bg(), *client_);
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_TRUE(created->has_value());
  EXPECT_EQ((*created)->state.status, "created");
  base::Result<std::string> url = d_->BrowserURL(Bg());
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().Text(), "Wintrope is not running; choose Start to try again");

  Start();
  auto begin = base::Clock::now();
  base::Error waited = Wait();
  ASSERT_FALSE(waited) << waited.Text();
  EXPECT_LT(base::Clock::now() - begin, std::chrono::seconds(60));
  EXPECT_EQ(d_->BrowserURL(Bg()).value_or(""), "http://127.0.0.1:8787");
  EXPECT_EQ(ProbeBrowser(Bg(), "http://127.0.0.1:8787").value_or(""), "200 OK");
  // The container sees the identity file the launcher keeps.
  base::Result<std::string> identity =
      client_->Run(Bg(), {"container", "exec", kName, "cat", "/run/wintrope/host-identity.json"});
  ASSERT_TRUE(identity) << identity.error().Text();
  // The client hands over the output untrimmed, so the file's final newline is part of the
  // comparison. Other callers in these tests use TrimSpace before reading a value.
  EXPECT_EQ(*identity, R"({"version":1,"platform":"linux","identifier":"4c4c4544003957108052b4c04f384e32"})"
                       "\n");

  // The disk report counts the volume and the launcher's image.
  dir_.Write("home/.wintrope/notes.txt", std::string(1234, 'n'));
  // Create bypasses the records, so the image has to be recorded here for the report to count it
  // as the launcher's.
  Record r = d_->records().CurrentRecord();
  r.image_id = Image();
  ASSERT_FALSE(d_->records().Retain(r));
  auto [use, err] = d_->DiskUsage(Bg());
  ASSERT_FALSE(err) << err.Text();
  // Lower bounds only: the size of the volume depends on what the server wrote, and the data
  // folder may hold more than the 1234 bytes of notes.txt.
  EXPECT_GE(use.home_volume, 0);
  EXPECT_EQ(use.image_count, 1);
  EXPECT_GT(use.images, 0);
  EXPECT_GE(use.data_folder, 1234);
}

// The three checks build on each other: one that refuses a container makes the stricter ones
// refuse it with the same text. A read-only home has level 1, so InspectManaged must accept it,
// while InspectOwned and InspectRunnable must both report the mount.
TEST_F(DeploymentEngine, EachCheckFailsOnAContainerThatDiffersInOnePoint) {
  const std::string data = d_->container().data;
  const std::string identity = d_->container().identity_file;
  // Docker reports a volume's source as a path below its own root folder, which differs between
  // installations. With /var/lib/docker as root, the source is /var/lib/docker/volumes/, the
  // volume's name, then /_data.
  base::Result<std::string> root = client_->Run(Bg(), {"info", "--format", "{{.DockerRootDir}}"});
  ASSERT_TRUE(root) << root.error().Text();
  const std::string volume_source = std::string(base::TrimSpace(*root)) + "/volumes/" + kVolume + "/_data";
  TempDir elsewhere;
  struct Case {
    const char* what;
    std::function<void(std::vector<std::string>&)> edit;
    // Which level first refuses it, and with what: managed, owned, runnable.
    int level;
    std::string text;
  } cases[] = {
      {"label", Set("--label", "com.wintrope.launcher=headless-v2"), 0, kForeign},
      {"no label", Set("--label", "other=1"), 0, kForeign},
      {"read-only home", Set("--mount", "type=volume,src=" + kVolume + ",dst=/home/wintrope,volume-nocopy,readonly"), 1,
       "container \"wintrope-launcher-headless\": mount at \"/home/wintrope\" does not match this Launcher's "
       "configuration.\nExpected: type=volume volume=\"wintrope-launcher-headless-home\" writable=true\n"
       "Docker reported: type=\"volume\" source=" +
           base::Quote(volume_source) + " volume=\"wintrope-launcher-headless-home\" writable=false"},
      {"another data folder",
       [&](std::vector<std::string>& args) {
         // Found by its full value because Set would replace the first --mount, the home volume.
         // If the definition words this mount differently, the assertion fails instead of the case
         // running on an unchanged container.
         auto it = std::find(args.begin(), args.end(), "type=bind,src=" + data + ",dst=/home/wintrope/.wintrope");
         ASSERT_NE(it, args.end());
         *it = "type=bind,src=" + elsewhere.path() + ",dst=/home/wintrope/.wintrope";
       },
       1,
       "container \"wintrope-launcher-headless\": mount at \"/home/wintrope/.wintrope\" does not match this "
       "Launcher's configuration.\nExpected: type=bind source=" +
           base::Quote(data) +
           " writable=true\n"
           "Docker reported: type=\"bind\" source=" +
           base::Quote(elsewhere.path()) + " volume=\"\" writable=true"},
      {"a fourth mount", Add({"--mount", "type=bind,src=" + elsewhere.path() + ",dst=/srv"}), 1,
       "container \"wintrope-launcher-headless\": expected 3 data mounts, found 4"},
      {"a CA bundle instead of the identity",
       [&](std::vector<std::string>& args) {
         // Replaces the identity mount rather than adding one. The count stays at three, so the
         // refusal must come from the destination and not from the number of mounts, as in the
         // case above.
         auto it = std::find(args.begin(), args.end(),
                             "type=bind,src=" + identity + ",dst=/run/wintrope/host-identity.json,readonly");
         ASSERT_NE(it, args.end());
         *it = "type=bind,src=" + identity + ",dst=/etc/ssl/certs/ca-certificates.crt,readonly";
       },
       1, "container \"wintrope-launcher-headless\": unexpected CA bundle mount"},
      {"another user", Set("--user", "1000:1000"), 2, kIsolation},
      {"privileged", Add({"--privileged"}), 2, kIsolation},
      {"host processes", Add({"--pid", "host"}), 2, kIsolation},
      {"another port", Set("--publish", "127.0.0.1:8788:8080"), 2, kPorts},
      {"every address", Set("--publish", "8787:8080"), 2, kPorts},
      {"an extra port", Add({"--publish", "127.0.0.1:9000:9000"}), 2, kPorts},
      {"publish all", Add({"--publish-all"}), 2, kPorts},
      // The engine keeps one entry per name (the last), so a doubled entry
      // cannot reach a real container; another value can.
      {"another user number", Add({"--env", "WINTROPE_UID=1001"}), 2, kEnv},
      {"another listener", Add({"--env", "WINTROPE_HEADLESS_ADDR=127.0.0.1:8080"}), 2, kEnv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Create(c.edit);
    // A failed ASSERT in Create or in an edit returns from that function only, so the loop has to
    // stop by itself before it inspects a container that is missing or unedited.
    if (HasFatalFailure()) return;
    base::Result<std::optional<docker::Container>> levels[] = {
        d_->checks().InspectManaged(Bg(), *client_), d_->checks().InspectOwned(Bg(), *client_),
        d_->checks().InspectRunnable(Bg(), *client_)};
    for (int level = 0; level < 3; ++level) {
      if (level < c.level) {
        EXPECT_TRUE(levels[level]) << "level " << level << ": " << levels[level].error().Text();
      } else {
        ASSERT_FALSE(levels[level]) << "level " << level;
        EXPECT_EQ(levels[level].error().Text(), c.text) << "level " << level;
      }
    }
    // The container's name is fixed, so the next case can create its own only after this one is
    // gone.
    Remove();
  }
}

TEST_F(DeploymentEngine, AnUnhealthyServerFailsTheWait) {
  Mark("test-unhealthy");
  Create();
  Start();
  base::Error err = Wait();
  EXPECT_EQ(FormMessage(err), kUnhealthy) << err.Text();
  EXPECT_EQ(Status(), "running") << "the wait leaves the container as it is";
}

TEST_F(DeploymentEngine, ACrashingServerStoppedBeforeItWasReady) {
  Mark("test-crash", "wintrope stand-in: something broke");
  Create();
  Start();
  base::Error err = Wait();
  EXPECT_EQ(FormMessage(err), kStopped) << err.Text();
}

// The server prints the line at once, before Docker stamps the run's start,
// or a moment later; on a fresh container or one that ran before.
TEST_F(DeploymentEngine, AHeldDataFolderStopsTheContainer) {
  struct Case {
    const char* what;
    std::string delay;  // seconds before the line; empty: at once
    bool ran_before;
    // Docker's restarts before the wait looks, as when it looks late. A
    // restarted run's line comes before its stamped start more often than
    // the first run's.
    int restarts;
  } cases[] = {
      {"at once, first run", "", false, 0},
      {"later, first run", "0.5", false, 0},
      {"at once, after an earlier run", "", true, 0},
      {"at once, after restarts", "", false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Create();
    // The earlier run must become ready and then stop, so that Start finds a previous end to read
    // the log from. The mark is set only afterwards, or this run would already meet the held
    // folder.
    if (c.ran_before) {
      Start();
      ASSERT_FALSE(Wait()) << "the earlier run";
      ASSERT_TRUE(client_->Run(Bg(), {"container", "stop", "--time", "10", kName}));
    }
    Mark("test-claim-held", c.delay);
    Start();
    // Polls for at least a minute, 600 times 100 ms. With restarts at 0 the first successful query
    // ends the loop without a sleep; the assertion after it tells a reached count from exhausted
    // polls.
    for (int polls = 0; polls < 600 && Restarts() < c.restarts; ++polls) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GE(Restarts(), c.restarts);
    base::Error err = Wait();
    EXPECT_EQ(FormMessage(err), kHeld) << err.Text();
    // Docker restarts this server when it exits, so a lasting "exited" is the wait's doing: it
    // stops the container on a held folder, although it leaves an unhealthy one running.
    EXPECT_EQ(Status(), "exited");
    // All cases share one data folder. A mark left behind would stop the earlier run of the third
    // case, which has to become ready.
    Unmark("test-claim-held");
    Remove();
  }
}

// The line of an earlier run is not this start's: a later crash for another
// reason is not blamed on a held folder.
TEST_F(DeploymentEngine, AHeldFolderOfAnEarlierRunIsNotThisStartsReason) {
  Mark("test-claim-held");
  Create();
  Start();
  ASSERT_EQ(FormMessage(Wait()), kHeld) << "the earlier run stops on the held folder";
  ASSERT_EQ(Status(), "exited");
  Unmark("test-claim-held");
  Mark("test-crash", "wintrope stand-in: something else broke");
  // The same container starts again, so its log still holds the line about the held folder. Start
  // moves logs_since_ to the end of that run, and only the crash lies after it.
  Start();
  base::Error err = Wait();
  EXPECT_EQ(FormMessage(err), kStopped) << err.Text();
}

TEST_F(DeploymentEngine, ASlowServerRunsOutOfTime) {
  Mark("test-slow");  // empty: it waits a day before serving
  Create();
  Start();
  // The wait's own limit ends it, while the caller's context never ends.
  const Readiness quick(d_->checks(), *host_, {.wait = std::chrono::seconds(3)});
  // The server is still running and has given no health verdict, so the three seconds simply pass.
  // The caller's cancellation below must lead to the same sentence.
  base::Error err = Wait(quick);
  EXPECT_EQ(FormMessage(err), kNotAvailable) << err.Text();

  // The caller's end ends it, long before the wait's own limit: the caller
  // cancels as the wait makes its third inspection.
  const base::ScopedContext caller = base::WithCancel(Bg());
  std::atomic<int> inspections{0};
  // Called with the arguments of each command of the host's client; an empty error lets the
  // command go ahead. The words are searched for anywhere, since options such as the endpoint may
  // stand in front of them.
  fault_ = [&](const std::vector<std::string>& args) {
    bool inspection = std::find(args.begin(), args.end(), "container") != args.end() &&
                      std::find(args.begin(), args.end(), "inspect") != args.end();
    // The && keeps other commands out of the count. The third inspection is not refused: it goes
    // ahead under a context that has just been cancelled.
    if (inspection && ++inspections == 3) caller.Cancel();
    return base::Error();
  };
  // A new client is needed because client_ does not pass through fault_; its inspections would be
  // neither counted nor cancelled.
  base::Result<docker::Client> watched = d_->Connect(Bg());
  ASSERT_TRUE(watched) << watched.error().Text();
  err = d_->readiness().WaitForBrowser(caller.ctx(), *watched, logs_since_);
  EXPECT_EQ(FormMessage(err), kNotAvailable) << err.Text();
  // Exactly three: after the cancellation the wait asks nothing more.
  EXPECT_EQ(inspections.load(), 3);
  EXPECT_EQ(Status(), "running");
}

// The engine answering a query with an error: the container is there and
// runs, and nothing reads the failure as "no container".
TEST_F(DeploymentEngine, AFailedContainerQueryIsNeverNoContainer) {
  Create();
  Start();
  ASSERT_FALSE(Wait());
  const base::Error refused =
      base::New("Docker command failed: exit status 1: Error response from daemon: i/o timeout");
  // Each query fails in turn while the other works, so a failure is tested both when listing
  // containers and when inspecting one.
  for (const char* failing : {"ls", "inspect"}) {
    SCOPED_TRACE(failing);
    fault_ = [&](const std::vector<std::string>& args) {
      // Without this word an inspection of an image would be refused too. Commands that do not
      // concern a container still work, which is why docker_ready stays true.
      bool container = std::find(args.begin(), args.end(), "container") != args.end();
      return container && std::find(args.begin(), args.end(), failing) != args.end() ? refused : base::Error();
    };
    deployment::Status st = d_->GetStatus(Bg());
    EXPECT_TRUE(st.docker_ready);
    EXPECT_EQ(st.container_state, "unavailable");
    EXPECT_EQ(st.message, refused.Text());
    EXPECT_EQ(st.view.primary_action, "support");

    base::Result<std::string> url = d_->BrowserURL(Bg());
    ASSERT_FALSE(url);
    // Compares the errors themselves, not just their text: the engine's answer must come back as
    // it was.
    EXPECT_EQ(url.error(), refused);

    base::Result<docker::Client> faulty = d_->Connect(Bg());
    ASSERT_TRUE(faulty) << faulty.error().Text();
    EXPECT_EQ(d_->readiness().WaitForBrowser(Bg(), *faulty, logs_since_), refused);
    // client_ is not subject to fault_, so Status can see the real state even while "inspect" is
    // being refused.
    EXPECT_EQ(Status(), "running") << "the wait stopped nothing";
  }
  fault_ = nullptr;
  EXPECT_EQ(d_->BrowserURL(Bg()).value_or(""), "http://127.0.0.1:8787");
}

// Only the image differs from the usual container. Docker gives no health status to an image
// without a health check, so the wait has nothing to wait for and must say so instead of running
// out of time.
TEST_F(DeploymentEngine, AnImageWithoutHealthCheck) {
  Create(nullptr, standin_["WL_STANDIN_NOHEALTH_ID"]);
  Start();
  base::Error err = Wait();
  EXPECT_EQ(FormMessage(err), "This image has no health check. Choose a Wintrope image in Advanced.") << err.Text();
}

TEST_F(DeploymentEngine, TheRecordedEngineStaysTheOnlyOne) {
  // Another local engine, stopped: a context of the test's own on a dead socket.
  TempDir sockets;
  const std::string other = "unix://" + sockets.Join("other.sock");
  // No endpoint is passed: context commands change the client's configuration and contact no
  // engine, so the dead socket does not matter here.
  ASSERT_TRUE(cmd_(Bg(), nullptr, {"context", "create", "other", "--docker", "host=" + other}));
  ASSERT_TRUE(cmd_(Bg(), nullptr, {"context", "use", "other"}));
  // No endpoint recorded yet: that engine's own failure.
  base::Result<docker::Client> first = d_->Connect(Bg());
  ASSERT_FALSE(first);
  const auto* unavailable = base::As<docker::EngineUnavailableError>(first.error());
  ASSERT_TRUE(unavailable) << first.error().Text();
  EXPECT_TRUE(unavailable->stopped);
  EXPECT_EQ(unavailable->endpoint, other);

  // Records the test bed's endpoint while "other" is still selected. The same Connect must now
  // report the mismatch, not that the selected engine is stopped.
  Record r = d_->records().CurrentRecord();
  r.endpoint = client_->Endpoint();
  ASSERT_FALSE(d_->records().Retain(r));
  base::Result<docker::Client> refused = d_->Connect(Bg());
  ASSERT_FALSE(refused);
  EXPECT_EQ(FormMessage(refused.error()),
            "Docker is using a different local engine. Switch back to the engine this Launcher uses, then check "
            "again.");

  ASSERT_TRUE(cmd_(Bg(), nullptr, {"context", "use", "default"}));
  base::Result<docker::Client> back = d_->Connect(Bg());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Endpoint(), r.endpoint);
}

TEST_F(DeploymentEngine, StatusFollowsTheContainerThroughItsStates) {
  deployment::Status st = d_->GetStatus(Bg());
  EXPECT_TRUE(st.docker_ready);
  EXPECT_EQ(st.docker_context, "default");
  EXPECT_EQ(st.container_state, "absent");
  EXPECT_EQ(st.message, "Ready to create the container.");
  EXPECT_EQ(st.view.primary_action, "install");

  // Create leaves the records alone, so the installed image is written by hand before the status
  // is read.
  Record r = d_->records().CurrentRecord();
  r.image_id = Image();
  r.installed = PreparedImage{.channel = "latest", .image_id = Image(), .prepared_at = "2026-12-14T12:47:38Z"};
  ASSERT_FALSE(d_->records().Retain(r));
  Create();
  st = d_->GetStatus(Bg());
  EXPECT_EQ(st.container_state, "created");
  EXPECT_EQ(st.image_id, Image());
  EXPECT_EQ(st.message, "The container is stopped. Choose Start container to open it again.");
  EXPECT_EQ(st.view.title, "Wintrope is stopped");
  EXPECT_TRUE(st.view.can_start);
  EXPECT_FALSE(st.view.can_stop);

  Start();
  base::Error waited = Wait();
  ASSERT_FALSE(waited) << waited.Text();
  // A failed start is over once Wintrope answers.
  d_->failures().RecordActionResult("start", std::chrono::system_clock::now(), base::New("an earlier try failed"));
  // Reading the status has an effect here: once the browser address answers, the recorded failure
  // disappears from the store as well as from the returned status.
  st = d_->GetStatus(Bg());
  EXPECT_EQ(st.container_state, "running");
  EXPECT_TRUE(st.browser_ready);
  EXPECT_EQ(st.message, "Your local browser address is available.");
  EXPECT_FALSE(st.last_failure);
  EXPECT_FALSE(d_->failures().LastFailure());
  EXPECT_EQ(st.view.title, "Wintrope is running");
  EXPECT_TRUE(st.view.can_stop);
  EXPECT_TRUE(st.view.can_open_terminal);
  EXPECT_TRUE(st.view.can_maintain);
  EXPECT_FALSE(st.view.can_start);

  // A stopped container reads "exited" where a fresh one read "created"; both must give the same
  // message.
  ASSERT_TRUE(client_->Run(Bg(), {"container", "stop", "--time", "10", kName}));
  st = d_->GetStatus(Bg());
  EXPECT_EQ(st.container_state, "exited");
  EXPECT_FALSE(st.browser_ready);
  EXPECT_EQ(st.message, "The container is stopped. Choose Start container to open it again.");
  EXPECT_EQ(st.view.primary_label, "Start and open");
}

TEST_F(DeploymentEngine, StatusOfAnUnhealthyServer) {
  Mark("test-unhealthy");
  Create();
  Start();
  // Waits for the health verdict first, so the status is read when the server is known to be
  // unhealthy. Docker's state remains "running", because health is kept apart from it.
  base::Error err = Wait();
  ASSERT_EQ(FormMessage(err), kUnhealthy) << err.Text();
  deployment::Status st = d_->GetStatus(Bg());
  EXPECT_EQ(st.container_state, "running");
  EXPECT_FALSE(st.browser_ready);
  EXPECT_EQ(st.message, "The container is running, but its local browser address is not responding yet.");
  EXPECT_EQ(st.view.title, "Wintrope isn’t responding yet");
}

TEST_F(DeploymentEngine, StatusOfContainersThatFailTheChecks) {
  // Without the label the container counts as another application's, so neither stopping nor
  // repairing it is offered.
  Create(Set("--label", "other=1"));
  deployment::Status st = d_->GetStatus(Bg());
  EXPECT_TRUE(st.docker_ready);
  EXPECT_EQ(st.container_state, "unavailable");
  EXPECT_EQ(st.message, kForeign);
  EXPECT_EQ(st.view.primary_action, "support");
  EXPECT_EQ(st.view.details, kForeign);
  EXPECT_FALSE(st.view.can_stop);
  EXPECT_FALSE(st.view.can_repair);
  Remove();

  // Port 8788 in place of 8787 fails only the strictest check. The container is still recognized
  // as the launcher's own, so it may be stopped and repaired.
  Create(Set("--publish", "127.0.0.1:8788:8080"));
  Start();
  st = d_->GetStatus(Bg());
  EXPECT_EQ(st.container_state, "unavailable");
  EXPECT_EQ(st.message, kPorts);
  EXPECT_EQ(st.view.primary_action, "repair");
  EXPECT_TRUE(st.view.can_repair);
  EXPECT_TRUE(st.view.can_stop);
  Remove();

  // Set and Add each return an edit, applied here at once to the same list, which gives one
  // container two faults at different levels.
  Create([](std::vector<std::string>& args) {
    Set("--mount", "type=volume,src=" + kVolume + ",dst=/home/wintrope,volume-nocopy,readonly")(args);
    Add({"--publish", "127.0.0.1:9000:9000"})(args);
  });
  st = d_->GetStatus(Bg());
  EXPECT_EQ(st.container_state, "unavailable");
  EXPECT_TRUE(base::HasPrefix(st.message, "container \"wintrope-launcher-headless\": mount at \"/home/wintrope\""))
      << st.message;
  // Both faults are reported, the mount first and the ports on a new line. The wrong port alone
  // would allow a repair; together with the wrong mount it leads to support.
  EXPECT_TRUE(st.message.ends_with("writable=false\n" + kPorts)) << st.message;
  EXPECT_EQ(st.view.primary_action, "support");
  EXPECT_FALSE(st.view.can_repair);
}

}  // namespace
}  // namespace wl::deployment
