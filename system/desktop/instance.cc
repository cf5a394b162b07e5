#include "system/desktop/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/folders.h"
#include "base/text.h"
#include "system/desktop/instance_internal.h"

namespace wl::system {
namespace {

using Clock = std::chrono::steady_clock;
using internal::HandoffArgs;
using internal::kMaxHandoff;

// How long the first process waits for one peer's whole command line.
constexpr auto kPeerRead = std::chrono::seconds(2);
// How soon a second process tries again to reach a first that is not
// listening yet.
constexpr auto kHandOffRetry = std::chrono::milliseconds(50);

std::string OwnerName(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof(buf), &found) == 0 && found) return found->pw_name;
  return fmt::format("user id {}", uid);
}

// Makes the folder when missing and returns it open. A folder of this user
// that others can reach (left so by hand, or by an older start) is made
// private again; a folder of another user (left by a start under sudo, for
// one) or a symbolic link is refused: whoever controls it could put a
// listener of their own in the socket's place.
base::Result<base::Fd> OpenPrivateFolder(const std::string& dir, const base::Logger& logger) {
  if (base::Error err = base::MakeDirs(dir, 0700)) return base::Fail(err);
  base::Result<base::Fd> fd = base::OpenFile(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return base::Fail(fmt::format("{} is not private to this user: it is a symbolic link. Remove it and start the launcher again",
                                    base::Quote(dir)));
    }
    return fd;
  }
  struct stat st;
  if (::fstat(fd->Get(), &st) != 0) return base::Fail(base::SystemError(fmt::format("check {}", base::Quote(dir)), errno));
  if (st.st_uid != ::getuid()) {
    return base::Fail(fmt::format("{} is not private to this user: it belongs to {}. Remove it and start the launcher again",
                                  base::Quote(dir), OwnerName(st.st_uid)));
  }
  if ((st.st_mode & 077) != 0) {
    if (::fchmod(fd->Get(), 0700) != 0) {
      return base::Fail(base::SystemError(fmt::format("make {} private", base::Quote(dir)), errno));
    }
    logger.Info("made the instance folder private again",
                {{"folder", dir}, {"mode", fmt::format("{:04o}", st.st_mode & 07777)}});
  }
  return fd;
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// A socket's address. A path longer than a socket address holds (a long
// home folder) is reached through its open folder instead:
// /proc/self/fd/<folder>/<name> is short and names the same place.
struct SocketAddress {
  sockaddr_un addr;
  base::Fd folder;  // open while the address is used, when it names it
};

bool FillAddressIn(int folder_fd, const std::string& path, sockaddr_un& addr) {
  if (FillAddress(path, addr)) return true;
  return FillAddress(fmt::format("/proc/self/fd/{}/{}", folder_fd, path.substr(path.rfind('/') + 1)), addr);
}

base::Result<SocketAddress> AddressOf(const std::string& path) {
  SocketAddress a;
  if (FillAddress(path, a.addr)) return a;
  a.folder.Reset(::open(base::DirName(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!a.folder.IsOpen()) return base::Fail(base::SystemError(fmt::format("open the folder of {}", base::Quote(path)), errno));
  if (!FillAddressIn(a.folder.Get(), path, a.addr)) {
    return base::Fail(fmt::format("socket path {} is too long", base::Quote(path)));
  }
  return a;
}

bool PeerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// What is left of the time until deadline, for poll: at least 0.
int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT_MAX));
}

// Reads at most max bytes until the peer closes, or until the deadline: a
// peer that trickles its bytes cannot hold the listener.
std::string ReadBounded(int fd, size_t max, Clock::time_point deadline, bool& too_long) {
  std::string data;
  too_long = false;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, MillisLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (data.size() + static_cast<size_t>(n) > max) {
      too_long = true;
      break;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// Writes all of data to a non-blocking socket, or fails at the deadline.
bool SendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) return false;
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, MillisLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
  }
  return true;
}

}  // namespace

namespace internal {

bool HandOff(const std::string& socket_path, const std::vector<std::string>& args, std::chrono::milliseconds wait,
             const base::Logger& logger) {
  base::Result<SocketAddress> address = AddressOf(socket_path);
  if (!address) {
    logger.Warn("could not reach the running launcher", {{"error", address.error().Text()}});
    return false;
  }
  const sockaddr_un& addr = address->addr;
  std::string message = HandoffMessage(args);
  // One limit for the whole hand-off: a first process that is stopped or
  // hung accepts nothing, and once its backlog is full a blocking connect
  // would wait for ever.
  const Clock::time_point deadline = Clock::now() + wait;
  while (true) {
    base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.IsOpen()) return false;
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
      bool delivered = false;
      if (!PeerIsUs(fd.Get())) {
        logger.Warn("the launcher that holds the lock runs as another user");
      } else if (!(delivered = SendAll(fd.Get(), message, deadline))) {
        logger.Warn("could not pass the command line to the running launcher");
      }
      return delivered;
    }
    int e = errno;
    fd.Reset();
    // The first process has the lock but may not be listening yet (the
    // socket is missing or refuses), or its backlog is full (EAGAIN).
    bool retry = e == ENOENT || e == ECONNREFUSED || e == EAGAIN || e == EINTR;
    if (!retry || Clock::now() >= deadline) {
      logger.Warn("could not reach the running launcher", {{"error", std::strerror(e)}});
      return false;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(kHandOffRetry, deadline - Clock::now()));
  }
}

}  // namespace internal

