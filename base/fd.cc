/*
 * Closes, opens and writes descriptors and paces loops that accept connections. The write loops
 * retry after a signal and carry on after a short count. Failures come back as errno values, or as
 * an Error from OpenFile.
 */
#include "base/fd.h"

#include <fcntl.h>
#ifndef _WIN32
#include <sys/socket.h>
#endif
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace wl::base {

void Fd::Reset(int fd) {
  // Closing a descriptor that is being set again would leave fd_ naming a closed number.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int Fd::Close() {
  // Released first, so the destructor cannot close the number again once another open has reused
  // it.
  int fd = Release();
  if (fd < 0) return EBADF;
  return ::close(fd) == 0 ? 0 : errno;
}

#ifdef _WIN32
// The C runtime's name for a descriptor that no child inherits.
constexpr int kNoInherit = O_NOINHERIT;
#else
constexpr int kNoInherit = O_CLOEXEC;
#endif

Result<Fd> OpenFile(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | kNoInherit, mode);
  if (fd < 0) return Fail(SystemError("open " + path, errno));
  return Fd(fd);
}

int WriteAll(int fd, std::string_view bytes, size_t* written) {
  size_t off = 0;
  int err = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (written) *written = off;
  return err;
}

#ifndef _WIN32
int SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Bytes remain here, so going on after a zero count could loop forever.
    if (n == 0) return EPIPE;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::chrono::milliseconds AcceptPause(int err) {
  constexpr std::chrono::milliseconds kPassing{250};
  if (err == EINTR || err == ECONNABORTED) return {};
  if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) return kPassing;
  return kPassing * 4;
}

bool AcceptFailures::Begins(std::chrono::steady_clock::time_point now) {
  constexpr std::chrono::minutes kRunEnds{1};
  // The minute runs from the latest failure: failures at 0, 50 and 100 seconds are one run, and
  // one at 160 begins the next.
  const bool begins = !any_ || now - last_ >= kRunEnds;
  any_ = true;
  last_ = now;
  return begins;
}
#endif

}  // namespace wl::base
