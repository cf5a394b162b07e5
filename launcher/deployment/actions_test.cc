// The rules of the actions that need no engine: the image an action runs,
// the recent download output, the clean-up of downloaded images, the port
// words and what Execute keeps as the last failure. Docker answers from a
// script where a step asks it something.
#include "launcher/deployment/actions.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "launcher/deployment/deployment.h"
#include "launcher/deployment/testutil.h"
#include "launcher/deployment/words.h"

namespace wl::deployment {
namespace {

using namespace testutil;

// Commands to the connected engine carry this prefix, and the script answers by the command's
// text, so the spelling and the trailing space both matter. The `context` commands that find the
// socket go without it.
const std::string kHost = "--host " + kSock + " ";

// The one letter feeds both the release and the image ID, so the two belong together. Having a
// release is what sets this apart from the unverified image in the table below. With a channel
// such as "beta" it stands for a verified image that the launcher still refuses.
PreparedImage Verified(char c, std::string channel = "latest") {
  return {.release = TestRelease("0.3.0", "amd64", c), .channel = std::move(channel), .image_id = TestImageId(c)};
}

docker::Container RunningContainer(const std::string& image) {
  docker::Container c;
  c.id = "c0ffee";
  c.image = image;
  c.state.running = true;
  return c;
}

// Members are destroyed in reverse order, so the deployment goes first, then the script it takes
// its command from, then the folder it keeps its files in. Keep that order when adding members.
class ActionRules : public ::testing::Test {
 protected:
  void SetUp() override {
    Engine(s_);
    d_ = MustOpen(TestOptions(dir_, s_.command()));
    ASSERT_TRUE(d_);
  }
  // A gtest ASSERT returns without a value and so cannot be used in a function that returns one.
  // That is why the check here is an EXPECT.
  docker::Client Client() {
    base::Result<docker::Client> c = d_->Connect(Bg());
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }

  TempDir dir_;
  Scripted s_;
  std::unique_ptr<Deployment> d_;
};

// Each case starts from a fresh full record, in which 'a' is current and installed, 'b' is
// prepared and 'c' is previous, and changes only what it is about. The letter in the expected ID
// then tells which of these sources was chosen.
TEST_F(ActionRules, ReplacementImageChoosesOrRefuses) {
  const PreparedImage unverified{.channel = "latest", .image_id = TestImageId('u')};
  struct Case {
    const char* what;
    ActionRequest request;
    // Null leaves the record as FullRecord made it.
    std::function<void(Record&)> edit;
    // Without a value the call gets no container at all, which is different from a container whose
    // image is unknown.
    std::optional<std::string> container_image;
    std::string refusal;  // "" when chosen
    std::string chosen;   // the chosen image's ID
  } cases[] = {
      {"revert without a previous", {.action = "revert"}, [](Record& r) { r.previous.reset(); }, std::nullopt,
       "There’s no previous version to revert to."},
      {"revert to an unverified previous", {.action = "revert"}, [&](Record& r) { r.previous = unverified; },
       std::nullopt, "The previous version can no longer be verified. Download it again instead."},
      {"revert to a channel not offered", {.action = "revert"}, [](Record& r) { r.previous = Verified('p', "beta"); },
       std::nullopt, "The previous version can no longer be verified. Download it again instead."},
      {"revert", {.action = "revert"}, [](Record& r) { r.previous = Verified('p'); }, std::nullopt, "",
       TestImageId('p')},
      {"apply without a download", {.action = "apply"}, [](Record& r) { r.prepared.reset(); }, std::nullopt,
       "Download or build a version of Wintrope in Advanced first."},
      {"apply of a channel not offered",
       {.action = "apply", .prepared_image_id = TestImageId('n')},
       [](Record& r) { r.prepared = Verified('n', "beta"); }, std::nullopt, "This Launcher can’t apply the beta version."},
      {"apply of an unverified download",
       {.action = "apply", .prepared_image_id = TestImageId('u')},
       [&](Record& r) { r.prepared = unverified; }, std::nullopt,
       "Download this version again so Launcher can verify its publisher, then apply it."},
      {"apply of another download than reviewed",
       {.action = "apply", .prepared_image_id = TestImageId('x')},
       [](Record& r) { r.prepared = Verified('n'); }, std::nullopt,
       "The downloaded version changed. Review it, then apply it."},
      {"apply without the reviewed ID", {.action = "apply"}, [](Record& r) { r.prepared = Verified('n'); },
       std::nullopt, "The downloaded version changed. Review it, then apply it."},
      {"apply", {.action = "apply", .prepared_image_id = TestImageId('n')},
       [](Record& r) { r.prepared = Verified('n'); }, std::nullopt, "", TestImageId('n')},
      {"start of a first install takes the download, unreviewed",
       {.action = "start", .prepared_image_id = TestImageId('x')},
       [](Record& r) {
         // The empty image ID is what makes this a first install. The request names 'x' while the
         // download is 'n', and the download is still taken. The same mismatch under "apply" is
         // refused as a changed version.
         r.image_id.clear();
         r.prepared = Verified('n');
       },
       std::nullopt, "", TestImageId('n')},
      {"start of a first install without a download", {.action = "start"},
       [](Record& r) {
         // With neither a current image nor a download there is nothing to start, and the refusal
         // is the one that "apply" gives without a download.
         r.image_id.clear();
         r.prepared.reset();
       },
       std::nullopt, "Download or build a version of Wintrope in Advanced first."},
      {"repair of nothing", {.action = "repair"},
       [](Record& r) {
         // Both are cleared here. The next case keeps the record's own image ID and only gives the
         // installed image an empty one, and it is refused too, so the record's ID alone is not
         // enough for a repair.
         r.installed.reset();
         r.image_id.clear();
       },
       std::nullopt, "There’s no installed version to repair."},
      {"repair of an installed image without an ID", {.action = "repair"},
       [](Record& r) { r.installed = PreparedImage{.channel = "latest"}; }, std::nullopt,
       "There’s no installed version to repair."},
      {"repair of the installed image", {.action = "repair"}, nullptr, std::nullopt, "", TestImageId('a')},
      {"repair takes the container's image over another installed one", {.action = "repair"}, nullptr,
       TestImageId('k'), "", TestImageId('k')},
      {"repair takes the container's image without an installed one", {.action = "repair"},
       [](Record& r) { r.installed.reset(); }, TestImageId('k'), "", TestImageId('k')},
      {"start of an installed image", {.action = "start"}, nullptr, std::nullopt, "", TestImageId('a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Record r = FullRecord();
    if (c.edit) c.edit(r);
    std::optional<docker::Container> container;
    if (c.container_image) container = RunningContainer(*c.container_image);
    base::Result<PreparedImage> got = d_->ReplacementImage(container, c.request, r);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->image_id, c.chosen);
    } else {
      ASSERT_FALSE(got);
      // FormMessage gives the words meant for the user, which are what the table holds. The full
      // error text is printed only when they differ.
      EXPECT_EQ(FormMessage(got.error()), c.refusal) << got.error().Text();
    }
  }
  // The container's image stands alone: nothing of another image's release.
  Record r = FullRecord();
  base::Result<PreparedImage> own = d_->ReplacementImage(RunningContainer(TestImageId('k')), {.action = "repair"}, r);
  ASSERT_TRUE(own);
  // The whole struct is compared, so a channel or release carried over from the installed image
  // fails here. The table above looks at the ID only and would let it pass.
  EXPECT_EQ(*own, PreparedImage{.image_id = TestImageId('k')});
}

TEST_F(ActionRules, BuildOutputKeepsTheLastBytesWhole) {
  LogCapture log;
  BuildOutputWriter out(*d_);
  std::string big;
  // Numbered lines of 8 bytes make each offset recognisable, so text cut at the wrong place cannot
  // compare equal. 12,500 of them give exactly 100,000 bytes.
  for (int i = 0; big.size() < 100000; ++i) big += fmt::format("{:07}\n", i);
  big.resize(100000);
  base::WriteResult w = out.Write(big);
  // The writer reports the full input as written though only its end is kept. A smaller count
  // would look like a short write to the caller.
  EXPECT_EQ(w.written, 100000u);
  EXPECT_FALSE(w.error);
  EXPECT_EQ(d_->build_output(), big.substr(100000 - kBuildOutputCap));
  // Small writes after a full one push the oldest bytes out.
  EXPECT_EQ(out.Write("tail\n").written, 5u);
  EXPECT_EQ(d_->build_output(), (big + "tail\n").substr(100005 - kBuildOutputCap));
  // Each chunk is logged as one line, its line breaks inside escaped.
  EXPECT_EQ(log.Lines().back(), "launcher: build/download output: tail");
  (void)out.Write("a: Pulling\nb: Done\n");
  EXPECT_EQ(log.Lines().back(), "launcher: build/download output: a: Pulling\\nb: Done");
}

// The client's two streams write at once: no append is lost or torn, and
// the kept text is the end of what was written, in each writer's order.
TEST_F(ActionRules, BuildOutputUnderTwoWriters) {
  LogCapture log;
  // Each writer produces 48,000 bytes, less than the cap, and both together 96,000, more than the
  // cap. The kept 8,192 chunks therefore hold at least 2,192 from each writer, whatever the
  // scheduling, and the order check below has both to look at.
  constexpr int kChunks = 6000;
  // Each thread has its own writer, and both append to the output of the same deployment, so the
  // shared state under test is the deployment's.
  auto writer = [this](char who) {
    BuildOutputWriter out(*d_);
    for (int i = 0; i < kChunks; ++i) ASSERT_EQ(out.Write(fmt::format("{}{:06}\n", who, i)).written, 8u);
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  // Both threads must be done before the output is read, or the counts below would depend on
  // timing.
  a.join();
  b.join();
  const std::string kept = d_->build_output();
  ASSERT_EQ(kept.size(), kBuildOutputCap);
  // 65,536 is a multiple of the chunk size: the kept text is whole chunks.
  std::map<char, int> last = {{'a', -1}, {'b', -1}};
  for (size_t at = 0; at < kept.size(); at += 8) {
    const std::string chunk = kept.substr(at, 8);
    ASSERT_TRUE((chunk[0] == 'a' || chunk[0] == 'b') && chunk.back() == '\n') << at << ": " << chunk;
    const int n = std::stoi(chunk.substr(1, 6));
    // The first chunk seen of a writer may have any number, since the older ones were pushed out.
    // From then on its numbers must rise by one, while chunks of the other writer may stand in
    // between.
    if (last[chunk[0]] >= 0) {
      ASSERT_EQ(n, last[chunk[0]] + 1) << at;
    }
    last[chunk[0]] = n;
  }
  // The last chunk written by either is kept.
  EXPECT_TRUE(last['a'] == kChunks - 1 || last['b'] == kChunks - 1);
  // One log line for each write, 12,000 in all, so the log loses nothing even where the kept text
  // has dropped the chunk.
  EXPECT_EQ(log.Lines().size(), 2u * kChunks);
}

TEST_F(ActionRules, RemoveUnusedImagesKeepsTheNamedAndTheRefused) {
  Record r = FullRecord();
  // Named: 'a' (current and installed), 'b' (prepared), 'c' (previous).
  // '9' was removed from outside (or by a removal whose record was lost).
  r.images = {TestImageId('d'), TestImageId('a'), TestImageId('e'), TestImageId('b'), TestImageId('f'),
              TestImageId('c'), TestImageId('9')};
  // Retain returns an error that is false when there is none, so ASSERT_FALSE means the record was
  // kept. It has to be on disk as well, since the file is read back and later unlinked.
  ASSERT_FALSE(d_->records().Retain(r));
  s_.On(kHost + "image rm " + TestImageId('d'), "Deleted\n");
  s_.Fail(kHost + "image rm " + TestImageId('e'),
          base::New("Docker command failed: exit status 1: conflict: image is being used by a container"));
  s_.On(kHost + "image rm " + TestImageId('f'), "Deleted\n");
  s_.Fail(kHost + "image rm " + TestImageId('9'),
          base::New("Docker command failed: exit status 1: Error response from daemon: No such image: " +
                    TestImageId('9')));
  // This list separates the two failed removals. 'e' is in it, so the image still exists and stays
  // in the record; '9' is not, so its entry is dropped although the removal failed.
  s_.On(kHost + "image ls --all --quiet --no-trunc",
        TestImageId('a') + "\n" + TestImageId('b') + "\n" + TestImageId('c') + "\n" + TestImageId('e') + "\n");
  LogCapture log;
  d_->RemoveUnusedImages(Bg(), Client());

  // What stays keeps its order from the record, with 'd', 'f' and '9' taken out.
  const std::vector<std::string> left = {TestImageId('a'), TestImageId('e'), TestImageId('b'), TestImageId('c')};
  EXPECT_EQ(d_->records().CurrentRecord().images, left);
  // The file is read on its own, apart from the deployment's memory, to show that both hold the
  // same list after the clean-up.
  base::Result<Record> on_disk = ReadRecord(d_->records().path());
  ASSERT_TRUE(on_disk) << on_disk.error().Text();
  EXPECT_EQ(on_disk->images, left);
  std::vector<std::string> removals;
  for (const std::string& call : s_.calls()) {
    // The image ID is the last word of the command, so the text after the last space is enough.
    if (call.find(" image rm ") != std::string::npos) removals.push_back(call.substr(call.rfind(' ') + 1));
  }
  // Exact equality also shows that no removal was tried for 'a', 'b' or 'c'. Asking Docker to
  // refuse them would not do, since it could delete a named image that no container uses.
  EXPECT_EQ(removals,
            (std::vector<std::string>{TestImageId('d'), TestImageId('e'), TestImageId('f'), TestImageId('9')}));
  const std::vector<std::string> lines = log.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "launcher: removed unused image " + TestImageId('d')), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "launcher: forgot unused image " + TestImageId('9') + ": Docker no longer has it"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "launcher: keeping unused image " + TestImageId('e') +
                          ": Docker command failed: exit status 1: conflict: image is being used by a container"),
            lines.end());