base::Result<InstanceDecision> DecideInstance(InstanceOptions options) {
  base::Logger logger(options.log);
  if (options.dir.empty()) return base::Fail("decide the launcher instance: no folder");
  auto dir_fd = OpenPrivateFolder(options.dir, logger);
  if (!dir_fd) return std::unexpected(base::Wrap(dir_fd.error(), "decide the launcher instance"));
  std::string lock_path = base::JoinPath(options.dir, "lock");
  std::string socket_path = base::JoinPath(options.dir, "instance.sock");

  std::unique_ptr<InstanceLock> lock(new InstanceLock());
  // Opened in the folder checked, not by its path again.
  lock->lock_fd_.Reset(::openat(dir_fd->Get(), "lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock->lock_fd_.IsOpen()) {
    return base::Fail(base::SystemError(fmt::format("open the instance lock {}", base::Quote(lock_path)), errno));
  }
  int r;
  do {
    r = ::flock(lock->lock_fd_.Get(), LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int e = errno;
    if (e != EWOULDBLOCK) return std::unexpected(base::SystemError("take the instance lock", e));
    // The second process ends either way: a failure is recorded only.
    internal::HandOff(socket_path, options.args, options.handoff_wait, logger);
    return InstanceDecision{};
  }

  // Holding the lock, this process owns the socket's name: an old socket
  // left by a process that crashed is removed.
  ::unlink(socket_path.c_str());
  sockaddr_un addr;
  if (!FillAddressIn(dir_fd->Get(), socket_path, addr)) {
    return base::Fail(fmt::format("socket path {} is too long", base::Quote(socket_path)));
  }
  base::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.IsOpen()) return std::unexpected(base::SystemError("make the instance socket", errno));
  if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return std::unexpected(base::SystemError(fmt::format("bind {}", base::Quote(socket_path)), errno));
  }
  lock->listen_fd_ = std::move(listener);
  if (::listen(lock->listen_fd_.Get(), 8) != 0) return std::unexpected(base::SystemError("listen on the instance socket", errno));
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return std::unexpected(base::SystemError("make the listener's wake pipe", errno));
  lock->wake_read_.Reset(wake[0]);
  lock->wake_write_.Reset(wake[1]);
  lock->socket_path_ = socket_path;
  lock->logger_ = logger;
  lock->options_ = std::move(options);
  InstanceLock* l = lock.get();
  lock->listener_ = std::thread([l] { l->Listen(); });
  InstanceDecision d;
  d.lock = std::move(lock);
  return d;
}

void InstanceLock::Listen() {
  while (true) {
    pollfd fds[2] = {{listen_fd_.Get(), POLLIN, 0}, {wake_read_.Get(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    base::Fd c(::accept4(listen_fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c.IsOpen()) continue;
    if (!PeerIsUs(c.Get())) {
      logger_.Warn("refused a command line from another user");
      continue;
    }
    bool too_long = false;
    std::string data = ReadBounded(c.Get(), kMaxHandoff, Clock::now() + kPeerRead, too_long);
    c.Reset();
    std::vector<std::string> args = HandoffArgs(data, too_long);
    logger_.Info("another launcher was started and handed over", {{"args", std::to_string(args.size())}});
    if (options_.on_second) options_.on_second(args);
  }
}

InstanceLock::~InstanceLock() {
  if (wake_write_.IsOpen()) {
    char b = 1;
    (void)!::write(wake_write_.Get(), &b, 1);
  }
  if (listener_.joinable()) listener_.join();
  // Still holding the lock (its descriptor closes last), this process still
  // owns the socket's name.
  if (listen_fd_.IsOpen()) ::unlink(socket_path_.c_str());
}

std::string DefaultInstanceDir(std::string_view id) {
  // Not under $XDG_RUNTIME_DIR: a start with it and one without would take
  // two locks and both run on the same state files. The home folder is the
  // one the data folder is in.
  base::Result<std::string> home = base::HomeFolder();
  return base::JoinPath(base::JoinPath(home ? *home : std::string(), ".cache"), id);
}

}  // namespace wl::system
