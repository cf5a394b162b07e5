// The user's actions against the real Docker engine of the test bed, its
// registry and the stand-in server image, with a signed release service on
// loopback HTTPS in front (the fake of the publisher). The stand-in reads
// marker files in the data folder to fail on purpose.
//
// Each test holds the engine lock: they all use the managed container's
// fixed name, volume and port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "launcher/deployment/deployment.h"
#include "launcher/deployment/engine_testutil.h"
#include "launcher/deployment/testutil.h"
#include "launcher/deployment/words.h"
#include "testing/releaseservice/payload.h"
#include "testing/releaseservice/signer.h"
#include "testing/support/https_fixture.h"

namespace wl::deployment {
namespace {

using namespace testutil;

// Used both for the launcher's options and for the signed payload, so the two agree on the
// repository.
const std::string kRepository = "127.0.0.1:5000/wintrope/headless";
const std::string kManifests = "/api/headless/v1/updates";
// This text and kBusy repeat the literals in actions.cc and have to change with them.
const std::string kConfirm = "Confirm that Wintrope may stop, then try again.";
const std::string kBusy = "Another Launcher action is still running. Try again when it finishes.";

// Keeps what follows the "@": "repo@sha256:ab" gives "sha256:ab". Without an "@", find returns
// npos, adding one wraps to zero, and the whole string comes back.
std::string DigestOf(const std::string& reference) { return reference.substr(reference.find('@') + 1); }

// Compares whole elements, not parts of them, so a log line must be given with its "launcher: "
// prefix and a command argument in full.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Drives Deployment::Execute as the interface would, with a real engine and registry behind it and
// a local HTTPS server for manifests and notes. Each test publishes a release, runs actions
// through Act and then compares three views: the record in memory, the record on disk and what
// Docker reports.
class ActionsEngine : public test::HttpsFixture, protected EngineBed {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(HttpsFixture::SetUp());
    ASSERT_NO_FATAL_FAILURE(StartEngineBed());
    // A fresh key for each test. Its public half goes into the launcher's options in Reopen, and
    // Publish signs with the private half, so the key must exist before Reopen runs.
    base::Result<releaseservice::SigningKey> key = releaseservice::SigningKey::Generate();
    ASSERT_TRUE(key) << key.error().Text();
    key_.emplace(std::move(*key));
    ASSERT_NO_FATAL_FAILURE(Reopen());
    ASSERT_NO_FATAL_FAILURE(ConnectEngineBed(*d_));
    // The image without a health check shares the stand-in's layer, so a pull
    // of the stand-in by digest fetches its manifest and configuration.
    Have(standin_["WL_STANDIN_NOHEALTH_REF"]);
    // The stand-in itself is pulled by the actions, for real.
    (void)client_->Run(Bg(), {"image", "rm", Image()});
    // The tests start without the image. If it were still present, a download or repair could pass
    // without pulling anything.
    ASSERT_FALSE(client_->Image(Bg(), Image())) << "the stand-in image is still there";
  }
  void TearDown() override { StopEngineBed(); }
  // A deployment over the same folders and the release service.
  void Reopen() {
    // The old deployment is destroyed before another opens the same folders, so two never work on
    // one settings record.
    d_.reset();
    Options o = TestOptions(dir_, host_);
    // The test bed's engine is older than the launcher's minimum.
    o.minimum_engine_major = 20;
    // Points the launcher at the fixture's server, with the key whose signatures Publish produces.
    // The manifest for a channel is looked up below this URL.
    o.headless_releases = {
        .url = server_->Url(kManifests), .repository = kRepository, .public_key = key_->PublicKeyBase64()};
    o.release_http = TrustingClient();
    d_ = MustOpen(o);
    ASSERT_TRUE(d_);
  }
  std::string Image() { return standin_["WL_STANDIN_ID"]; }
  std::string Reference() { return standin_["WL_STANDIN_REF"]; }
  void Have(const std::string& reference) {
    // Does nothing when the engine already has the image, so setup costs a pull only where one is
    // needed.
    if (client_->Image(Bg(), reference)) return;
    base::Result<std::string> pulled = client_->Run(Bg(), {"image", "pull", "--platform", "linux/amd64", reference});
    ASSERT_TRUE(pulled) << pulled.error().Text();
  }

  // The stable channel's manifest names version at the digest of reference.
  void Publish(const std::string& version, const std::string& reference) {
    // Only the digest is taken from the reference; the repository is always kRepository.
    // Publishing a reference from elsewhere would therefore name that digest in the local
    // registry.
    releaseservice::Payload p{.version = version,
                              .channel = "stable",
                              .repository = kRepository,
                              .images = {{.arch = "amd64", .digest = DigestOf(reference)}}};
    base::Result<std::string> signed_manifest = key_->Envelope(p.Json());
    ASSERT_TRUE(signed_manifest);
    // Publishing again replaces the answer on the same path, which is how a test moves the channel
    // from one release to the next.
    server_->Handle("GET", kManifests + "/stable.json",
                    [this, reply = test::Reply(200, "application/json", *signed_manifest)](
                        const httplib::Request& request, httplib::Response& response) {
                      ++manifest_requests_;
                      std::function<void()> before;
                      {
                        // The hook is taken out under the lock but runs after the lock is
                        // released. It may therefore take long or set another hook without a
                        // deadlock, and the swap leaves nothing behind for the following request.
                        std::lock_guard<std::mutex> lock(mu_);
                        before.swap(before_manifest_);
                      }
                      if (before) before();
                      reply(request, response);
                    });
  }
  // The release notes of version.
  void Notes(const std::string& version, const std::string& markdown) {
    server_->Handle("GET", "/api/headless/v1/changelog/" + version,
                    test::Reply(200, "text/markdown; charset=utf-8", markdown));
  }
  // Runs once on the server's thread, before the next manifest answer.
  void BeforeNextManifest(std::function<void()> f) {
    std::lock_guard<std::mutex> lock(mu_);
    before_manifest_ = std::move(f);
  }
  headlessreleases::Release Published(const std::string& version, const std::string& reference) {
    // The architecture is fixed to amd64, as in the payload that Publish signs, so the result can
    // be compared directly with the release in a record.
    return {version, "amd64", reference};
  }