  // Nothing to remove: nothing written (the file removed by hand stays away).
  ASSERT_EQ(::unlink(d_->records().path().c_str()), 0);
  // Only 'e' is left to try, as the other three are named by the record. It fails again and is
  // still in the image list, so the list of images does not change.
  s_.Fail(kHost + "image rm " + TestImageId('e'), base::New("still in use"));
  d_->RemoveUnusedImages(Bg(), Client());
  // An engine that cannot list its images has not said the image is gone.
  s_.Fail(kHost + "image ls --all --quiet --no-trunc", base::New("Docker command failed: exit status 1"));
  d_->RemoveUnusedImages(Bg(), Client());
  struct stat st;
  // The file was unlinked above, so finding one here would mean that one of the two clean-ups had
  // written it.
  EXPECT_NE(::stat(d_->records().path().c_str(), &st), 0) << "the record was written though nothing changed";
  EXPECT_EQ(d_->records().CurrentRecord().images, left);
}

TEST_F(ActionRules, RemoveUnusedImagesLogsAFailedWrite) {
  Record r = FullRecord();
  r.images = {TestImageId('d')};
  ASSERT_FALSE(d_->records().Retain(r));
  s_.On(kHost + "image rm " + TestImageId('d'), "Deleted\n");
  // A folder in the record's place: the rename fails.
  ASSERT_EQ(::unlink(d_->records().path().c_str()), 0);
  // MakeDirs creates the parents too, so the record's own path becomes a folder with something in
  // it, which a file cannot be renamed over.
  ASSERT_FALSE(base::MakeDirs(d_->records().path() + "/held"));
  LogCapture log;
  d_->RemoveUnusedImages(Bg(), Client());
  // Docker has deleted 'd' by now, yet it stays listed, because a list ahead of the file would
  // disagree with it after a restart. The stale entry can go in a later clean-up, as '9' does in
  // the test above.
  EXPECT_EQ(d_->records().CurrentRecord().images, r.images) << "memory follows only a written record";
  bool logged = false;
  // Only the start of the line is compared, as the rest is the text of the failed write.
  for (const std::string& line : log.Lines()) logged = logged || base::HasPrefix(line, "launcher: record image cleanup: ");
  EXPECT_TRUE(logged);
}

