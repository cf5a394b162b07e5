/*
 * Runs a real Updater against an in-memory provider, a generated signing key and a temporary
 * folder. The fixture configures the updater, Offer loads a signed release into the provider,
 * Check makes it pending, and Install downloads it while recording what the observer is told. The
 * tests then spoil the release, the staged file or the order of calls, and look at the error text,
 * the staging folder, the installed program and the count of quit requests. Two further tests call
 * VerifyDigestSignature and PrivateFolder directly.
 */
#include "shell/updater/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "shell/updater/digest.h"
#include "shell/updater/replacement.h"
#include "testing/releaseservice/signer.h"
#include "testing/support/temp_dir.h"

namespace wl::shell::updater {
namespace {

namespace lu = launcherupdates;

// A strict provider: it serves one release and writes its chunks, and fails
// the test when it is asked for something else.
class FakeProvider final : public lu::UpdateProvider {
 public:
  std::string Name() const override { return "fake"; }
  base::Result<std::optional<lu::UpdaterRelease>> Check(const base::Context&, const lu::UpdateRequest& r) override {
    EXPECT_EQ(r.current_version, "1.0.0");
    // The fixture leaves the platform empty, so this also checks that Configure filled in the
    // running one.
    EXPECT_EQ(r.platform, "linux");
    ++checks;
    // An empty release stands for a provider with nothing newer.
    return release;
  }
  // Hands the writer's error back unchanged, so a test sees the updater's own text. The total it
  // reports is the manifest's size, even when the chunks add up to something else.
  base::Error Download(const base::Context&, const std::optional<lu::UpdaterRelease>& r,
                       const lu::DownloadWriter& writer, const lu::DownloadProgress& progress) override {
    EXPECT_TRUE(r && release && r->version == release->version);
    int64_t done = 0;
    for (const std::string& c : chunks) {
      if (base::Error err = writer(c)) return err;
      done += static_cast<int64_t>(c.size());
      progress(done, release->artifact.size);
    }
    return base::Error();
  }

  // Open to the tests, which alter it between Offer and Check; the updater works on the copy that
  // Check returned.
  std::optional<lu::UpdaterRelease> release;
  std::vector<std::string> chunks;
  int checks = 0;
};

// Gives each test a configured updater at version 1.0.0, with an installed program to replace and
// no update staged.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = releaseservice::SigningKey::Generate();
    ASSERT_TRUE(key);
    key_.emplace(std::move(*key));
    // Only the path is chosen here. The folder is left for the updater to make, which the tests of
    // its mode and of Recover depend on.
    staging_ = dir_.Join("cache/wintrope-launcher/updates");
    // The content "old" shows later whether the installed program was touched.
    target_ = dir_.Write("install/wintrope-launcher", "old", 0755);
    auto provider = std::make_unique<FakeProvider>();
    // Taken before ownership moves into the settings; the pointer is good as long as updater_
    // holds them.
    provider_ = provider.get();
    updater_.emplace(UpdaterOptions{.staging_dir = staging_, .target = target_, .quit = [this] { ++quits_; }});
    lu::SelfUpdaterSettings s{.current_version = "1.0.0", .public_key = key_->PublicKey()};
    s.providers.push_back(std::move(provider));
    // A base::Error is true when it holds a failure, so ASSERT_FALSE on one expects success.
    ASSERT_FALSE(updater_->Configure(std::move(s)));
  }

  // A release of content, signed as the publisher signs it: "ed25519" over
  // the digest, or "ed25519ph" with the SHA-512 digest as its pre-hash.
  void Offer(const std::string& content, size_t chunk = 1000, const std::string& digest_algo = "sha256",
             const std::string& signature_algo = "ed25519") {
    lu::UpdaterRelease r;
    r.version = "1.1.0";
    auto h = Hasher::New(digest_algo);
    h->Update(content);
    r.artifact.digest_algo = digest_algo;
    r.artifact.digest = h->Finish();
    r.artifact.signature_algo = signature_algo;
    // Sign is given the digest, while SignEd25519ph is given the content itself and does its own
    // pre-hash.
    r.artifact.signature = signature_algo == "ed25519ph" ? *key_->SignEd25519ph(content) : *key_->Sign(r.artifact.digest);
    r.artifact.size = static_cast<int64_t>(content.size());
    // Would climb out of the staging folder if it were ever joined to it; the updater uses its own
    // fixed names instead.
    r.artifact.filename = "../../escape";
    provider_->release = r;
    provider_->chunks.clear();
    // The last chunk may be shorter than the rest, and empty content gives no chunks at all.
    for (size_t i = 0; i < content.size(); i += chunk) provider_->chunks.push_back(content.substr(i, chunk));
  }