  base::Error Act(ActionRequest request, const base::Context& ctx = Bg()) { return d_->Execute(ctx, request); }
  // Downloads the published release and applies it.
  void Install() {
    // The assertions here end only this helper, not the test. Callers wrap it in
    // ASSERT_NO_FATAL_FAILURE, or they would go on without an installation.
    base::Error downloaded = Act({.action = "download"});
    ASSERT_FALSE(downloaded) << downloaded.Text();
    Record r = d_->records().CurrentRecord();
    ASSERT_TRUE(r.prepared);
    // The confirmation is always given, so the helper also works as an upgrade over a container
    // that is already running.
    base::Error applied = Act({.action = "apply", .prepared_image_id = r.prepared->image_id,
                               .confirm_interruption = true});
    ASSERT_FALSE(applied) << applied.Text();
  }
  Record OnDisk() {
    // Reads the file itself and not the launcher's memory, to prove that a change was saved. An
    // unreadable file fails the test and gives an empty record, so the caller's comparison can
    // still run.
    base::Result<Record> r = ReadRecord(d_->records().path());
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Record();
  }
  std::optional<docker::Container> Managed() {
    // Looks up by the fixed name. A container that does not exist is an empty optional and no
    // error; a failed command fails the test.
    base::Result<std::optional<docker::Container>> k = client_->Inspect(Bg(), kName);
    EXPECT_TRUE(k) << k.error().Text();
    return k ? *k : std::nullopt;
  }
  std::string State() {
    std::optional<docker::Container> c = Managed();
    // "absent" is this helper's own word for no container. Other values are Docker's states, of
    // which the tests expect "created", "running" and "exited".
    return c ? c->state.status : "absent";
  }
  void Mark(const std::string& marker, const std::string& content = "") {
    // The marker goes into the folder that the container sees as its data. A test that needs it
    // before the first apply creates the folder itself, because the launcher makes it only during
    // the action.
    EngineBed::Mark(d_->container().data, marker, content);
  }
  void Unmark(const std::string& marker) { EngineBed::Unmark(d_->container().data, marker); }

  // The user's data: a file in the data folder and one in the home volume,
  // put there once the volume exists.
  void PutUserData() {
    // One file goes straight into the folder on the host and one through the container into the
    // volume, since the two are stored apart and could be lost separately. The exec needs a
    // running container.
    ASSERT_FALSE(base::WriteFileAtomic(base::JoinPath(d_->container().data, "notes.txt"), "the user's notes"));
    base::Result<std::string> added = client_->Run(
        Bg(), {"container", "exec", kName, "sh", "-c", "echo the user\\'s shell history > /home/wintrope/.history"});
    ASSERT_TRUE(added) << added.error().Text();
  }
  void ExpectUserData() {
    // A missing or unreadable file gives "(missing)", so the comparison fails with a clear value
    // instead of reading an empty result.
    base::Result<std::string> notes = base::ReadFile(base::JoinPath(d_->container().data, "notes.txt"));
    EXPECT_EQ(notes.value_or("(missing)"), "the user's notes");
    // Read through a container of its own, whatever the managed one is doing.
    base::Result<std::string> history =
        client_->Run(Bg(), {"container", "run", "--rm", "--mount", "type=volume,src=" + kVolume + ",dst=/v",
                            "--entrypoint", "cat", Image(), "/v/.history"});
    EXPECT_EQ(history.value_or("(missing)"), "the user's shell history\n");
  }

