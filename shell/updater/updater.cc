/*
 * Carries an update through a chain of calls that hand state on under mu_: Configure stores the
 * settings once, Check records a pending release with the provider that offered it,
 * DownloadAndInstall turns that release into a verified staged program, and Restart starts the
 * staged program as the replacement and asks the application to quit. The last three copy what
 * they need under the lock and then work without it, so slow provider and file work blocks nobody.
 * A step whose forerunner has not succeeded returns an error. Recover needs no settings: it clears
 * up and reports after an earlier replacement.
 */
#include "shell/updater/updater.h"

#include <unistd.h>

#include <algorithm>

#include "base/files.h"
#include "shell/updater/digest.h"
#include "shell/updater/platform.h"
#include "shell/updater/replacement.h"

namespace wl::shell::updater {
namespace {

// The download keeps this name until its digest and signature have passed; only then is it moved
// to kStagedProgramName.
constexpr char kPartialName[] = "download.partial";
// Progress is reported at most once per percent of a known total, or per
// MiB when the total is unknown: each report is an event for the page.
constexpr int64_t kUnknownTotalStep = 1 << 20;

}  // namespace

Updater::Updater(UpdaterOptions options) : options_(std::move(options)) {}

// The checks and defaults touch only the argument, so they run before the lock. A refused call
// stores nothing and may be repeated; the first success is final.
base::Error Updater::Configure(launcherupdates::SelfUpdaterSettings settings) {
  if (settings.current_version.empty()) return base::New("configure the updater: no current version");
  // 32 bytes is the length of a raw Ed25519 public key.
  if (settings.public_key.size() != 32) return base::New("configure the updater: the publisher key is not 32 bytes");
  if (settings.providers.empty()) return base::New("configure the updater: no update provider");
  if (settings.platform.empty()) settings.platform = RunningPlatform();
  if (settings.arch.empty()) settings.arch = RunningArch();
  if (settings.replacement_timeout.count() <= 0) settings.replacement_timeout = kDefaultReplacementTimeout;
  std::lock_guard lock(mu_);
  // The providers of the first settings may be in use by a running call.
  if (settings_) return base::New("configure the updater: already configured");
  settings_ = std::move(settings);
  return base::Error();
}

// Asks the providers in their configured order and stops at the first that has a release.
base::Result<std::optional<launcherupdates::UpdaterRelease>> Updater::Check(const base::Context& ctx) {
  launcherupdates::UpdateRequest request;
  std::vector<launcherupdates::UpdateProvider*> providers;
  {
    std::lock_guard lock(mu_);
    if (!settings_) return base::Fail("check for updates: the updater is not configured");
    request = {settings_->current_version, settings_->platform, settings_->arch};
    // The plain pointers stay good after the lock is released: settings_ is never replaced once
    // set, so the providers live as long as this Updater.
    for (const auto& p : settings_->providers) providers.push_back(p.get());
  }
  for (launcherupdates::UpdateProvider* p : providers) {
    auto found = p->Check(ctx, request);
    // An error ends the search: later providers are not asked, and the pending release of an
    // earlier check stays.
    if (!found) return base::Fail(found.error());
    if (!found->has_value()) continue;
    std::lock_guard lock(mu_);
    // Release and provider change under one lock, so a download never pairs a release with another
    // provider.
    pending_ = **found;
    pending_provider_ = p;
    return found;
  }
  std::lock_guard lock(mu_);
  // Reached only when each provider answered without a release. staged_ is left alone, so an
  // update already staged can still be restarted into.
  pending_.reset();
  pending_provider_ = nullptr;
  return std::nullopt;
}

// The pending release is not cleared here, so a failed download can be tried again without a new
// Check.
base::Error Updater::DownloadAndInstall(const base::Context& ctx, const launcherupdates::InstallObserver& observer) {
  launcherupdates::UpdaterRelease release;
  launcherupdates::UpdateProvider* provider = nullptr;
  std::string key;
  {
    std::lock_guard lock(mu_);
    if (!settings_) return base::New("download the update: the updater is not configured");
    if (!pending_) return base::New("download the update: no release is pending");
    // A copy, so a Check running meanwhile cannot change the release halfway through.
    release = *pending_;
    provider = pending_provider_;
    key = settings_->public_key;
  }
  const launcherupdates::Artifact& a = release.artifact;

  std::string staging = options_.staging_dir;
  if (staging.empty()) {
    auto folder = DefaultStagingFolder();
    if (!folder) return base::Wrap(folder.error(), "download the update");
    staging = *folder;
  }
  if (base::Error err = PrivateFolder(staging)) return base::Wrap(err, "download the update");

  auto hasher = Hasher::New(a.digest_algo);
  if (!hasher) return base::Wrap(hasher.error(), "download the update");
  const std::string partial_path = base::JoinPath(staging, kPartialName);
  StagingFile partial(partial_path);
  if (base::Error err = partial.Open()) return base::Wrap(err, "download the update");

  // -1 means nothing was reported yet, which lets the first progress call through whatever its
  // size.
  int64_t written = 0, reported = -1;
  const int64_t cap = a.size;
  auto writer = [&](std::string_view bytes) -> base::Error {
    // The endpoint caps the download already; the file never grows past the
    // manifest's size whatever a provider does.
    if (cap > 0 && written + static_cast<int64_t>(bytes.size()) > cap) {
      return base::New("larger than the manifest says");
    }
    if (base::Error err = partial.Write(bytes)) return base::Wrap(err, "write the download");
    // Hashes the same bytes that were just written, so the digest needs no second read of the
    // file.
    hasher->Update(bytes);
    written += static_cast<int64_t>(bytes.size());
    return base::Error();
  };
  auto progress = [&](int64_t done, int64_t total) {
    if (!observer.progress) return;
    int64_t step = total > 0 ? std::max<int64_t>(total / 100, 1) : kUnknownTotalStep;
    // With a total of 100,000 the step is 1,000: after a report at 5,000, 5,999 is dropped and
    // 6,000 passes. The final count passes even when it is less than a step on.
    if (reported >= 0 && done - reported < step && done != total) return;
    reported = done;
    observer.progress(done, total);
  };
  if (base::Error err = provider->Download(ctx, release, writer, progress)) return err;
  // Comes before the digest, so a short download gets its own message and verifying is not
  // announced.
  if (cap > 0 && written != cap) return base::New("download the update: smaller than the manifest says");
  if (base::Error err = partial.Finish()) return base::Wrap(err, "download the update");

  if (observer.verifying) observer.verifying();
  std::string digest = hasher->Finish();
  // A manifest without a digest is refused, not taken as a match. Both sides are raw bytes, not
  // hex.
  if (a.digest.empty() || digest != a.digest) {
    return base::New("verify the update: the file's digest does not match the manifest");
  }
  if (base::Error err = VerifyDigestSignature(a.signature_algo, a.digest_algo, digest, a.signature, key, partial_path)) {
    return base::Wrap(err, "verify the update");
  }

  if (observer.installing) observer.installing();
  auto target = TargetPath();
  if (!target) return base::Wrap(target.error(), "prepare the update");
  // The replacement writes its copy beside the installed program, so a folder that cannot be
  // written is found now, while the application still runs.
  if (base::Error err = CanWriteIn(base::DirName(*target))) return base::Wrap(err, "prepare the update");
  std::string staged = base::JoinPath(staging, kStagedProgramName);
  if (base::Error err = partial.MoveTo(staged)) return base::Wrap(err, "prepare the update");
  if (base::Error err = MakeExecutable(staged)) return base::Wrap(err, "prepare the update");
  // Recorded last, so Restart finds only a program that was verified, moved and made executable.
  std::lock_guard lock(mu_);
  staged_ = Staged{release.version, staged, a.digest_algo, digest};
  return base::Error();
}

// Failures give the same empty string as having no note, so the caller cannot tell them apart.
std::string Updater::Recover() {
  if (auto target = TargetPath()) RemoveStaleCopies(base::DirName(*target));
  std::string staging = options_.staging_dir;
  if (staging.empty()) {
    auto folder = DefaultStagingFolder();
    if (!folder) return {};
    staging = *folder;
  }
  // Never made here: a folder that is not there holds no note.
  if (::access(staging.c_str(), F_OK) != 0 || PrivateFolder(staging)) return {};
  return TakeNotApplied(staging);
}

base::Result<std::string> Updater::TargetPath() const { return ProgramPath(options_.target); }

base::Error Updater::Restart(const base::Context& ctx) {
  if (base::Error err = ctx.Err()) return err;
  std::optional<Staged> staged;
  std::chrono::milliseconds timeout;
  {
    std::lock_guard lock(mu_);
    if (!settings_) return base::New("restart into the update: the updater is not configured");
    staged = staged_;
    timeout = settings_->replacement_timeout;
  }
  if (!staged) return base::New("restart into the update: no update is staged");
  // Checked before anything starts: a replacement waits for this process to end, which needs the
  // quit request.
  if (!options_.quit) return base::New("restart into the update: the application cannot be asked to quit");
  // The staged file may have changed since it was checked; held open, the
  // program checked now is the one started.
  auto program = ProgramFile::Open(staged->path);
  if (!program) return base::Wrap(program.error(), "restart into the update");
  auto digest = program->Digest(staged->digest_algo);
  if (!digest) return base::Wrap(digest.error(), "restart into the update");
  if (*digest != staged->digest) return base::New("restart into the update: the staged file changed");
  auto target = TargetPath();
  if (!target) return base::Wrap(target.error(), "restart into the update");
  Replacement r{.target = *target,
                .staged = staged->path,
                .digest_algo = staged->digest_algo,
                .digest_hex = Hex(*digest),
                .timeout = timeout};
  if (base::Error err = StartReplacement(*program, r)) return base::Wrap(err, "restart into the update");
  // Asked only after the replacement has started; if the start fails, the application keeps
  // running. Success here means the handover began, not that the program was replaced.
  options_.quit();
  return base::Error();
}

}  // namespace wl::shell::updater