// The engine reports a taken port in several wordings, depending on what tried to bind it. The
// last two cases guard the other side: an unrelated daemon error and a mere beginning of the
// phrase must not count.
TEST(PortTaken, KnowsTheEnginesWords) {
  struct Case {
    std::string text;
    bool taken;
  } cases[] = {
      {"Error response from daemon: driver failed programming external connectivity on endpoint x: Bind for "
       "127.0.0.1:8787 failed: port is already allocated",
       true},
      {"Error starting userland proxy: listen tcp4 127.0.0.1:8787: bind: address already in use", true},
      {"ports are not available: exposing port TCP 127.0.0.1:8787 -> 0.0.0.0:0: listen tcp 127.0.0.1:8787: bind: Only "
       "one usage of each socket address (protocol/network address/port) is normally permitted.",
       true},
      {"Error response from daemon: No such container: x", false},
      {"port is already", false},
  };
  for (const Case& c : cases) EXPECT_EQ(PortTaken(base::New(c.text)), c.taken) << c.text;
  // A default error means no error, and so no taken port either.
  EXPECT_FALSE(PortTaken(base::Error()));
}

TEST_F(ActionRules, StartContainerPutsThePortInFront) {
  const base::Error docker = base::New(
      "Docker command failed: exit status 1: Error response from daemon: driver failed programming external "
      "connectivity on endpoint wintrope-launcher-headless: Bind for 127.0.0.1:8787 failed: port is already allocated");
  s_.Fail(kHost + "container start c0ffee", docker);
  s_.Fail(kHost + "container start d00d", base::New("Docker command failed: exit status 1: no such container"));
  docker::Client client = Client();
  base::Error err = d_->StartContainer(Bg(), client, "c0ffee");
  EXPECT_EQ(FormMessage(err),
            "Another program is using port 8787, which Wintrope needs. It could be another Wintrope, such as one "
            "running in a different Docker app. Quit it, then try again. Your data is kept.");
  // The user's words go in front, but Docker's own text can still be had unchanged, and the
  // original error is still found in the chain by base::Is.
  EXPECT_EQ(RawError(err), docker.Text());
  EXPECT_TRUE(base::Is(err, docker));
  err = d_->StartContainer(Bg(), client, "d00d");
  // A failure that is not about the port comes back as it was, with no launcher words added.
  EXPECT_EQ(err.Text(), "Docker command failed: exit status 1: no such container");
  EXPECT_EQ(LauncherWords(err), "");
}