  // Declared before d_ and therefore destroyed after it, so the folders outlast the deployment
  // that works in them.
  TempDir dir_;
  std::optional<releaseservice::SigningKey> key_;
  std::unique_ptr<Deployment> d_;
  // Atomic because the server's thread counts while the test's thread reads and resets it.
  std::atomic<int> manifest_requests_ = 0;
  std::mutex mu_;
  std::function<void()> before_manifest_;  // guarded by mu_
};

TEST_F(ActionsEngine, DownloadThenApplyThenStart) {
  Publish("0.3.0", Reference());
  LogCapture log;
  // No channel is given, so Execute fills in the default. The log lines below then name "latest"
  // although the request left it empty.
  ASSERT_FALSE(Act({.action = "download"}));
  const Record downloaded = d_->records().CurrentRecord();
  ASSERT_TRUE(downloaded.prepared);
  // "latest" is the service's "stable": kept under its key, recorded as the
  // user named it.
  EXPECT_EQ(downloaded.prepared->channel, "latest");
  EXPECT_EQ(downloaded.prepared->image_id, Image());
  EXPECT_EQ(downloaded.prepared->release, Published("0.3.0", Reference()));
  EXPECT_EQ(downloaded.prepared->prepared_at.size(), 20u);
  EXPECT_EQ(downloaded.releases, (std::map<std::string, headlessreleases::Release>{
                                     {"stable/amd64", Published("0.3.0", Reference())}}));
  // The list of downloaded images is what later lets RemoveUnusedImages find them; an image
  // missing from it would never be removed.
  EXPECT_EQ(downloaded.images, std::vector<std::string>{Image()});
  EXPECT_EQ(downloaded.endpoint, client_->Endpoint());
  EXPECT_FALSE(downloaded.installed);
  EXPECT_EQ(OnDisk(), downloaded);
  EXPECT_EQ(State(), "absent") << "a download leaves the container alone";
  // The pull's output reaches build_output through BuildOutputWriter. The digest in it shows that
  // this pull wrote there.
  EXPECT_NE(d_->build_output().find(DigestOf(Reference())), std::string::npos) << d_->build_output();
  std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(lines.front(), "launcher: action=\"download\" channel=\"latest\" started");
  for (const char* busy : {"launcher: Checking Docker…", "launcher: Verifying Wintrope release…",
                           "launcher: Downloading Wintrope…"}) {
    EXPECT_TRUE(Contains(lines, busy)) << busy;
  }
  EXPECT_TRUE(base::HasPrefix(lines.back(), "launcher: action=\"download\" channel=\"latest\" completed after "))
      << lines.back();
  // ExecuteLocked clears the text after the action, so an idle launcher shows none.
  EXPECT_EQ(d_->busy(), "");

  // The same release again passes, and stays listed once.
  ASSERT_FALSE(Act({.action = "download", .channel = "latest"}));
  EXPECT_EQ(d_->records().CurrentRecord().images, std::vector<std::string>{Image()});

  // An apply of another image than the one reviewed changes nothing.
  base::Error changed = Act({.action = "apply", .prepared_image_id = TestImageId('9')});
  // ReplacementImage refuses before Replace asks Docker for anything, so no container is made and
  // the prepared image stays.
  EXPECT_EQ(FormMessage(changed), "The downloaded version changed. Review it, then apply it.");
  EXPECT_EQ(State(), "absent");
  EXPECT_EQ(OnDisk().prepared, d_->records().CurrentRecord().prepared);

  // Without this, the "Checking Docker…" line of the downloads would satisfy the check for the
  // apply.
  log.Clear();
  base::Error applied = Act({.action = "apply", .prepared_image_id = Image()});
  ASSERT_FALSE(applied) << applied.Text();
  lines = log.Lines();
  for (const char* busy : {"launcher: Checking Docker…", "launcher: Setting up Wintrope…",
                           "launcher: Starting Wintrope…"}) {
    EXPECT_TRUE(Contains(lines, busy)) << busy;
  }
  EXPECT_FALSE(Contains(lines, "launcher: Restarting Wintrope; keeping your saved data…")) << "there was none";
  // Replace moved the chosen image into installed and image_id. FinishStart then dropped prepared
  // once the browser address answered, so the image now has one role instead of two.
  const Record installed = d_->records().CurrentRecord();
  ASSERT_TRUE(installed.installed);
  EXPECT_EQ(installed.installed->image_id, Image());
  EXPECT_EQ(installed.installed->release, Published("0.3.0", Reference()));
  EXPECT_EQ(installed.image_id, Image());
  EXPECT_FALSE(installed.prepared) << "the started image is no longer waiting";
  // On a first install there is neither a recorded image nor a container to replace, so nothing
  // can become the previous version.
  EXPECT_FALSE(installed.previous);
  EXPECT_EQ(installed.images, std::vector<std::string>{Image()});
  EXPECT_EQ(OnDisk(), installed);
  // FinishStart empties the output along with the prepared entry, as it described the download
  // that is now running.
  EXPECT_EQ(d_->build_output(), "");
  EXPECT_EQ(d_->BrowserURL(Bg()).value_or(""), "http://127.0.0.1:8787");
  EXPECT_EQ(ProbeBrowser(Bg(), "http://127.0.0.1:8787").value_or(""), "200 OK");
  // The label is the one EnsureData sets when it creates the volume. Later actions refuse the
  // volume without it.
  base::Result<std::string> volume = client_->Run(Bg(), {"volume", "inspect", "--format", "{{json .Labels}}", kVolume});
  EXPECT_EQ(volume.value_or(""), "{\"com.wintrope.launcher\":\"headless-v1\"}\n");

  // Start of a running container stops nothing and only waits.
  const std::string id = Managed()->id;
  ASSERT_FALSE(Act({.action = "start"}));
  // An equal ID shows that the container was not replaced; the state alone would look the same
  // after a removal and a new create.
  EXPECT_EQ(Managed()->id, id);
  EXPECT_EQ(State(), "running");
  EXPECT_FALSE(d_->failures().LastFailure());
}

TEST_F(ActionsEngine, StopNeedsTheConfirmation) {
  Publish("0.3.0", Reference());
  ASSERT_NO_FATAL_FAILURE(Install());
  const Record before = OnDisk();
  EXPECT_EQ(FormMessage(Act({.action = "stop"})), kConfirm);
  EXPECT_EQ(State(), "running");
  // The refusal came after the operation lock was taken, so it counts as a result of the action
  // and is recorded. A busy refusal would not be.
  ASSERT_TRUE(d_->failures().LastFailure());
  EXPECT_EQ(d_->failures().LastFailure()->summary, "Stop didn’t complete. Try again.");

  LogCapture log;
  ASSERT_FALSE(Act({.action = "stop", .confirm_interruption = true}));
  EXPECT_EQ(State(), "exited");
  EXPECT_TRUE(Contains(log.Lines(), "launcher: Stopping Wintrope…"));
  EXPECT_FALSE(d_->failures().LastFailure()) << "the stop's own success clears its failure";
  // Stopping has no part in the record: RunAction returns right after the stop, before anything
  // that could write it.
  EXPECT_EQ(OnDisk(), before);
  // A stopped container stops without asking; a start never asks.
  ASSERT_FALSE(Act({.action = "stop"}));
  const std::string id = Managed()->id;
  ASSERT_FALSE(Act({.action = "start"}));
  EXPECT_EQ(State(), "running");
  // A replaced container would have a new ID. Start reuses the stopped one and never reaches
  // Replace.
  EXPECT_EQ(Managed()->id, id) << "the same container started again";
  EXPECT_EQ(OnDisk(), before);
}

TEST_F(ActionsEngine, RepairPullsADeletedImageAgainByDigest) {
  Publish("0.3.0", Reference());
  ASSERT_NO_FATAL_FAILURE(Install());
  ASSERT_NO_FATAL_FAILURE(PutUserData());
  const Record before = OnDisk();
  // The container goes first, because Docker refuses to remove an image that a container still
  // uses.
  ASSERT_TRUE(client_->Run(Bg(), {"container", "rm", "--force", kName}));
  ASSERT_TRUE(client_->Run(Bg(), {"image", "rm", Image()}));

  // Only a repair downloads again.
  base::Error start = Act({.action = "start"});
  // With no container, start falls through to Replace, which finds the image gone and stops before
  // staging a record.
  EXPECT_TRUE(base::HasPrefix(start.Text(), "prepared or installed version is unavailable: ")) << start.Text();
  EXPECT_EQ(OnDisk(), before);

  LogCapture log;
  // No confirmation is given: with the container removed, nothing is running that could be
  // interrupted.
  base::Error repaired = Act({.action = "repair"});
  ASSERT_FALSE(repaired) << repaired.Text();
  EXPECT_TRUE(Contains(log.Lines(), "launcher: Downloading Wintrope again…"));
  EXPECT_EQ(client_->Image(Bg(), Image()).value_or(""), Image());
  EXPECT_EQ(Managed()->image, Image());
  EXPECT_EQ(State(), "running");
  // The repair writes the record again but changes nothing in it. The outgoing and the chosen
  // image have the same ID, so previous stays empty, and the image was already listed.
  EXPECT_EQ(OnDisk(), before);
  ExpectUserData();
}

TEST_F(ActionsEngine, RepairRefusesAnotherImageThanInstalled) {
  Publish("0.3.0", Reference());
  ASSERT_NO_FATAL_FAILURE(Install());
  ASSERT_TRUE(client_->Run(Bg(), {"container", "rm", "--force", kName}));
  ASSERT_TRUE(client_->Run(Bg(), {"image", "rm", Image()}));
  // The record names the release of the other image: the pull gives an ID
  // that is not the installed one.
  Record r = d_->records().CurrentRecord();
  // The swapped reference is still pinned by digest and can be pulled, so the earlier checks let
  // it through. Only the comparison of image IDs in DownloadAgain can catch it.
  r.installed->release = Published("0.3.0", standin_["WL_STANDIN_NOHEALTH_REF"]);
  ASSERT_FALSE(d_->records().Retain(r));
  EXPECT_EQ(Act({.action = "repair"}).Text(), "the downloaded image does not match the installed version");
  // The refusal comes before Replace stages anything, so the record stays exactly as this test
  // saved it.
  EXPECT_EQ(OnDisk(), r);
  EXPECT_EQ(State(), "absent");
}

// A second image of the stand-in, with its health check, pushed under a
// digest of its own: the newer release.
std::string PushSecondImage(const docker::Client& client, const std::string& from) {
  // The container is never started; it exists only so that a commit can turn it into a new image.
  base::Result<std::string> made = client.Run(Bg(), {"container", "create", from});
  EXPECT_TRUE(made) << made.error().Text();
  if (!made) return "";
  const std::string tag = kRepository + ":second";
  std::string id(base::TrimSpace(*made));
  // The extra label changes the image's configuration and so gives it an ID and a digest of its
  // own, while the content stays the same.
  EXPECT_TRUE(client.Run(Bg(), {"container", "commit", "--change", "LABEL wintrope.test=second", id, tag}));
  EXPECT_TRUE(client.Run(Bg(), {"container", "rm", id}));
  base::Result<std::string> pushed = client.Run(Bg(), {"image", "push", tag});
  EXPECT_TRUE(pushed) << pushed.error().Text();
  // The digest reference is known only after the push, which is why it is read here and not right
  // after the commit.
  base::Result<std::string> ref = client.Run(Bg(), {"image", "inspect", "--format", "{{index .RepoDigests 0}}", tag});
  EXPECT_TRUE(ref) << ref.error().Text();
  // Removes the local tag so that the image has to come from the registry again when a test
  // downloads it. The pushed copy is not affected.
  EXPECT_TRUE(client.Run(Bg(), {"image", "rm", tag}));
  return ref ? std::string(base::TrimSpace(*ref)) : "";
}

TEST_F(ActionsEngine, RevertTwiceSwapsBack) {
  Publish("0.3.0", Reference());
  ASSERT_NO_FATAL_FAILURE(Install());
  ASSERT_NO_FATAL_FAILURE(PutUserData());
  const std::string second = PushSecondImage(*client_, Image());
  ASSERT_FALSE(second.empty());
  Publish("0.4.0", second);
  ASSERT_NO_FATAL_FAILURE(Install());
  // Read from the record because PushSecondImage returns a digest reference, while the record and
  // Docker's container state use the image ID.
  const std::string second_id = d_->records().CurrentRecord().image_id;
  ASSERT_NE(second_id, Image());

  // After the two installs the second image is installed and the first is previous. One revert
  // exchanges them, and the next exchanges them back, which gives these two rows.
  struct Step {
    std::string installed, previous;
  } steps[] = {{Image(), second_id}, {second_id, Image()}};
  // The container is running, so RunAction refuses before it looks at the previous version.
  EXPECT_EQ(FormMessage(Act({.action = "revert"})), kConfirm);
  for (const Step& s : steps) {
    base::Error reverted = Act({.action = "revert", .confirm_interruption = true});
    ASSERT_FALSE(reverted) << reverted.Text();
    const Record r = OnDisk();
    EXPECT_EQ(r.installed->image_id, s.installed);
    EXPECT_EQ(r.image_id, s.installed);
    ASSERT_TRUE(r.previous);
    EXPECT_EQ(r.previous->image_id, s.previous);
    // Replace assigns only previous; this second field is expected to follow it when the record is
    // written.
    EXPECT_EQ(r.previous_image_id, s.previous);
    EXPECT_TRUE(r.previous->release) << "the outgoing image keeps its release";
    EXPECT_EQ(r, d_->records().CurrentRecord());
    EXPECT_EQ(Managed()->image, s.installed);
    EXPECT_EQ(State(), "running");
    // Both stay: one is current, the other the way back.
    EXPECT_EQ(r.images, (std::vector<std::string>{Image(), second_id}));
    // The previous image is in the record, so the cleanup after the start must spare it. Without
    // it the next revert would find nothing to run.
    EXPECT_TRUE(client_->Image(Bg(), s.previous));
  }
  ExpectUserData();
}

TEST_F(ActionsEngine, AnOlderReleaseIsRefusedAndTheKeptOneStays) {
  Record r = d_->records().CurrentRecord();
  // A made-up digest is enough, because the test expects a refusal before any image is asked for.
  // Only the version matters: 0.3.0 is offered while 0.5.0 is on record.
  r.releases["stable/amd64"] = Published("0.5.0", kRepository + "@sha256:" + std::string(64, '5'));
  ASSERT_FALSE(d_->records().Retain(r));
  Publish("0.3.0", Reference());
  base::Error err = Act({.action = "download"});
  EXPECT_EQ(err.Text(), "refusing an older Wintrope release; the existing version has been retained");
  EXPECT_EQ(OnDisk(), r);
  EXPECT_EQ(d_->records().CurrentRecord(), r);
  // SetUp removed the image, so finding it here would mean that the pull ran in spite of the
  // refusal.
  EXPECT_FALSE(client_->Image(Bg(), Image())) << "nothing was pulled";
  ASSERT_TRUE(d_->failures().LastFailure());
  EXPECT_EQ(d_->failures().LastFailure()->summary, "Download didn’t complete. Try again.");
}

TEST_F(ActionsEngine, APortTakenOnThisComputer) {
  Publish("0.3.0", Reference());
  ASSERT_FALSE(Act({.action = "download"}));
  // Held in an optional so that the reset further down closes the socket and frees the port in the
  // middle of the test.
  std::optional<base::Fd> sock(base::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
  ASSERT_GE(sock->Get(), 0);
  int one = 1;
  // Lets the bind succeed even if connections of an earlier test on this port are still in their
  // closing wait.
  ASSERT_EQ(::setsockopt(sock->Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8787);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock->Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "port 8787 is in use";
  ASSERT_EQ(::listen(sock->Get(), 1), 0);

  base::Error err = Act({.action = "apply", .prepared_image_id = Image()});
  // FormMessage gives the text meant for the user, while RawError below gives what Docker said.
  // StartContainer has to keep both.
  EXPECT_EQ(FormMessage(err),
            "Another program is using port 8787, which Wintrope needs. It could be another Wintrope, such as one "
            "running in a different Docker app. Quit it, then try again. Your data is kept.")
      << err.Text();
  EXPECT_TRUE(base::HasPrefix(RawError(err), "Docker command failed: ")) << err.Text();
  EXPECT_TRUE(PortTaken(ProblemCause(err)));
  // The record names the new image; the container waits to be started.
  EXPECT_EQ(OnDisk().image_id, Image());
  // The create succeeded and only the start failed, so the container exists but has never run.
  EXPECT_EQ(State(), "created");

  sock.reset();
  // Takes the short way in RunAction: the container exists and is not running, so it is started
  // without being created again.
  base::Error started = Act({.action = "start"});
  ASSERT_FALSE(started) << started.Text();
  EXPECT_EQ(State(), "running");
  // The failed apply had left the image prepared. The successful start ends in FinishStart, which
  // drops it.
  EXPECT_FALSE(OnDisk().prepared);
}

TEST_F(ActionsEngine, AContainerThatNeverBecomesReady) {
  Publish("0.3.0", Reference());
  ASSERT_FALSE(Act({.action = "download"}));
  // An earlier download that nothing names any more: kept while the start fails.
  Record r = d_->records().CurrentRecord();
  // Put in front of the new download, and really present in Docker since SetUp pulled it. It has
  // no role in the record, so a successful start would remove it.
  r.images.insert(r.images.begin(), standin_["WL_STANDIN_NOHEALTH_ID"]);
  ASSERT_FALSE(d_->records().Retain(r));
  // The folder is needed for the marker and does not exist yet, because the download did not
  // create it.
  ASSERT_FALSE(base::MakeDirs(d_->container().data));
  Mark("test-unhealthy");
  base::Error err = Act({.action = "apply", .prepared_image_id = Image()});
  EXPECT_EQ(FormMessage(err), kUnhealthy) << err.Text();
  const Record after = OnDisk();
  // The record was published before the container was started, so it names the new image although
  // Wintrope never became ready.
  EXPECT_EQ(after.image_id, Image());
  ASSERT_TRUE(after.prepared) << "a failed start keeps the download";
  EXPECT_EQ(after.images.size(), 2u) << "no image is removed after a failed start";
  ASSERT_TRUE(d_->failures().LastFailure());
  EXPECT_EQ(d_->failures().LastFailure()->action, "apply");
  EXPECT_EQ(d_->failures().LastFailure()->summary, "Wintrope couldn’t start");
  EXPECT_EQ(d_->busy(), "");

  Unmark("test-unhealthy");
  // The unhealthy container is still running, so the stop needs the confirmation.
  ASSERT_FALSE(Act({.action = "stop", .confirm_interruption = true}));
  base::Error started = Act({.action = "start"});
  ASSERT_FALSE(started) << started.Text();
  EXPECT_FALSE(d_->failures().LastFailure());
  const Record ready = OnDisk();
  EXPECT_FALSE(ready.prepared);
  // This start reaches the cleanup that the failed apply never got to: the unnamed image goes, and
  // the running one stays.
  EXPECT_EQ(ready.images, std::vector<std::string>{Image()}) << "the unneeded download is removed";
  EXPECT_FALSE(client_->Image(Bg(), standin_["WL_STANDIN_NOHEALTH_ID"]));
}

TEST_F(ActionsEngine, ASecondActionIsRefusedWhileOneRuns) {
  Publish("0.3.0", Reference());
  ASSERT_FALSE(Act({.action = "download"}));
  ASSERT_FALSE(base::MakeDirs(d_->container().data));
  Mark("test-slow");  // empty: it waits a day before serving
  // The first action cancels no earlier than when the second was refused.
  const base::ScopedContext first = base::WithCancel(Bg());
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false;
  // The fault hook runs for the launcher's Docker commands and returns no error here, so it only
  // observes. It tells the test when the first action has reached its readiness wait.
  fault_ = [&](const std::vector<std::string>& args) {
    // The readiness wait's inspections come after the busy text is set.
    if (d_->busy() == "Starting Wintrope…" && Contains(args, "inspect")) {
      std::lock_guard<std::mutex> lock(mu);
      waiting = true;
      cv.notify_all();
    }
    return base::Error();
  };
  base::Error first_result;
  std::thread runner([&] { first_result = Act({.action = "apply", .prepared_image_id = Image()}, first.ctx()); });
  {
    std::unique_lock<std::mutex> lock(mu);
    // Makes the order certain: the refusals below are tried only while the first action really
    // holds the operation lock. The predicate also covers a notification sent before this wait
    // began.
    cv.wait(lock, [&] { return waiting; });
  }
  for (const char* action : {"stop", "download", "start"}) {
    // The confirmation is given, so the refusal can only come from the lock and not from the
    // question whether Wintrope may stop.
    base::Error refused = Act({.action = action, .confirm_interruption = true});
    EXPECT_EQ(FormMessage(refused), kBusy) << action;
  }
  // A refused action returns from Execute before ExecuteLocked, so it neither sets nor clears the
  // busy text.
  EXPECT_EQ(d_->busy(), "Starting Wintrope…") << "the refusals left the running action's text";
  EXPECT_FALSE(d_->failures().LastFailure()) << "a refusal is not recorded";
  first.Cancel();
  // first_result is written by the other thread and may be read only after the join. The hook also
  // refers to local variables and is cleared once no action can call it.
  runner.join();
  fault_ = nullptr;
  // Cancelling ends the readiness wait with the message for a Wintrope that does not answer, and
  // unlike the refusals this result is recorded.
  EXPECT_EQ(FormMessage(first_result), kNotAvailable) << first_result.Text();
  ASSERT_TRUE(d_->failures().LastFailure());
  EXPECT_EQ(d_->failures().LastFailure()->action, "apply");
  EXPECT_EQ(d_->busy(), "");
}

TEST_F(ActionsEngine, UnusedImagesGoAndTheUsersDataStays) {
  Publish("0.3.0", Reference());
  ASSERT_NO_FATAL_FAILURE(Install());
  ASSERT_NO_FATAL_FAILURE(PutUserData());
  // Two earlier downloads that nothing names: one that another container
  // uses (Docker refuses to remove it) and one that goes.
  const std::string held = standin_["WL_STANDIN_NOHEALTH_ID"];
  const std::string second = PushSecondImage(*client_, Image());
  ASSERT_FALSE(second.empty());
  // PushSecondImage removed its local tag, so the image is pulled again to give the cleanup
  // something to remove.
  Have(second);
  const std::string second_id = client_->Image(Bg(), second).value_or("");
  // The container is only created and never started. That is enough for Docker to refuse the
  // removal of its image.
  base::Result<std::string> user = client_->Run(Bg(), {"container", "create", "--name", "wl-test-user-container", held});
  ASSERT_TRUE(user) << user.error().Text();
  Record r = d_->records().CurrentRecord();
  // In list order the three take different ways through the cleanup: the first is refused and
  // still held by Docker, the second is removed, and the third is kept as the installed image.
  r.images = {held, second_id, Image()};
  ASSERT_FALSE(d_->records().Retain(r));

  // A repair of the running container removes what it can.
  ASSERT_FALSE(Act({.action = "repair", .confirm_interruption = true}));
  // The refused image stays listed so that a later start tries again. Forgetting it would leave it
  // in Docker for good.
  EXPECT_EQ(OnDisk().images, (std::vector<std::string>{held, Image()}));
  EXPECT_FALSE(client_->Image(Bg(), second_id));
  EXPECT_TRUE(client_->Image(Bg(), held));
  ExpectUserData();

  // Once nothing uses it, the next successful start removes it too.
  ASSERT_TRUE(client_->Run(Bg(), {"container", "rm", "wl-test-user-container"}));
  // The container is already running, so this start only waits and cleans up; even that is enough
  // to finish the removal.
  ASSERT_FALSE(Act({.action = "start"}));
  EXPECT_EQ(OnDisk().images, std::vector<std::string>{Image()});
  EXPECT_FALSE(client_->Image(Bg(), held));
  ExpectUserData();
  EXPECT_TRUE(client_->Image(Bg(), Image())) << "the running image stays";
}

TEST_F(ActionsEngine, AForeignVolumeStopsTheActionBeforeAnythingStops) {
  Publish("0.3.0", Reference());
  ASSERT_FALSE(Act({.action = "download"}));
  // Uses the launcher's label key with another value, so the test fails if only the key were
  // checked.
  ASSERT_TRUE(client_->Run(Bg(), {"volume", "create", "--label", "com.wintrope.launcher=other", kVolume}));
  const Record before = OnDisk();
  base::Error err = Act({.action = "apply", .prepared_image_id = Image()});
  EXPECT_EQ(err.Text(),
            "the data volume name \"wintrope-launcher-headless-home\" is already used by another application");
  // EnsureData runs before the record is staged and before any container is touched, which is why
  // an unchanged record and an absent container are both expected.
  EXPECT_EQ(OnDisk(), before);
  EXPECT_EQ(State(), "absent");
  base::Result<std::string> labels = client_->Run(Bg(), {"volume", "inspect", "--format", "{{json .Labels}}", kVolume});
  EXPECT_EQ(labels.value_or(""), "{\"com.wintrope.launcher\":\"other\"}\n") << "the volume is left as it was";
}

TEST_F(ActionsEngine, AReleaseServiceThatAnswersGarbage) {
  Publish("0.3.0", Reference());
  ASSERT_NO_FATAL_FAILURE(Install());
  const Record before = OnDisk();
  headlessreleases::Config config{
      .url = server_->Url(kManifests), .repository = kRepository, .public_key = key_->PublicKeyBase64()};
  // A second client with the same settings asks the same server. Its error is the expected one, so
  // the test proves that the action passes the error on unchanged without repeating its wording
  // here.
  base::Result<headlessreleases::Client> releases =
      headlessreleases::New(config.url, config.repository, config.public_key, TrustingClient());
  ASSERT_TRUE(releases);
  // Each body fails at a later step: the first is no JSON, the second is JSON with an unusable
  // payload, and the third is properly signed but holds nothing besides a schema version.
  for (const std::string& body : {std::string("<html>not a manifest</html>"), std::string("{\"Payload\":\"@@\"}"),
                                  *key_->Envelope("{\"schemaVersion\":1}")}) {
    SCOPED_TRACE(body);
    server_->Handle("GET", kManifests + "/stable.json", test::Reply(200, "application/json", body));
    base::Result<headlessreleases::Release> expected = releases->Resolve(Bg(), "stable", "amd64");
    // If this client accepted the body, there would be no error to compare with, so the test stops
    // here.
    ASSERT_FALSE(expected);
    base::Error err = Act({.action = "download"});
    EXPECT_EQ(err.Text(), expected.error().Text());
    EXPECT_EQ(OnDisk(), before);
    // A download never touches the container, so Wintrope has to keep running whatever the service
    // answers.
    EXPECT_EQ(State(), "running");
  }
}

// A registry behind a loopback proxy that cuts every blob off halfway: the
// engine reads the registry as an insecure one on its own port.
class CuttingProxy {
 public:
  CuttingProxy() {
    server_.Get(R"(/v2/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      httplib::Client registry("127.0.0.1", 5000);
      httplib::Headers headers;
      for (const auto& [name, value] : req.headers) {
        // Accept has to be passed on because the registry chooses the manifest format by it. Other
        // headers, such as Host, belong to the connection with the proxy.
        if (base::EqualFold(name, "Accept") || base::EqualFold(name, "Authorization")) headers.emplace(name, value);
      }
      httplib::Result answer = registry.Get(req.path, headers);
      if (!answer) {
        res.status = 502;
        return;
      }
      res.status = answer->status;
      for (const char* name : {"Docker-Content-Digest", "Docker-Distribution-Api-Version", "Location"}) {
        if (answer->has_header(name)) res.set_header(name, answer->get_header_value(name));
      }
      const std::string type = answer->get_header_value("Content-Type");
      // Manifests, redirects and errors go through whole, so the engine gets as far as the blobs
      // and fails there and not while looking up the image.
      if (req.path.find("/blobs/") == std::string::npos || answer->status != 200) {
        res.set_content(answer->body, type);
        return;
      }
      ++cut_;
      // Shared ownership is needed because the provider below runs after this handler has
      // returned, when the local answer is gone.
      auto body = std::make_shared<std::string>(answer->body);
      // The full size is announced but only half is written: of 1,000 bytes, 500 arrive. Returning
      // false then ends the transfer, so the engine sees a broken connection and not a short but
      // complete blob.
      res.set_content_provider(body->size(), type, [body](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) sink.write(body->data(), body->size() / 2);
        return false;  // the connection ends here
      });
    });
    // Bound before the thread starts, so the port is known when the constructor returns and early
    // connections can already queue.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~CuttingProxy() {
    // The listener has to end first, or the join would wait forever.
    server_.stop();
    thread_.join();
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }
  // How many blobs it cut off.
  int cut() const { return cut_; }

 private:
  // Atomic, as the server's threads count while the test reads.
  std::atomic<int> cut_{0};
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ActionsEngine, ARegistryThatStopsMidPull) {
  Publish("0.3.0", Reference());
  ASSERT_NO_FATAL_FAILURE(Install());
  ASSERT_NO_FATAL_FAILURE(PutUserData());
  ASSERT_TRUE(client_->Run(Bg(), {"container", "rm", "--force", kName}));
  ASSERT_TRUE(client_->Run(Bg(), {"image", "rm", Image()}));
  CuttingProxy proxy;
  Record r = d_->records().CurrentRecord();
  // Same digest, other host: the reference stays pinned and leads to the same image, so only the
  // broken transfer can make the repair fail.
  r.installed->release->reference = proxy.Host() + "/wintrope/headless@" + DigestOf(Reference());
  ASSERT_FALSE(d_->records().Retain(r));

  base::Error err = Act({.action = "repair"});
  EXPECT_TRUE(base::HasPrefix(
      err.Text(), "the installed version is no longer in Docker and could not be downloaded again: Docker command failed: "))
      << err.Text();
  // Shows that the engine really went through the proxy; a refused connection would also fail the
  // repair, but without cutting anything.
  EXPECT_GT(proxy.cut(), 0) << err.Text();
  // The engine's own words for the cut transfer.
  EXPECT_NE(err.Text().find("unexpected EOF"), std::string::npos) << err.Text();
  // The download comes before the record is staged, so a broken pull changes neither the record
  // nor the image list.
  EXPECT_EQ(OnDisk(), r);
  EXPECT_FALSE(client_->Image(Bg(), Image()));
  EXPECT_EQ(d_->busy(), "");

  // Through the registry itself the same repair succeeds, and nothing of
  // the user's was lost on the way.
  r.installed->release->reference = Reference();
  ASSERT_FALSE(d_->records().Retain(r));
  base::Error repaired = Act({.action = "repair"});
  ASSERT_FALSE(repaired) << repaired.Text();
  ExpectUserData();
}

TEST_F(ActionsEngine, ASettingsRecordChangedUnderTheLauncher) {
  Publish("0.3.0", Reference());
  ASSERT_NO_FATAL_FAILURE(Install());
  ASSERT_NO_FATAL_FAILURE(PutUserData());
  const Record kept = d_->records().CurrentRecord();
  const std::string path = d_->records().path();

  // Edited by hand while the launcher runs: the launcher's record stays the
  // one it acts on, and the next write puts it back whole.
  ASSERT_FALSE(base::WriteFileAtomic(path, "{\"imageID\": \"hand-edited\"}"));
  ASSERT_FALSE(Act({.action = "stop", .confirm_interruption = true}));
  ASSERT_FALSE(Act({.action = "repair"}));
  // The stop writes no record, so it is the repair that replaces the edited file. It writes the
  // whole record from memory and not just the changed fields.
  EXPECT_EQ(OnDisk(), kept);

  // Replaced by something that cannot be replaced in turn: the old container
  // is gone by then, the record and the user's data are not.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // Puts a folder with something in it where the record belongs. The new record can still be
  // staged beside it, but a file cannot be renamed over a folder, so only the last step fails.
  ASSERT_FALSE(base::MakeDirs(path + "/in-the-way"));
  base::Error err = Act({.action = "repair", .confirm_interruption = true});
  EXPECT_TRUE(base::HasPrefix(err.Text(),
                              "could not save the replacement settings; your data is kept. Resolve the storage error "
                              "and retry the same action: "))
      << err.Text();
  // The record in memory moves on only after the file is in place, so it still describes the old
  // installation.
  EXPECT_EQ(d_->records().CurrentRecord(), kept);
  // The old container was stopped and removed before the rename was tried, and the new one is
  // created only after it.
  EXPECT_EQ(State(), "absent");
  std::vector<std::string> staged;
  for (const std::string& name : FolderNames(base::DirName(path))) {
    if (IsStagedRecordName(name)) staged.push_back(name);
  }
  EXPECT_TRUE(staged.empty()) << "the staged record was left behind";

  // The inner folder goes first, because rmdir removes only empty folders.
  ASSERT_EQ(::rmdir((path + "/in-the-way").c_str()), 0);
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  // Replace runs again from the record in memory: no container exists, the installed image is
  // still in Docker, and this time the file can be written.
  base::Error started = Act({.action = "start"});
  ASSERT_FALSE(started) << started.Text();
  EXPECT_EQ(OnDisk(), kept);
  ExpectUserData();
}

// The update check against the same release service, as it publishes the
// installed release, a newer one and then an older one. The check changes
// nothing: no record write, no pull.
TEST_F(ActionsEngine, TheUpdateCheckOffersOnlyANewerVerifiedRelease) {
  const std::string next = standin_["WL_STANDIN_NEXT_REF"];
  ASSERT_FALSE(next.empty());
  (void)client_->Run(Bg(), {"image", "rm", standin_["WL_STANDIN_NEXT_ID"]});
  Publish("0.3.0", Reference());
  base::Result<ImageUpdate> nothing = d_->CheckForUpdates(Bg());
  ASSERT_TRUE(nothing) << nothing.error().Text();
  // With nothing installed the check succeeds with an empty answer and reports no error.
  EXPECT_EQ(*nothing, ImageUpdate{});
  EXPECT_EQ(manifest_requests_, 0) << "nothing installed: no manifest is fetched";

  ASSERT_NO_FATAL_FAILURE(Install());
  const Record installed = OnDisk();
  Notes("0.3.0", "## 0.3.0\nThe first release.\n");
  Notes("0.4.0", "## 0.4.0\n- Faster answers\n");
  const headlessreleases::Release older = Published("0.2.0", Reference());
  // The wanted update lists the notes, the channel, the release and whether it is available. Equal
  // versions give the release with false, a newer one gives true, and the older one is an error
  // and not an empty answer.
  struct Case {
    std::string name;
    std::string version, reference;
    // The wanted answer; an error text instead when not empty.
    ImageUpdate want;
    std::string error;
  } cases[] = {
      {"the installed release", "0.3.0", Reference(),
       {"## 0.3.0\nThe first release.\n", "latest", Published("0.3.0", Reference()), false}, ""},
      {"a newer release", "0.4.0", next, {"## 0.4.0\n- Faster answers\n", "latest", Published("0.4.0", next), true}, ""},
      {"notes that cannot be read", "0.4.1", next, {"", "latest", Published("0.4.1", next), true}, ""},
      {"an older release", older.version, older.reference, {},
       "refusing an older Wintrope release; the existing version has been retained"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No notes are served for 0.4.1, so that case shows that missing notes leave the text empty
    // but do not hide the update.
    Publish(c.version, c.reference);
    // Reset for each case, so that the count of one below belongs to this check alone.
    manifest_requests_ = 0;
    base::Result<ImageUpdate> update = d_->CheckForUpdates(Bg());
    if (c.error.empty()) {
      ASSERT_TRUE(update) << update.error().Text();
      EXPECT_EQ(*update, c.want);
    } else {
      ASSERT_FALSE(update);
      EXPECT_EQ(update.error().Text(), c.error);
    }
    EXPECT_EQ(manifest_requests_, 1);
    EXPECT_EQ(OnDisk(), installed);
    EXPECT_EQ(d_->records().CurrentRecord(), installed);
  }
  EXPECT_FALSE(client_->Image(Bg(), next)) << "the check pulled nothing";
  EXPECT_FALSE(d_->failures().LastFailure()) << "a check is not an action";

  // An installed image recorded without a release (adopted from an older
  // container) takes any verified release as an update, its own included.
  Record adopted = installed;
  adopted.installed->release.reset();
  ASSERT_FALSE(d_->records().Retain(adopted));
  Publish("0.3.0", Reference());
  base::Result<ImageUpdate> update = d_->CheckForUpdates(Bg());
  ASSERT_TRUE(update) << update.error().Text();
  // The published version equals the installed one, yet it is offered: without a recorded release
  // there is nothing to compare it with, and applying it gives the record one.
  EXPECT_TRUE(update->available);
  EXPECT_EQ(update->release, Published("0.3.0", Reference()));

  // Downloaded from a channel this launcher no longer offers: the check asks
  // the default channel's manifest (the service has no other).
  Record beta = installed;
  // Only the channel differs from the real installation. The release is still 0.3.0, so the answer
  // has to say that nothing newer is available.
  beta.installed->channel = "beta";
  ASSERT_FALSE(d_->records().Retain(beta));
  update = d_->CheckForUpdates(Bg());
  ASSERT_TRUE(update) << update.error().Text();
  EXPECT_EQ(update->channel, "latest");
  EXPECT_EQ(update->release, Published("0.3.0", Reference()));
  EXPECT_FALSE(update->available);
}

TEST_F(ActionsEngine, AnApplyDuringTheUpdateCheckMakesItAskAgain) {
  const std::string next = standin_["WL_STANDIN_NEXT_REF"];
  Publish("0.3.0", Reference());
  ASSERT_NO_FATAL_FAILURE(Install());
  Publish("0.4.0", next);
  // Prepares 0.4.0 beforehand, so the apply in the hook needs no manifest and does not disturb the
  // request count.
  ASSERT_FALSE(Act({.action = "download"}));
  const std::string prepared = d_->records().CurrentRecord().prepared->image_id;

  // The apply completes while the check waits for its first manifest: that
  // attempt saw the image that is gone, so its answer is dropped.
  base::Error applied = base::New("the apply did not run");
  // Runs on the server's thread while the check is waiting for its answer. The apply can get the
  // operation lock there, so the check must not hold it during the request.
  BeforeNextManifest([&] {
    applied = Act({.action = "apply", .prepared_image_id = prepared, .confirm_interruption = true});
  });
  // The downloads above fetched manifests too; only those of the check are to be counted.
  manifest_requests_ = 0;
  base::Result<ImageUpdate> update = d_->CheckForUpdates(Bg());
  // The error was set to a failure beforehand, so this also fails if the hook never ran.
  EXPECT_FALSE(applied) << applied.Text();
  ASSERT_TRUE(update) << update.error().Text();
  // One request for the attempt that was dropped and one for the repeated attempt after the
  // installed image changed.
  EXPECT_EQ(manifest_requests_, 2);
  EXPECT_EQ(update->release, Published("0.4.0", next));
  EXPECT_FALSE(update->available) << "the answer is about the image now installed";
  EXPECT_EQ(d_->records().CurrentRecord().installed->image_id, prepared);
}

TEST_F(ActionsEngine, StartingDockerWhileItRunsStartsNothing) {
  std::mutex mu;
  std::vector<std::string> commands;
  // Records each command in the order it was issued and lets it through. The lock is there because
  // commands may come from other threads.
  fault_ = [&](const std::vector<std::string>& args) {
    std::lock_guard<std::mutex> lock(mu);
    commands.push_back(fmt::format("{}", fmt::join(args, " ")));
    return base::Error();
  };
  base::Error err = d_->StartDocker(Bg());
  // The hook refers to the local mutex and list, so it is removed before they go out of scope.
  fault_ = nullptr;
  EXPECT_FALSE(err) << err.Text();
  // The connection's own questions, and nothing else.
  ASSERT_EQ(commands.size(), 3u) << fmt::format("{}", fmt::join(commands, "\n"));
  // Docker is asked for its current context first, then for that context's details, and then for
  // its state. A command that starts Docker would show up as a fourth entry.
  EXPECT_EQ(commands[0], "context show");
  EXPECT_TRUE(base::HasPrefix(commands[1], "context inspect ")) << commands[1];
  EXPECT_NE(commands[2].find(" info "), std::string::npos) << commands[2];
}

}  // namespace
}  // namespace wl::deployment
