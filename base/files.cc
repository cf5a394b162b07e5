#include "base/files.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/file_error.h"
#ifndef _WIN32
#include "base/fd.h"
#include "base/staged_file.h"
#endif

namespace wl::base {
namespace {

class SysError final : public ErrorNode {
 public:
  SysError(std::string text, int err) : text_(std::move(text)), errno_(err) {}
  std::string Text() const override { return text_; }
  int err() const { return errno_; }

 private:
  std::string text_;
  int errno_;
};

}  // namespace

Error SystemError(std::string_view what, int err) {
  std::string text;
  if (!what.empty()) {
    text.append(what);
    text += ": ";
  }
  text += std::strerror(err);
  return Error(std::make_shared<SysError>(std::move(text), err));
}

int Errno(const Error& err) {
  const SysError* s = As<SysError>(err);
  return s ? s->err() : 0;
}

bool IsNotExist(const Error& err) { return Errno(err) == ENOENT; }

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out.append(b);
  return out;
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1));
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// The file calls below have no Windows form yet.
#ifndef _WIN32
namespace {

// leaf: path is the folder asked for, whose callers look at what is there
// themselves (a link to nowhere included); above it, such a link is what
// keeps the folder from being made, and is named.
Error MakeDirs(const std::string& path, unsigned mode, bool leaf) {
  if (path.empty()) return Error();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return SystemError("mkdir " + path, ENOTDIR);
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = MakeDirs(parent, mode, false)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno != EEXIST) return SystemError("mkdir " + path, errno);
    struct stat link;
    if (!leaf && ::stat(path.c_str(), &st) != 0 && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return InFile(SystemError("mkdir " + path, ENOENT), path);
    }
  }
  return Error();
}

}  // namespace

Error MakeDirs(const std::string& path, unsigned mode) { return MakeDirs(path, mode, true); }

std::optional<std::string> FileInTheWay(const std::string& path) {
  for (std::string p = path; !p.empty() && p != "/" && p != "."; p = DirName(p)) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return std::nullopt;
      return p;
    }
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
  }
  return std::nullopt;
}

