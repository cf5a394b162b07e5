#include "base/files.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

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

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// The file calls below have no Windows form yet.
#ifndef _WIN32
Error MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return Error();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return SystemError("mkdir " + path, ENOTDIR);
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error e = MakeDirs(parent, mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return SystemError("mkdir " + path, errno);
  return Error();
}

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

namespace {

// Reads fd to its end.
Result<std::string> ReadAll(const Fd& fd, const std::string& path, size_t max_bytes) {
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

}  // namespace

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  Result<Fd> fd = OpenFile(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  return ReadAll(*fd, path, max_bytes);
}

Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  Result<Fd> fd = OpenFile(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(fd.error());
  struct stat st;
  if (::fstat(fd->Get(), &st) != 0) return Fail(SystemError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("read " + path + ": not a regular file");
  return ReadAll(*fd, path, max_bytes);
}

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