TEST_F(ActionRules, EnsureDataAdoptsOnlyTheLaunchersVolume) {
  // Docker's name filter also matches parts of names. The anchors keep a volume with a longer name
  // from being taken for this one.
  const std::string ls = kHost + "volume ls --filter name=^wintrope-launcher-headless-home$ --format {{.Name}}";
  const std::string create =
      kHost + "volume create --label com.wintrope.launcher=headless-v1 wintrope-launcher-headless-home";
  const std::string inspect = kHost + "volume inspect --format {{json .Labels}} wintrope-launcher-headless-home";
  const std::string taken =
      "the data volume name \"wintrope-launcher-headless-home\" is already used by another application";
  struct Case {
    const char* what;
    // An empty line stands for no such volume; otherwise it is the volume's name.
    std::string listed;
    std::string labels;
    std::string error;  // "" for success
    bool created;
  } cases[] = {
      {"missing: created", "\n", R"({"com.wintrope.launcher":"headless-v1"})" "\n", "", true},
      {"the launcher's", "wintrope-launcher-headless-home\n", R"({"com.wintrope.launcher":"headless-v1","x":"1"})", "",
       false},
      {"no labels", "wintrope-launcher-headless-home\n", "null\n", taken, false},
      {"another value", "wintrope-launcher-headless-home\n", R"({"com.wintrope.launcher":"headless-v2"})", taken,
       false},
      {"the label in other letters", "wintrope-launcher-headless-home\n", R"({"COM.WINTROPE.LAUNCHER":"headless-v1"})",
       taken, false},
      {"labels that are no map", "wintrope-launcher-headless-home\n", "[1]",
       "read volume ownership: cannot read the volume labels: a list is not an object", false},
      {"a label that is no text", "wintrope-launcher-headless-home\n", R"({"com.wintrope.launcher":1})",
       "read volume ownership: cannot read com.wintrope.launcher: a number is not a text", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own script and folder, so a `volume create` recorded in one case cannot be
    // counted in another.
    Scripted s;
    Engine(s);
    s.On(ls, c.listed);
    // The answer is there for each case, also where nothing may be created. An unwanted create
    // then succeeds and is caught by the check of the calls, not hidden behind some other error.
    s.On(create, "wintrope-launcher-headless-home\n");
    s.On(inspect, c.labels);
    TempDir dir;
    std::unique_ptr<Deployment> d = MustOpen(TestOptions(dir, s.command()));
    base::Result<docker::Client> client = d->Connect(Bg());
    ASSERT_TRUE(client) << client.error().Text();
    base::Error err = d->EnsureData(Bg(), *client);
    EXPECT_EQ(err.Text(), c.error);
    const std::vector<std::string> calls = s.calls();
    EXPECT_EQ(std::find(calls.begin(), calls.end(), create) != calls.end(), c.created);
    struct stat st;
    // The folder is checked in the refused cases too: it must exist, open to its owner only, even
    // when the volume belongs to another application. The mask drops the file type bits from the
    // mode.
    ASSERT_EQ(::stat(d->container().data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST_F(ActionRules, EnsureDataHomeReportsTheFolder) {
  // A file where the data folder's parent should be.
  ASSERT_FALSE(base::WriteFileAtomic(dir_.Join("home"), "not a folder"));
  // A file in the path makes creating the folder fail even for root, which a folder without write
  // permission would not.
  base::Error err = d_->EnsureDataHome();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::HasPrefix(err.Text(), "create Wintrope data home: ")) << err.Text();
}

// What Execute logs and keeps as the last failure, for each way it ends
// before the engine is asked anything that matters.
TEST_F(ActionRules, ExecuteLogsAndRecordsEachOutcome) {
  struct Case {
    const char* what;
    ActionRequest request;
    std::function<void(Deployment&)> before;
    std::string error;         // the whole text
    std::string form_message;  // the refusal's, when a list
    // An action name that is not known leaves no failure behind, while a known action that is
    // refused does.
    bool recorded;
    std::string summary;
    // The channel as the log quotes it, which need not be the one requested: a download without a
    // channel logs "latest", and an unknown action logs an empty one.
    std::string logged_channel;
  } cases[] = {
      {"an unknown action", {.action = "restart"}, nullptr, "unknown launcher action \"restart\"", "", false, "", "\"\""},
      {"an action name with a line break", {.action = "stop\nlauncher: forged"}, nullptr,
       "unknown launcher action \"stop\\nlauncher: forged\"", "", false, "", "\"\""},
      // The page's text, of any length: cut in the error and in the lines.
      {"an action name of 100,000 bytes", {.action = std::string(100000, 'a')}, nullptr,
       "unknown launcher action \"" + std::string(base::kMaxQuotedBytes, 'a') + "… (cut: 100,000 bytes in all)\"", "",
       false, "", "\"\""},
      {"a download of a channel this launcher does not offer", {.action = "download", .channel = "alpha"}, nullptr,
       "verified Wintrope downloads are not available for this channel yet", "", true,
       "Download didn’t complete. Try again.", "\"alpha\""},
      {"a download without release settings takes the default channel", {.action = "download"}, nullptr,
       "verified Wintrope downloads are not available for this channel yet", "", true,
       "Download didn’t complete. Try again.", "\"latest\""},
      {"an unfinished setup", {.action = "apply", .channel = "beta"},
       [](Deployment& d) {
         Record r = d.records().CurrentRecord();
         // A setup phase in the record is enough to refuse the action before its image is looked
         // at. It has to be retained before Execute runs, since Execute reads the deployment's
         // record.
         r.setup = SetupRecord{.phase = "restart"};
         ASSERT_FALSE(d.records().Retain(r));
       },
       "Finish setting up Wintrope first.", "Finish setting up Wintrope first.", true, "Wintrope couldn’t start",
       "\"beta\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Scripted s;
    Engine(s);
    std::unique_ptr<Deployment> d = MustOpen(TestOptions(dir, s.command()));
    ASSERT_TRUE(d);
    if (c.before) c.before(*d);
    LogCapture log;
    base::Error err = d->Execute(Bg(), c.request);
    EXPECT_EQ(err.Text(), c.error);
    if (!c.form_message.empty()) {
      EXPECT_EQ(FormMessage(err), c.form_message);
    }
    std::shared_ptr<const ActionFailure> failure = d->failures().LastFailure();
    ASSERT_EQ(failure != nullptr, c.recorded);
    if (failure) {
      EXPECT_EQ(failure->action, c.request.action);
      // The failure keeps the whole error text as its message, next to a short summary that
      // depends on the action.
      EXPECT_EQ(failure->message, c.error);
      EXPECT_EQ(failure->summary, c.summary);
    }
    // A failed action must clear the busy mark as well, or the launcher would look occupied for
    // good.
    EXPECT_EQ(d->busy(), "");
    const std::vector<std::string> lines = log.Lines();
    ASSERT_GE(lines.size(), 2u);
    // The last line holds the action name twice, once in front and once inside the error, each cut
    // to kMaxQuotedBytes. Three times that leaves room for the fixed words around them.
    for (const std::string& line : lines) EXPECT_LT(line.size(), 3 * base::kMaxQuotedBytes);
    const std::string names = "launcher: action=" + base::Quote(c.request.action) + " channel=" + c.logged_channel;
    EXPECT_EQ(lines.front(), names + " started");
    const std::string head = names + " failed after ", tail = ": " + base::EscapeForLog(c.error);
    // This must hold before the elapsed time is cut out below, because the subtraction of the two
    // lengths would wrap around on a shorter line.
    ASSERT_TRUE(base::HasPrefix(lines.back(), head) && lines.back().ends_with(tail)) << lines.back();
    const std::string elapsed = lines.back().substr(head.size(), lines.back().size() - head.size() - tail.size());
    EXPECT_TRUE(elapsed == "0s" || elapsed.ends_with("ms")) << elapsed;
  }
}

TEST_F(ActionRules, ASecondActionIsRefusedAndNotRecorded) {
  // An earlier failure is put in place so that a refused action which overwrote or cleared it
  // would be noticed.
  d_->failures().RecordActionResult("download", std::chrono::system_clock::now(), base::New("earlier"));
  // The lock stays with this thread during the calls below, so Execute has to refuse at once; if
  // it waited for the lock the test would hang.
  std::unique_lock<std::mutex> held = d_->TryOperation();
  ASSERT_TRUE(held.owns_lock());
  EXPECT_FALSE(d_->TryOperation().owns_lock());
  for (const char* action : {"stop", "start", "download"}) {
    base::Error err = d_->Execute(Bg(), {.action = action});
    EXPECT_EQ(FormMessage(err), "Another Launcher action is still running. Try again when it finishes.");
    ASSERT_TRUE(d_->failures().LastFailure());
    EXPECT_EQ(d_->failures().LastFailure()->message, "earlier") << action;
  }
  // The holder runs its own actions, and only it.
  EXPECT_EQ(d_->ExecuteLocked(held, Bg(), {.action = "download", .channel = "alpha"}).Text(),
            "verified Wintrope downloads are not available for this channel yet");
  EXPECT_EQ(d_->failures().LastFailure()->message, "earlier") << "the holder records its own outcome";
  // A default lock refers to no mutex at all.
  std::unique_lock<std::mutex> none;
  EXPECT_EQ(d_->ExecuteLocked(none, Bg(), {.action = "download"}).Text(),
            "launcher action run without holding the operation lock");
  // After the unlock the object still refers to the right mutex but no longer owns it. The refusal
  // that follows shows that ownership is checked, not merely the presence of a mutex.
  held.unlock();
  EXPECT_EQ(d_->ExecuteLocked(held, Bg(), {.action = "download"}).Text(),
            "launcher action run without holding the operation lock");
  // With the lock free again, Execute gets past the busy check and fails on the channel instead.
  EXPECT_EQ(d_->Execute(Bg(), {.action = "download", .channel = "alpha"}).Text(),
            "verified Wintrope downloads are not available for this channel yet");
}

// The download's channel rules, before anything is fetched: a pre-release
// launcher offers its channels, and an engine of another processor has no
// release to resolve.
TEST(DownloadRules, ChannelsAndArchitectures) {
  struct Case {
    const char* what;
    // The version decides which channels are offered. "0.3.0" refuses alpha, whereas
    // "0.4.0-alpha.1" lets it through, which shows in the s390x case: the error there is about the
    // architecture, a check reached only once the channel is accepted.
    std::string launcher_version;
    std::string architecture;  // Docker's word
    ActionRequest request;
    std::string error;
  } cases[] = {
      {"alpha on a release launcher", "0.3.0", "x86_64", {.action = "download", .channel = "alpha"},
       "verified Wintrope downloads are not available for this channel yet"},
      {"a channel nobody offers", "0.4.0-alpha.1", "x86_64", {.action = "download", .channel = "stable"},
       "verified Wintrope downloads are not available for this channel yet"},
      {"alpha on an alpha launcher, on s390x", "0.4.0-alpha.1", "s390x", {.action = "download", .channel = "alpha"},
       "Wintrope is not available for Docker architecture \"s390x\""},
      {"the default channel on s390x", "0.3.0", "s390x", {.action = "download"},
       "Wintrope is not available for Docker architecture \"s390x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scripted s;
    // The engine's answers are written out here because the architecture in the `info` answer has
    // to change with the case.
    s.On("context show", "default\n");
    s.On("context inspect default", ContextJson("default", kSock));
    s.On(kHost + "info --format {{json .}}",
         R"({"OSType":"linux","ServerVersion":"28.2.2","OperatingSystem":"Debian","Architecture":")" + c.architecture +
             R"("})");
    TempDir dir;
    Options o = TestOptions(dir, s.command());
    o.launcher_version = c.launcher_version;
    // Never reached: the rules refuse first.
    o.headless_releases = {.url = "https://127.0.0.1:9/api/headless/v1/updates",
                           .repository = "127.0.0.1:5000/wintrope/headless",
                           .public_key = std::string(43, 'A') + "="};
    std::unique_ptr<Deployment> d = MustOpen(o);
    ASSERT_TRUE(d);
    const Record before = d->records().CurrentRecord();
    EXPECT_EQ(d->Execute(Bg(), c.request).Text(), c.error);
    // A refused download must leave the whole record as it was, including any version prepared
    // earlier.
    EXPECT_EQ(d->records().CurrentRecord(), before);
    ASSERT_TRUE(d->failures().LastFailure());
    EXPECT_EQ(d->failures().LastFailure()->summary, "Download didn’t complete. Try again.");
  }
}

// A stop without a container runs nothing after the inspection.
TEST_F(ActionRules, StopWithoutAContainerRunsNothingMore) {
  const std::string ls = kHost + "container ls --all --filter name=^/wintrope-launcher-headless$ --format {{.ID}}";
  // An empty answer means that no container has this name.
  s_.On(ls, "");
  // Nothing to stop counts as success, so a repeated stop does no harm and, as checked below,
  // leaves no failure behind.
  ASSERT_FALSE(d_->Execute(Bg(), {.action = "stop"}));
  std::vector<std::string> calls = s_.calls();
  EXPECT_EQ(calls.back(), ls);
  EXPECT_FALSE(d_->failures().LastFailure());
}

}  // namespace
}  // namespace wl::deployment
