#include "launcher/logging/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/files.h"

namespace wl::logging {
namespace {

class ConsoleCopy final : public base::Writer {
 public:
  ConsoleCopy(File& log, base::Writer& console) : log_(log), console_(console) {}

  base::WriteResult Write(std::string_view bytes) override {
    auto result = log_.Write(bytes);
    // The console is a copy: its failure must not fail the log.
    (void)console_.Write(bytes);
    return result;
  }

 private:
  File& log_;
  base::Writer& console_;
};

constexpr int kAppend = O_WRONLY | O_APPEND;

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The "logs" folder of parent, made (0700) when missing.
base::Result<base::Folder> LogFolder(const std::string& parent) {
  auto failed = [](const base::Error& e) { return base::Fail(base::Wrap(e, "create launcher log directory")); };
  if (base::Error e = base::MakeDirs(parent, 0700)) return failed(e);
  base::Result<base::Folder> folder = base::Folder::Open(parent);
  if (!folder) return failed(folder.error());
  base::Result<base::Folder> logs = folder->Sub(kLogFolder, 0700);
  if (!logs) return failed(logs.error());
  return logs;
}

// Holds the folder's advisory lock while it lives: two launchers never
// rotate one log at once.
class RotationLock {
 public:
  explicit RotationLock(const base::Folder& folder) : fd_(folder.fd()) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~RotationLock() { (void)::flock(fd_, LOCK_UN); }
  RotationLock(const RotationLock&) = delete;
  RotationLock& operator=(const RotationLock&) = delete;

 private:
  int fd_;
};

}  // namespace

std::string LogPath(std::string_view settings_folder) {
  return base::JoinPath(base::JoinPath(settings_folder, kLogFolder), kLogName);
}

base::Result<std::unique_ptr<File>> File::Open(const std::string& settings_folder) {
  base::Result<base::Folder> logs = LogFolder(settings_folder);
  if (!logs) return base::Fail(logs.error());
  auto fd = logs->OpenFile(kLogName, kAppend | O_CREAT, 0600);
  if (!fd) return base::Fail(base::Wrap(fd.error(), "open launcher log"));
  struct stat st;
  if (::fstat(fd->Get(), &st) != 0) {
    return base::Fail(base::Wrap(base::SystemError("stat " + logs->PathOf(kLogName), errno), "open launcher log"));
  }
  return std::unique_ptr<File>(
      new File(settings_folder, std::move(*logs), std::move(*fd), static_cast<int64_t>(st.st_size)));
}

base::WriteResult File::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  Follow();
  // A failed rotation keeps writing to the file it has (see StartAgain).
  if (size_ > 0 && size_ + static_cast<int64_t>(bytes.size()) > limit_) (void)StartAgain();
  if (!file_.IsOpen()) return {0, base::SystemError("write " + path_, EBADF)};
  base::WriteResult out;
  if (int err = base::WriteAll(file_.Get(), bytes, &out.written)) out.error = base::SystemError("write " + path_, err);
  size_ += static_cast<int64_t>(out.written);
  return out;
}

// Called with mu_ held, before each write: when the name no longer leads to
// the file held (it was removed, with its folder perhaps, or another process
// rotated it), the file at the name is taken, made again when missing. The
// size is the file's own, which another process's lines grow too.
void File::Follow() {
  if (closed_) return;
  struct stat held, named;
  if (file_.IsOpen() && ::fstat(file_.Get(), &held) == 0) {
    if (::fstatat(folder_.fd(), std::string(kLogName).c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(held, named)) {
      size_ = static_cast<int64_t>(held.st_size);
      return;
    }
  }
  (void)Reopen();
}

// Called with mu_ held. Opens the file at the name with the same checks as
// Open, making the folder and the file again when they are gone. Whatever
// fails keeps the file held.
bool File::Reopen() {
  struct stat st;
  if (::fstat(folder_.fd(), &st) != 0 || st.st_nlink == 0) {
    base::Result<base::Folder> logs = LogFolder(parent_);
    if (!logs) return false;
    folder_ = std::move(*logs);
  }
  auto fd = folder_.OpenFile(kLogName, kAppend | O_CREAT, 0600);
  if (!fd || ::fstat(fd->Get(), &st) != 0) return false;
  (void)file_.Close();
  file_ = std::move(*fd);
  size_ = static_cast<int64_t>(st.st_size);
  return true;
}

// Called with mu_ held. A failed rename keeps the file open and the size, so
// the next write tries the rotation again and no line is lost. Under the
// folder's lock the held file is compared with the name first: when another
// process rotated meanwhile, its new file is taken instead, and when its
// fresh file is made first (EEXIST), that one is.
base::Error File::StartAgain() {
  const std::string older = std::string(kLogName) + ".1";
  RotationLock locked(folder_);
  struct stat held, named;
  const bool ours = file_.IsOpen() && ::fstat(file_.Get(), &held) == 0 &&
                    ::fstatat(folder_.fd(), std::string(kLogName).c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                    SameFile(held, named);
  if (!ours && Reopen()) return base::Error();
  // A file removed under the launcher is no reason to keep writing into it.
  if (base::Error renamed = folder_.Rename(kLogName, older); renamed && base::Errno(renamed) != ENOENT) return renamed;
  auto fresh = folder_.OpenFile(kLogName, kAppend | O_CREAT | O_EXCL, 0600);
  if (!fresh && base::Errno(fresh.error()) == EEXIST) fresh = folder_.OpenFile(kLogName, kAppend | O_CREAT, 0600);
  if (!fresh) {
    // The old file is moved already: writing on into it loses nothing.
    return fresh.error();
  }
  // The old file counts as closed even when close reports an error.
  int closed = file_.Close();
  file_ = std::move(*fresh);
  struct stat st;
  size_ = ::fstat(file_.Get(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  if (closed != 0) return base::SystemError("close " + path_, closed);
  return base::Error();
}

std::unique_ptr<base::Writer> File::AlsoTo(base::Writer& console) {
  return std::make_unique<ConsoleCopy>(*this, console);
}

base::Error File::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  if (int err = file_.Close()) return base::SystemError("close " + path_, err);
  return base::Error();
}

}  // namespace wl::logging