Result<std::string> ReadOpenFile(const Fd& fd, const std::string& path, size_t max_bytes) {
  struct stat st;
  if (::fstat(fd.Get(), &st) == 0 && st.st_size > 0 && static_cast<uintmax_t>(st.st_size) > max_bytes) {
    return Fail("read " + path + ": file too large");
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("read " + path, errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) return Fail("read " + path + ": file too large");
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string_view KindOf(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "a device";
}

namespace {

// A refusal of what an open found, keeping the errno that tells its kind.
Error Refused(const std::string& path, std::string_view why, int err) {
  return Error(std::make_shared<SysError>("open " + path + ": " + std::string(why), err));
}

// Checks what the descriptor opened without waiting: a regular file (of this
// process's user when own is set), which then blocks as usual again.
Result<Fd> KeepRegular(Fd fd, const std::string& path, bool own) {
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return Fail(SystemError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Refused(path, "not a regular file (" + std::string(KindOf(st)) + ")", EINVAL));
  }
  if (own && st.st_uid != ::geteuid()) return Fail(Refused(path, "not a file of this user's", EPERM));
  int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) (void)::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// The error of a failed open of name in dir (AT_FDCWD for a path). An open
// refused for what the entry is (a link not followed, a FIFO without a
// reader, a folder) says what it found.
Error OpenError(int dir, const std::string& name, const std::string& path, int err, bool follow) {
  struct stat st;
  if ((err == ELOOP || err == ENXIO || err == EISDIR || err == ENOTDIR || err == EWOULDBLOCK) &&
      ::fstatat(dir, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    return Refused(path, "not a regular file (" + std::string(KindOf(st)) + ")", err);
  }
  return SystemError("open " + path, err);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  Result<Fd> fd = base::OpenFile(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  return ReadOpenFile(*fd, path, max_bytes);
}

Result<Fd> OpenRegularFile(const std::string& path, int flags, mode_t mode, Links links) {
  // O_NOCTTY: a terminal device in the file's place does not become ours.
  int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == Links::kRefuse ? O_NOFOLLOW : 0),
                  mode);
  if (fd < 0) return Fail(OpenError(AT_FDCWD, path, path, errno, links == Links::kFollow));
  return KeepRegular(Fd(fd), path, false);
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes, Links links) {
  Result<Fd> fd = OpenRegularFile(path, O_RDONLY, 0, links);
  if (!fd) return Fail(fd.error());
  return ReadOpenFile(*fd, path, max_bytes);
}

Result<Folder> Folder::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open " + path, errno));
  return Folder(Fd(fd), path);
}

std::string Folder::PathOf(std::string_view name) const { return JoinPath(path_, name); }

Result<Folder> Folder::Sub(std::string_view name, mode_t make_mode) const {
  const std::string n(name), path = PathOf(name);
  if (make_mode != 0 && ::mkdirat(fd_.Get(), n.c_str(), make_mode) != 0 && errno != EEXIST) {
    return Fail(SystemError("mkdir " + path, errno));
  }
  int fd = ::openat(fd_.Get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // O_NOFOLLOW with O_DIRECTORY reports a link as ENOTDIR on some kernels.
    int err = errno;
    struct stat st;
    if ((err == ENOTDIR || err == ELOOP) && ::fstatat(fd_.Get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return Fail(Refused(path, "not a folder (a symbolic link)", ELOOP));
      return Fail(Refused(path, "not a folder", ENOTDIR));
    }
    return Fail(SystemError("open " + path, err));
  }
  return Folder(Fd(fd), path);
}

Result<Fd> Folder::OpenFile(std::string_view name, int flags, mode_t mode) const {
  const std::string n(name), path = PathOf(name);
  const bool create = (flags & O_CREAT) != 0, exclusive = create && (flags & O_EXCL) != 0;
  // Twice at most: a file made by someone else between a miss and the create
  // is looked at like any other.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Only looked at, never opened: opening a device can act by itself (a
    // watchdog arms), and what is found is opened only once it is known to
    // be a regular file of this user's.
    int held = ::openat(fd_.Get(), n.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (held < 0) {
      int err = errno;
      if (err != ENOENT || !create) return Fail(SystemError("open " + path, err));
      // O_EXCL makes a new regular file or fails, whatever is put at the
      // name meanwhile (a link included).
      int fd = ::openat(fd_.Get(), n.c_str(), flags | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
      if (fd >= 0) return KeepRegular(Fd(fd), path, true);
      if (errno == EEXIST && !exclusive) continue;
      return Fail(SystemError("open " + path, errno));
    }
    Fd looked(held);
    if (exclusive) return Fail(SystemError("open " + path, EEXIST));
    struct stat st;
    if (::fstat(looked.Get(), &st) != 0) return Fail(SystemError("stat " + path, errno));
    if (!S_ISREG(st.st_mode)) {
      return Fail(Refused(path, "not a regular file (" + std::string(KindOf(st)) + ")",
                          S_ISLNK(st.st_mode) ? ELOOP : EINVAL));
    }
    if (st.st_uid != ::geteuid()) return Fail(Refused(path, "not a file of this user's", EPERM));
    // The same inode, reopened with the access asked for (and checked again
    // by the kernel): nothing put at the name meanwhile is reached.
    const std::string again = "/proc/self/fd/" + std::to_string(looked.Get());
    int fd = ::open(again.c_str(), (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Fail(SystemError("open " + path, errno));
    return Fd(fd);
  }
  return Fail(SystemError("open " + path, EEXIST));
}

Result<std::string> Folder::ReadFile(std::string_view name, size_t max_bytes) const {
  Result<Fd> fd = OpenFile(name, O_RDONLY);
  if (!fd) return Fail(fd.error());
  return ReadOpenFile(*fd, PathOf(name), max_bytes);
}

Result<struct stat> Folder::Look(std::string_view name) const {
  struct stat st;
  if (::fstatat(fd_.Get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(SystemError("look at " + PathOf(name), errno));
  }
  return st;
}

Error Folder::Rename(std::string_view from, std::string_view to) const {
  if (::renameat(fd_.Get(), std::string(from).c_str(), fd_.Get(), std::string(to).c_str()) != 0) {
    return SystemError("rename " + PathOf(from) + " " + PathOf(to), errno);
  }
  return Error();
}

Error Folder::RemoveIfSame(std::string_view name, const struct stat& held) const {
  Result<struct stat> now = Look(name);
  if (!now) return IsNotExist(now.error()) ? Error() : now.error();
  if (now->st_dev != held.st_dev || now->st_ino != held.st_ino) {
    return SystemError("remove " + PathOf(name) + ": replaced since it was read", ESTALE);
  }
  if (::unlinkat(fd_.Get(), std::string(name).c_str(), 0) != 0 && errno != ENOENT) {
    return SystemError("remove " + PathOf(name), errno);
  }
  return Error();
}

Result<std::vector<std::string>> Folder::Names(size_t max) const {
  int copy = ::openat(fd_.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return Fail(SystemError("open " + path_, errno));
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(copy), ::closedir);
  if (!dir) {
    int err = errno;
    ::close(copy);
    return Fail(SystemError("open " + path_, err));
  }
  std::vector<std::string> names;
  while (names.size() < max) {
    const dirent* e = ::readdir(dir.get());
    if (!e) break;
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void Folder::Sync() const { (void)::fsync(fd_.Get()); }

Error WriteFileAtomic(const std::string& path, std::string_view bytes) {
  return WriteFileAtomic(path, bytes, StageOptions());
}

Error WriteFileAtomic(const std::string& path, std::string_view bytes, std::string_view stage_prefix) {
  return WriteFileAtomic(path, bytes, StageOptions{.prefix = std::string(stage_prefix)});
}

Error WriteFileAtomic(const std::string& path, std::string_view bytes, const StageOptions& options) {
  Result<StagedFile> file = StagedFile::Stage(path, options);
  if (!file) return file.error();
  if (Error e = file->Write(bytes)) return e;
  return file->Commit();
}

#endif  // _WIN32

}  // namespace wl::base
