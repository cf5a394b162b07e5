/*
 * Builds a file's new content under a temporary name in the target's folder, then renames it over
 * the target. Stage creates the temporary, Write adds bytes, and Commit runs Finish (sync and
 * close) before renaming. A non-empty path_ means this object still owns a temporary, which
 * Discard, also run by the destructor, removes. The first write, sync or close failure stays in
 * failure_ and blocks Commit.
 */
#include "base/staged_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/encoding.h"
#include "base/files.h"

namespace wl::base {
namespace {

class SystemCalls final : public FileCalls {
 public:
  int Create(const std::string& path, Fd* fd) override {
    // O_EXCL turns a name already in use into EEXIST, which Stage answers with another name,
    // instead of opening someone else's file.
    int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw < 0) return errno;
    fd->Reset(raw);
    return 0;
  }
  int Write(const Fd& fd, std::string_view bytes) override { return WriteAll(fd.Get(), bytes); }
  int Sync(const Fd& fd) override { return ::fsync(fd.Get()) == 0 ? 0 : errno; }
  int Close(Fd& fd) override { return fd.Close(); }
  int Rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  int Remove(const std::string& path) override { return ::unlink(path.c_str()) == 0 ? 0 : errno; }
  int SyncFolder(const std::string& folder) override {
    Result<Fd> dir = OpenFile(folder, O_RDONLY | O_DIRECTORY);
    if (!dir) return Errno(dir.error());
    if (::fsync(dir->Get()) != 0) return errno;
    return dir->Close();
  }
};

// Random names rarely meet; a few tries cover a file left by a crash.
constexpr int kNameTries = 8;

}  // namespace

FileCalls& SystemFileCalls() {
  static SystemCalls* calls = new SystemCalls();
  return *calls;
}

Result<StagedFile> StagedFile::Stage(std::string target, const StageOptions& options) {
  FileCalls* calls = options.calls ? options.calls : &SystemFileCalls();
  std::string dir = DirName(target);
  if (Error e = MakeDirs(dir, 0700)) return Fail(e);
  for (int attempt = 1;; ++attempt) {
    Result<std::string> letters = RandomBase32(10);
    if (!letters) return Fail(letters.error());
    // Either form stays in the target's folder, which the later rename relies on. Without a
    // prefix, /d/a gives /d/a.tmp- plus the letters, and the suffix is ignored.
    std::string path = options.prefix.empty() ? target + ".tmp-" + *letters
                                              : JoinPath(dir, options.prefix + *letters + options.suffix);
    Fd fd;
    int err = calls->Create(path, &fd);
    if (err == 0) return StagedFile(std::move(target), std::move(path), std::move(fd), calls);
    // Only a name collision is retried; another error, or a collision on the last try, ends the
    // loop.
    if (err != EEXIST || attempt == kNameTries) return Fail(SystemError("create " + path, err));
  }
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)),
      path_(std::exchange(other.path_, std::string())),
      fd_(std::move(other.fd_)),
      failure_(std::move(other.failure_)),
      calls_(other.calls_) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    (void)Discard();  // as the destructor would
    target_ = std::move(other.target_);
    path_ = std::exchange(other.path_, std::string());
    fd_ = std::move(other.fd_);
    failure_ = std::move(other.failure_);
    calls_ = other.calls_;
  }
  return *this;
}

StagedFile::~StagedFile() { (void)Discard(); }

Error StagedFile::Write(std::string_view bytes) {
  // After a failed write the content may have a gap, so nothing more is appended and the same
  // error comes back.
  if (failure_) return failure_;
  if (!fd_.IsOpen()) return SystemError("write " + (path_.empty() ? target_ : path_), EBADF);
  if (int err = calls_->Write(fd_, bytes)) failure_ = SystemError("write " + path_, err);
  return failure_;
}

Error StagedFile::Finish() {
  if (failure_) return failure_;
  // Finish may be called before Commit, which calls it again: while the temporary is still owned,
  // the second call succeeds without doing anything.
  if (!fd_.IsOpen()) return path_.empty() ? SystemError("sync " + target_, EBADF) : Error();
  Error synced, closed;
  if (int err = calls_->Sync(fd_)) synced = SystemError("sync " + path_, err);
  // Close runs even when the sync failed, so the descriptor is released either way.
  if (int err = calls_->Close(fd_)) closed = SystemError("close " + path_, err);
  if (synced && closed) {
    failure_ = WithText(synced, synced.Text() + "\n" + closed.Text());
  } else {
    failure_ = synced ? synced : closed;
  }
  return failure_;
}

Error StagedFile::Commit() {
  if (path_.empty()) return SystemError("rename over " + target_, EBADF);
  if (Error e = Finish()) return e;
  // On failure path_ is kept, so Commit can be tried again or Discard can remove the temporary.
  if (int err = calls_->Rename(path_, target_)) return SystemError("rename " + path_ + " " + target_, err);
  path_.clear();
  // The rename is done: a folder that cannot be flushed does not undo it, so
  // that failure is not the write's.
  (void)calls_->SyncFolder(DirName(target_));
  return Error();
}

Error StagedFile::Discard() {
  if (path_.empty()) return Error();
  // The file goes either way: a failed close does not keep it.
  if (fd_.IsOpen()) (void)calls_->Close(fd_);
  // Cleared before the removal, so a second Discard does nothing even if this one fails. A file
  // already gone counts as removed.
  std::string path = std::exchange(path_, std::string());
  int err = calls_->Remove(path);
  if (err != 0 && err != ENOENT) return SystemError("remove " + path, err);
  return Error();
}

}  // namespace wl::base