  // What the observer was told, in order: the steps show how far an install came before it ended.
  struct Seen {
    std::vector<std::string> steps;
    std::vector<std::pair<int64_t, int64_t>> progress;
  };
  // The callbacks hold seen by reference, which is sound because the fake provider calls them
  // before DownloadAndInstall returns.
  base::Error Install(Seen& seen) {
    lu::InstallObserver o{
        .progress = [&](int64_t w, int64_t t) { seen.progress.push_back({w, t}); },
        .verifying = [&] { seen.steps.push_back("verifying"); },
        .installing = [&] { seen.steps.push_back("installing"); },
    };
    return updater_->DownloadAndInstall(base::Context::Background(), o);
  }

  test::TempDir dir_;
  std::optional<releaseservice::SigningKey> key_;
  std::string staging_, target_;
  // Owned by the settings inside updater_, not by the fixture.
  FakeProvider* provider_ = nullptr;
  std::optional<Updater> updater_;
  int quits_ = 0;
};

TEST_F(UpdaterTest, StagesAVerifiedReleaseInAPrivateFolder) {
  std::string content(100'000, 'a');
  // Makes the first block differ from the others, so blocks written in the wrong order would show
  // in the content.
  content[500] = 'b';
  Offer(content);
  auto found = updater_->Check(base::Context::Background());
  ASSERT_TRUE(found && found->has_value());
  Seen seen;
  ASSERT_FALSE(Install(seen));
  EXPECT_EQ(seen.steps, (std::vector<std::string>{"verifying", "installing"}));
  // A hundred blocks, reported about once a percent, the last one always.
  EXPECT_LE(seen.progress.size(), 101u);
  ASSERT_FALSE(seen.progress.empty());
  // The last report carries the full size, so an observer can show the download as complete.
  EXPECT_EQ(seen.progress.back(), (std::pair<int64_t, int64_t>{100'000, 100'000}));

  // One name is left: the partial file was moved to the program's name, not copied.
  EXPECT_EQ(test::FolderNames(staging_), std::vector<std::string>{"wintrope-launcher"});
  EXPECT_EQ(base::ReadFile(base::JoinPath(staging_, "wintrope-launcher")).value_or(""), content);
  struct stat st;
  ASSERT_EQ(::stat(staging_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  ASSERT_EQ(::stat(base::JoinPath(staging_, "wintrope-launcher").c_str(), &st), 0);
  // The program can be run by this user and is closed to everyone else.
  EXPECT_EQ(st.st_mode & 0777, 0700);
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("escape")));
  // Installing only stages; the installed program keeps its bytes until a replacement runs.
  EXPECT_EQ(base::ReadFile(target_).value_or(""), "old");
}

TEST_F(UpdaterTest, RefusesWhatDoesNotVerifyAtTheRightStep) {
  const std::string content(5000, 'x');
  // spoil runs after a good release is offered and before Check. steps tells where the refusal
  // must come: {"verifying"} after a complete download, and an empty list while the size is still
  // being checked.
  struct Case {
    const char* name;
    std::function<void()> spoil;
    const char* error;
    std::vector<std::string> steps;
  } cases[] = {
      {"file differs from its digest", [&] { provider_->chunks.back().back() = 'y'; },
       "verify the update: the file's digest does not match the manifest", {"verifying"}},
      {"signature by another key",
       [&] { provider_->release->artifact.signature = *releaseservice::SigningKey::Generate()->Sign(provider_->release->artifact.digest); },
       "verify the update: the release's signature does not match its publisher key", {"verifying"}},
      {"signature over the file instead of its digest",
       [&] { provider_->release->artifact.signature = *key_->Sign(content); },
       "verify the update: the release's signature does not match its publisher key", {"verifying"}},
      {"ed25519ph over a sha256 digest", [&] { provider_->release->artifact.signature_algo = "ed25519ph"; },
       "verify the update: an ed25519ph signature needs a sha512 digest", {"verifying"}},
      {"pure signature over the digest named ed25519ph",
       [&] {
         // Offered again with sha512, so the digest rule for ed25519ph is met and only the
         // signature itself can be at fault.
         Offer(content, 1000, "sha512");
         provider_->release->artifact.signature_algo = "ed25519ph";
       },
       "verify the update: the release's signature does not match its publisher key", {"verifying"}},
      {"ed25519ph signature named ed25519",
       [&] {
         // The reverse mix-up: a pre-hashed signature must not pass as a plain one, even over the
         // same digest and key.
         Offer(content, 1000, "sha512", "ed25519ph");
         provider_->release->artifact.signature_algo = "ed25519";
       },
       "verify the update: the release's signature does not match its publisher key", {"verifying"}},
      {"ed25519ph signature by another key",
       [&] {
         Offer(content, 1000, "sha512", "ed25519ph");
         // The algorithm names, digest and content all stay right; only the key differs.
         provider_->release->artifact.signature = *releaseservice::SigningKey::Generate()->SignEd25519ph(content);
       },
       "verify the update: the release's signature does not match its publisher key", {"verifying"}},
      {"ed25519ph file differs from its digest",
       [&] {
         Offer(content, 1000, "sha512", "ed25519ph");
         // The length does not change, so the size checks pass and the digest has to catch it.
         provider_->chunks.front().front() = 'y';
       },
       "verify the update: the file's digest does not match the manifest", {"verifying"}},
      {"more than the manifest's size", [&] { provider_->chunks.push_back("!"); }, "larger than the manifest says", {}},
      {"less than the manifest's size", [&] { provider_->chunks.pop_back(); },
       "download the update: smaller than the manifest says", {}},
  };
  // The 5,000 bytes travel as five chunks. One added "!" makes 5,001, which the writer refuses;
  // without the last chunk 4,000 arrive, which is noticed once the provider returns.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces both the release and the chunks, so nothing a former case spoiled carries over.
    Offer(content);
    c.spoil();
    ASSERT_TRUE(updater_->Check(base::Context::Background()));
    Seen seen;
    base::Error err = Install(seen);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(seen.steps, c.steps);
    // A refused download leaves neither a partial file nor a program behind.
    EXPECT_EQ(test::FolderNames(staging_), std::vector<std::string>{});
    // The updater is shared by the cases, so this also shows that none of them left an update
    // staged.
    EXPECT_TRUE(updater_->Restart(base::Context::Background()));
    EXPECT_EQ(quits_, 0);
  }
}

