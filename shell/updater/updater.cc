#include "shell/updater/updater.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"
#include "base/files.h"
#include "base/folders.h"
#include "shell/updater/digest.h"
#include "shell/updater/replacement.h"

namespace wl::shell::updater {
namespace {

constexpr char kPartialName[] = "download.partial";
constexpr char kStagedName[] = "wintrope-launcher";
// Progress is reported at most once per percent of a known total, or per
// MiB when the total is unknown: each report is an event for the page.
constexpr int64_t kUnknownTotalStep = 1 << 20;

std::string ErrnoText(int err) { return std::strerror(err); }

// The file being downloaded: removed unless it was renamed into place.
class PartialFile {
 public:
  explicit PartialFile(std::string path) : path_(std::move(path)) {}
  ~PartialFile() {
    fd_.Reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  base::Error Open() {
    ::unlink(path_.c_str());
    fd_.Reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_.IsOpen()) return base::New("create " + path_ + ": " + ErrnoText(errno));
    return base::Error();
  }
  int fd() const { return fd_.Get(); }
  base::Error Finish() {
    if (::fsync(fd_.Get()) != 0) return base::New("sync " + path_ + ": " + ErrnoText(errno));
    if (int err = fd_.Close()) return base::New("close " + path_ + ": " + ErrnoText(err));
    return base::Error();
  }
  base::Error MoveTo(const std::string& to) {
    if (::rename(path_.c_str(), to.c_str()) != 0) return base::New("stage " + to + ": " + ErrnoText(errno));
    path_.clear();
    return base::Error();
  }

 private:
  std::string path_;
  base::Fd fd_;
};

// Whether a new file can be made in folder: the true test for a folder that
// is read-only for reasons mode bits do not show (root, an immutable folder,
// a read-only mount).
base::Error CanWriteIn(const std::string& folder) {
  std::string probe = base::JoinPath(folder, ".wintrope-launcher.update-XXXXXX");
  int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return base::New("the install folder " + folder + " is not writable: " + ErrnoText(errno));
  ::close(fd);
  ::unlink(probe.c_str());
  return base::Error();
}

}  // namespace

base::Result<std::string> DefaultStagingFolder() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  std::string base_dir;
  if (cache && cache[0] == '/') {
    base_dir = cache;
  } else {
    auto home = base::HomeFolder();
    if (!home) return base::Fail(home.error());
    base_dir = base::JoinPath(*home, ".cache");
  }
  return base::JoinPath(base::JoinPath(base_dir, "wintrope-launcher"), "updates");
}

std::string_view RunningPlatform() { return "linux"; }

std::string_view RunningArch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

base::Error PrivateFolder(const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return base::New("the staging folder must be an absolute path");
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::New("read " + folder + ": " + ErrnoText(errno));
    std::string parent = base::DirName(folder);
    if (parent != folder && ::access(parent.c_str(), F_OK) != 0) {
      if (base::Error err = PrivateFolder(parent)) return err;
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::New("create " + folder + ": " + ErrnoText(errno));
    }
    if (::lstat(folder.c_str(), &st) != 0) return base::New("read " + folder + ": " + ErrnoText(errno));
  }
  if (!S_ISDIR(st.st_mode)) return base::New(folder + " is not a folder");
  if (st.st_uid != ::geteuid()) return base::New(folder + " belongs to another user");
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return base::New("make " + folder + " private: " + ErrnoText(errno));
  }
  return base::Error();
}

Updater::Updater(UpdaterOptions options) : options_(std::move(options)) {}

