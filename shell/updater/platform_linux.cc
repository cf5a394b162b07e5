/*
 * Does the updater's file, folder and descriptor work with direct system calls and turns a
 * failure's errno into the returned error's text. A staged download goes through Open, Write,
 * Finish and MoveTo in that order; the descriptor and the path kept between them record what the
 * destructor must still clean up. The staging folder's default place is worked out apart from its
 * creation, which also checks owner and mode. The replacement's wait descriptor is tested once,
 * when taken over, and closed only if it passed.
 */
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
#include "shell/updater/platform.h"
#include "shell/updater/updater.h"

namespace wl::shell::updater {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace

StagingFile::~StagingFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  // The path is empty only after a successful MoveTo, so an abandoned or failed download is
  // removed here under its staging name.
  if (!path_.empty()) ::unlink(path_.c_str());
}

base::Error StagingFile::Open() {
  ::unlink(path_.c_str());
  // O_EXCL makes the call fail if the name was taken again after the unlink, so the bytes never go
  // into a file someone else made.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::New("create " + path_ + ": " + ErrnoText(errno));
  handle_ = fd;
  return base::Error();
}

base::Error StagingFile::Write(std::string_view bytes) {
  if (int err = base::WriteAll(static_cast<int>(handle_), bytes)) return base::New(path_ + ": " + ErrnoText(err));
  return base::Error();
}

base::Error StagingFile::Finish() {
  // The member is set to -1 before anything can fail, so the destructor cannot close the same
  // number a second time.
  base::Fd fd(static_cast<int>(std::exchange(handle_, -1)));
  if (::fsync(fd.Get()) != 0) return base::New("sync " + path_ + ": " + ErrnoText(errno));
  if (int err = fd.Close()) return base::New("close " + path_ + ": " + ErrnoText(err));
  return base::Error();
}

base::Error StagingFile::MoveTo(const std::string& to) {
  // rename swaps the name in one step but works only within one file system. On failure the path
  // is kept, so the destructor still removes the staged file.
  if (::rename(path_.c_str(), to.c_str()) != 0) return base::New("stage " + to + ": " + ErrnoText(errno));
  path_.clear();
  return base::Error();
}

base::Error CanWriteIn(const std::string& folder) {
  std::string probe = base::JoinPath(folder, ".wintrope-launcher.update-XXXXXX");
  // mkostemp replaces the six X's in the string itself, so probe afterwards holds the real name
  // that unlink needs.
  int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return base::New("the install folder " + folder + " is not writable: " + ErrnoText(errno));
  ::close(fd);
  ::unlink(probe.c_str());
  return base::Error();
}

base::Result<std::string> ProgramPath(const std::string& path) {
  std::string p = path.empty() ? "/proc/self/exe" : path;
  char resolved[PATH_MAX];
  if (!::realpath(p.c_str(), resolved)) return base::Fail("find the installed launcher: " + ErrnoText(errno));
  return std::string(resolved);
}

base::Error MakeExecutable(const std::string& path) {
  if (::chmod(path.c_str(), 0700) != 0) return base::New("chmod " + path + ": " + ErrnoText(errno));
  return base::Error();
}

WaitHandle::WaitHandle(int64_t value) : value_(value) {
  // The upper bound keeps the later casts to int exact: 4294967299 would otherwise turn into
  // descriptor 3.
  if (value_ < 0 || value_ > INT32_MAX) {
    problem_ = "no wait descriptor";
    return;
  }
  // Only a pidfd becomes readable when a process ends; any other descriptor
  // (after a broken hand-over, the log file may have that number) would end
  // the wait at once, while the old launcher still runs. The kernel names
  // the process of a pidfd in its fdinfo.
  const std::string number = std::to_string(value_);
  auto info = base::ReadRegularFile("/proc/self/fdinfo/" + number, 1 << 16);
  if (!info) {
    problem_ = "no wait descriptor " + number;
    return;
  }
  // The field must start a line, so the same letters inside another line do not count. Only its
  // presence is tested, not which process it names.
  if (!info->starts_with("Pid:") && info->find("\nPid:") == std::string::npos) {
    problem_ = "descriptor " + number + " is not a process descriptor";
    return;
  }
  if (::fcntl(static_cast<int>(value_), F_SETFD, FD_CLOEXEC) != 0) problem_ = "no wait descriptor " + number;
}

WaitHandle::~WaitHandle() {
  // A number that failed the checks may belong to something else in this process, so it is left
  // open.
  if (problem_.empty()) ::close(static_cast<int>(value_));
}

base::Result<std::string> DefaultStagingFolder() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  std::string base_dir;
  // A relative XDG_CACHE_HOME is ignored like an unset one. With "/var/c" the result is
  // /var/c/wintrope-launcher/updates, with "c" it lies under .cache in the home folder.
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
    // Missing parents are made first by the same function, and so are private too; a parent that
    // already exists is not examined. The comparison ends the recursion at the root, which is its
    // own parent.
    if (parent != folder && ::access(parent.c_str(), F_OK) != 0) {
      if (base::Error err = PrivateFolder(parent)) return err;
    }
    // EEXIST means another process made the folder since the lstat above; the second lstat then
    // lets the checks below judge what is there.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::New("create " + folder + ": " + ErrnoText(errno));
    }
    if (::lstat(folder.c_str(), &st) != 0) return base::New("read " + folder + ": " + ErrnoText(errno));
  }
  // lstat does not follow links, so a link to a folder is refused here as well.
  if (!S_ISDIR(st.st_mode)) return base::New(folder + " is not a folder");
  if (st.st_uid != ::geteuid()) return base::New(folder + " belongs to another user");
  // 077 picks the group and other bits: 0755 leaves 055 and is tightened to 0700, while 0700
  // leaves 0 and needs no call.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return base::New("make " + folder + " private: " + ErrnoText(errno));
  }
  return base::Error();
}

}  // namespace wl::shell::updater