// Both signature forms the publisher uses stage the release; the ph form is
// checked with the SHA-512 digest as its pre-hash.
TEST_F(UpdaterTest, StagesEd25519AndEd25519phReleases) {
  const std::string content(70'000, 'z');
  // sha256 with ed25519ph is not among the pairs because the verifier refuses it, as the cases
  // above show.
  for (auto [digest, signature] : {std::pair{"sha256", "ed25519"}, std::pair{"sha512", "ed25519"},
                                   std::pair{"sha512", "ed25519ph"}}) {
    SCOPED_TRACE(std::string(digest) + " " + signature);
    Offer(content, 1000, digest, signature);
    // Each round needs its own Check: Offer changes only the provider, and the updater would
    // otherwise use the release of the round before.
    ASSERT_TRUE(updater_->Check(base::Context::Background()));
    Seen seen;
    base::Error err = Install(seen);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(base::ReadFile(base::JoinPath(staging_, "wintrope-launcher")).value_or(""), content);
  }
}

// The published test vector of Ed25519ph (RFC 8032, section 7.3): the
// message "abc" under its key.
TEST(VerifyDigestSignature, Ed25519phTestVector) {
  test::TempDir dir;
  std::string file = dir.Write("abc", "abc");
  // Turns each pair of hex digits into one byte, so "ec" becomes 0xec; an odd digit at the end
  // would be dropped.
  auto bytes = [](std::string_view hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
  };
  const std::string key = bytes("ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf");
  std::string signature = bytes(
      "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae41"
      "31f85042463c2a355a2003d062adf5aaa10b8c61e636062aaad11c2a26083406");
  // The digest is computed from the file, so FileDigest is covered along with the signature check.
  auto digest = FileDigest(file, "sha512");
  ASSERT_TRUE(digest);
  EXPECT_FALSE(VerifyDigestSignature("ed25519ph", "sha512", *digest, signature, key, file));
  // Flips one bit and keeps the length, so the refusal must come from the signature's value and
  // not from its size.
  signature[10] ^= 1;
  EXPECT_TRUE(VerifyDigestSignature("ed25519ph", "sha512", *digest, signature, key, file));
}

// A staged program that changed after it was verified is never handed over:
// the restart fails with its reason and the application keeps running.
TEST_F(UpdaterTest, RestartRefusesAStagedFileChangedAfterVerification) {
  Offer(std::string(20'000, 'q'));
  ASSERT_TRUE(updater_->Check(base::Context::Background()));
  Seen seen;
  ASSERT_FALSE(Install(seen));
  const std::string staged = base::JoinPath(staging_, "wintrope-launcher");
  ASSERT_FALSE(base::WriteFileAtomic(staged, "#!/bin/sh\necho replaced\n"));
  // Gives the new file the mode of a staged program, so only its content can be the reason for the
  // refusal.
  ASSERT_EQ(::chmod(staged.c_str(), 0700), 0);
  base::Error err = updater_->Restart(base::Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "restart into the update: the staged file changed");
  // The digest is compared before the replacement starts and before quit is called.
  EXPECT_EQ(quits_, 0);
  EXPECT_EQ(base::ReadFile(target_).value_or(""), "old");
}

// Each call is made without the step it depends on, and its text must name what is missing.
TEST_F(UpdaterTest, OperationsInTheWrongOrderAreRefused) {
  Seen seen;
  EXPECT_EQ(Install(seen).Text(), "download the update: no release is pending");
  EXPECT_EQ(updater_->Restart(base::Context::Background()).Text(), "restart into the update: no update is staged");
  // A check that finds nothing clears the pending release.
  Offer("abc");
  ASSERT_TRUE(updater_->Check(base::Context::Background()));
  // The provider now answers that there is nothing newer, which is a successful check with no
  // release, not an error.
  provider_->release.reset();
  auto none = updater_->Check(base::Context::Background());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(Install(seen).Text(), "download the update: no release is pending");

  // These settings are valid in themselves, so the Configure call in SetUp is the only ground for
  // refusing them.
  lu::SelfUpdaterSettings again{.current_version = "1.0.0", .public_key = key_->PublicKey()};
  again.providers.push_back(std::make_unique<FakeProvider>());
  EXPECT_EQ(updater_->Configure(std::move(again)).Text(), "configure the updater: already configured");

  Updater fresh({.staging_dir = staging_});
  // A base::Result is false on failure, the opposite of base::Error: an updater that was not
  // configured reports an error, not "no update".
  EXPECT_FALSE(fresh.Check(base::Context::Background()));
  lu::SelfUpdaterSettings short_key{.current_version = "1.0.0", .public_key = "short"};
  short_key.providers.push_back(std::make_unique<FakeProvider>());
  // The key has 5 bytes where 32 are required; the other settings are in order.
  EXPECT_TRUE(fresh.Configure(std::move(short_key)));
}

// At start the updater gives why the last replacement was not applied, once,
// and only from a regular file of this user's in its staging folder; copies
// that an interrupted replacement left beside the installed program go.
TEST_F(UpdaterTest, RecoverTakesTheNoteOnceAndRemovesStaleCopies) {
  // Nothing has made the staging folder yet, so there is no note to give.
  EXPECT_EQ(updater_->Recover(), "");
  EXPECT_FALSE(std::filesystem::exists(staging_)) << "Recover made the staging folder";
  // Made by the test, because Recover does not make the folder and the note needs one to lie in.
  ASSERT_FALSE(PrivateFolder(staging_));
  ASSERT_FALSE(LeaveNotApplied(staging_, "the running launcher did not end within 60000 ms"));
  dir_.Write("install/.wintrope-launcher.update-AbCdEfGhIj", "half a program", 0755);
  EXPECT_EQ(updater_->Recover(), "the running launcher did not end within 60000 ms");
  // The first call took the note away, so the same reason is not shown at each start.
  EXPECT_EQ(updater_->Recover(), "");
  // Only the unfinished copy goes; the installed program in the same folder stays.
  EXPECT_EQ(test::FolderNames(dir_.Join("install")), std::vector<std::string>{"wintrope-launcher"});

  // A link in the note's place is not followed, nor read.
  std::string elsewhere = dir_.Write("elsewhere", "planted text");
  ASSERT_EQ(::symlink(elsewhere.c_str(), (staging_ + "/not-applied").c_str()), 0);
  EXPECT_EQ(updater_->Recover(), "");
  // Taking the note did not alter the file behind the link either.
  EXPECT_EQ(base::ReadFile(elsewhere).value_or(""), "planted text");
}

TEST(PrivateFolder, MakesChecksAndTightensTheStagingFolder) {
  test::TempDir dir;
  // Neither a nor a/b exists yet, so the missing parents have to be made too.
  std::string made = dir.Join("a/b/updates");
  ASSERT_FALSE(PrivateFolder(made));
  struct stat st;
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  // An existing folder of this user's with too wide a mode is tightened to 0700, not refused.
  ASSERT_EQ(::chmod(made.c_str(), 0755), 0);
  ASSERT_FALSE(PrivateFolder(made));
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  std::string link = dir.Join("link");
  ASSERT_EQ(::symlink(made.c_str(), link.c_str()), 0);
  // The link leads to a folder that was just accepted, so it is refused for being a link and not
  // for what it points to.
  EXPECT_EQ(PrivateFolder(link).Text(), link + " is not a folder");
  std::string file = dir.Write("file", "x");
  EXPECT_EQ(PrivateFolder(file).Text(), file + " is not a folder");
  // A relative path would depend on the working directory; it is refused.
  EXPECT_TRUE(PrivateFolder("relative/updates"));
  // Giving a folder to another user takes root, so this part is passed over in an ordinary run.
  if (::geteuid() == 0) {
    std::string foreign = dir.Join("foreign");
    // The mode is already right, which leaves the owner as the only thing wrong.
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(PrivateFolder(foreign).Text(), foreign + " belongs to another user");
  }
}

}  // namespace
}  // namespace wl::shell::updater