base::Error Updater::Configure(launcherupdates::SelfUpdaterSettings settings) {
  if (settings.current_version.empty()) return base::New("configure the updater: no current version");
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

base::Result<std::optional<launcherupdates::UpdaterRelease>> Updater::Check(const base::Context& ctx) {
  launcherupdates::UpdateRequest request;
  std::vector<launcherupdates::UpdateProvider*> providers;
  {
    std::lock_guard lock(mu_);
    if (!settings_) return base::Fail("check for updates: the updater is not configured");
    request = {settings_->current_version, settings_->platform, settings_->arch};
    for (const auto& p : settings_->providers) providers.push_back(p.get());
  }
  for (launcherupdates::UpdateProvider* p : providers) {
    auto found = p->Check(ctx, request);
    if (!found) return base::Fail(found.error());
    if (!found->has_value()) continue;
    std::lock_guard lock(mu_);
    pending_ = **found;
    pending_provider_ = p;
    return found;
  }
  std::lock_guard lock(mu_);
  pending_.reset();
  pending_provider_ = nullptr;
  return std::nullopt;
}

base::Error Updater::DownloadAndInstall(const base::Context& ctx, const launcherupdates::InstallObserver& observer) {
  launcherupdates::UpdaterRelease release;
  launcherupdates::UpdateProvider* provider = nullptr;
  std::string key;
  {
    std::lock_guard lock(mu_);
    if (!settings_) return base::New("download the update: the updater is not configured");
    if (!pending_) return base::New("download the update: no release is pending");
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
  PartialFile partial(base::JoinPath(staging, kPartialName));
  if (base::Error err = partial.Open()) return base::Wrap(err, "download the update");

  int64_t written = 0, reported = -1;
  const int64_t cap = a.size;
  auto writer = [&](std::string_view bytes) -> base::Error {
    // The endpoint caps the download already; the file never grows past the
    // manifest's size whatever a provider does.
    if (cap > 0 && written + static_cast<int64_t>(bytes.size()) > cap) {
      return base::New("larger than the manifest says");
    }
    if (int err = base::WriteAll(partial.fd(), bytes)) return base::New("write the download: " + ErrnoText(err));
    hasher->Update(bytes);
    written += static_cast<int64_t>(bytes.size());
    return base::Error();
  };
  auto progress = [&](int64_t done, int64_t total) {
    if (!observer.progress) return;
    int64_t step = total > 0 ? std::max<int64_t>(total / 100, 1) : kUnknownTotalStep;
    if (reported >= 0 && done - reported < step && done != total) return;
    reported = done;
    observer.progress(done, total);
  };
  if (base::Error err = provider->Download(ctx, release, writer, progress)) return err;
  if (cap > 0 && written != cap) return base::New("download the update: smaller than the manifest says");
  if (base::Error err = partial.Finish()) return base::Wrap(err, "download the update");

  if (observer.verifying) observer.verifying();
  std::string digest = hasher->Finish();
  if (a.digest.empty() || digest != a.digest) {
    return base::New("verify the update: the file's digest does not match the manifest");
  }
  if (base::Error err = VerifyDigestSignature(a.signature_algo, a.digest_algo, digest, a.signature, key)) {
    return base::Wrap(err, "verify the update");
  }

  if (observer.installing) observer.installing();
  auto target = TargetPath();
  if (!target) return base::Wrap(target.error(), "prepare the update");
  if (base::Error err = CanWriteIn(base::DirName(*target))) return base::Wrap(err, "prepare the update");
  std::string staged = base::JoinPath(staging, kStagedName);
  if (base::Error err = partial.MoveTo(staged)) return base::Wrap(err, "prepare the update");
  if (::chmod(staged.c_str(), 0700) != 0) return base::New("prepare the update: " + ErrnoText(errno));
  std::lock_guard lock(mu_);
  staged_ = Staged{release.version, staged, a.digest_algo, digest};
  return base::Error();
}

base::Result<std::string> Updater::TargetPath() const {
  std::string path = options_.target.empty() ? "/proc/self/exe" : options_.target;
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return base::Fail("find the installed launcher: " + ErrnoText(errno));
  return std::string(resolved);
}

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
  if (!options_.quit) return base::New("restart into the update: the application cannot be asked to quit");
  // The staged file may have changed since it was checked.
  auto digest = FileDigest(staged->path, staged->digest_algo);
  if (!digest) return base::Wrap(digest.error(), "restart into the update");
  if (*digest != staged->digest) return base::New("restart into the update: the staged file changed");
  auto target = TargetPath();
  if (!target) return base::Wrap(target.error(), "restart into the update");
  Replacement r{.target = *target, .digest_algo = staged->digest_algo, .digest_hex = Hex(*digest), .timeout = timeout};
  if (base::Error err = StartReplacement(staged->path, r)) return base::Wrap(err, "restart into the update");
  options_.quit();
  return base::Error();
}

}  // namespace wl::shell::updater
