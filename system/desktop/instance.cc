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
#include <optional>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/files.h"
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

// What an entry is, for a text that tells the user to remove it.
std::string KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// The refusal of an entry of the instance folder that is not what the lock
// puts there. The user removes it: the launcher does not delete what it
// did not make.
base::Error NotOurs(const std::string& path, std::string_view what, const std::string& found) {
  return base::New(fmt::format("{} is not the launcher's {}: it is {}. Remove it and start the launcher again",
                               base::Quote(path), what, found));
}

// Opens (or makes) the lock file in the folder; it must be a regular file.
// The open does not block, so a FIFO in its place cannot hold the start.
base::Result<base::Fd> OpenLockFile(int dir_fd, const std::string& path) {
  base::Fd fd(::openat(dir_fd, "lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd.IsOpen()) {
    int e = errno;
    struct stat st;
    if (::fstatat(dir_fd, "lock", &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
      return base::Fail(NotOurs(path, "lock file", KindOf(st.st_mode)));
    }
    return base::Fail(base::SystemError(
        fmt::format("open the instance lock {} (remove it and start the launcher again)", base::Quote(path)), e));
  }
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0) return base::Fail(base::SystemError(fmt::format("check {}", base::Quote(path)), errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(NotOurs(path, "lock file", KindOf(st.st_mode)));
  return fd;
}

// Makes the folder when missing and returns it open. A folder of this user
// that others can reach (left so by hand, or by an older start) is made
// private again; a folder of another user (left by a start under sudo, for
// one) or a symbolic link is refused: whoever controls it could put a
// listener of their own in the socket's place.
base::Result<base::Fd> OpenPrivateFolder(const std::string& dir, const base::Logger& logger) {
  if (base::Error err = base::MakeDirs(dir, 0700)) {
    if (std::optional<std::string> file = base::FileInTheWay(dir)) {
      return base::Fail(fmt::format("{} is a file where the launcher keeps a folder. Move it somewhere else and start "
                                    "the launcher again",
                                    base::Quote(*file)));
    }
    return base::Fail(err);
  }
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

// Waits until the deadline, or until the wake pipe wake_fd is written to:
// true then.
bool Woken(int wake_fd, Clock::time_point deadline) {
  while (true) {
    pollfd p{wake_fd, POLLIN, 0};
    int r = ::poll(&p, 1, MillisLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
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

// How one attempt to reach the holder of the lock ended.
enum class Reach {
  kDelivered,     // the holder took the command line and answered
  kNotListening,  // no socket, nobody at it, or closed unanswered: the holder is closing (or not yet listening)
  kBusy,          // its backlog is full: it listens but does not accept
  kUnanswered,    // connected, but no answer before the deadline: it is stopped or hung
  kRefused,       // a listener of another user, or a failure of our own
};

// One attempt to pass message to the listener at addr, writing and waiting
// for its answer until deadline.
Reach TryHandOff(const sockaddr_un& addr, std::string_view message, Clock::time_point deadline,
                 const base::Logger& logger) {
  base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.IsOpen()) {
    logger.Warn("could not reach the running launcher", {{"error", std::strerror(errno)}});
    return Reach::kRefused;
  }
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    int e = errno;
    if (e == ENOENT || e == ECONNREFUSED) return Reach::kNotListening;
    if (e == EAGAIN || e == EINTR) return Reach::kBusy;
    logger.Warn("could not reach the running launcher", {{"error", std::strerror(e)}});
    return Reach::kRefused;
  }
  if (!PeerIsUs(fd.Get())) {
    logger.Warn("the launcher that holds the lock runs as another user");
    return Reach::kRefused;
  }
  // A connection queued on a listener that is closing is dropped unread: only
  // the holder's answer says the command line arrived.
  if (!SendAll(fd.Get(), message, deadline)) return Clock::now() >= deadline ? Reach::kUnanswered : Reach::kNotListening;
  ::shutdown(fd.Get(), SHUT_WR);
  while (true) {
    pollfd p{fd.Get(), POLLIN, 0};
    int r = ::poll(&p, 1, MillisLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return Reach::kUnanswered;
    char answer;
    ssize_t n = ::read(fd.Get(), &answer, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n == 1 ? Reach::kDelivered : Reach::kNotListening;
  }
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
  std::string message = HandoffMessage(args);
  const Clock::time_point deadline = Clock::now() + wait;
  while (true) {
    Reach reach = TryHandOff(address->addr, message, deadline, logger);
    if (reach == Reach::kDelivered) return true;
    if (reach == Reach::kRefused || reach == Reach::kUnanswered || Clock::now() >= deadline) return false;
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
  auto fail = [](base::Error err) { return std::unexpected(base::Wrap(err, "decide the launcher instance")); };

  std::unique_ptr<InstanceLock> lock(new InstanceLock());
  // Opened in the folder checked, not by its path again.
  base::Result<base::Fd> lock_fd = OpenLockFile(dir_fd->Get(), lock_path);
  if (!lock_fd) return fail(lock_fd.error());
  lock->lock_fd_ = std::move(*lock_fd);
  sockaddr_un addr;
  if (!FillAddressIn(dir_fd->Get(), socket_path, addr)) {
    return base::Fail(fmt::format("socket path {} is too long", base::Quote(socket_path)));
  }

  // Held by another: hand over while it listens; wait for the lock while it
  // does not (it is closing), and take it once it is free.
  const Clock::time_point lock_by = Clock::now() + options.lock_wait;
  std::optional<Clock::time_point> answer_by;  // from the first time a listener is found
  std::string message;
  while (true) {
    int r;
    do {
      r = ::flock(lock->lock_fd_.Get(), LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r == 0) break;
    if (errno != EWOULDBLOCK) return std::unexpected(base::SystemError("take the instance lock", errno));
    if (message.empty()) message = internal::HandoffMessage(options.args);
    Clock::time_point now = Clock::now();
    Reach reach = TryHandOff(addr, message, answer_by.value_or(now + options.handoff_wait), logger);
    if (reach == Reach::kBusy || reach == Reach::kUnanswered) answer_by = answer_by.value_or(now + options.handoff_wait);
    // The second process ends either way: a failure is recorded only.
    if (reach == Reach::kDelivered) return InstanceDecision{};
    if (reach == Reach::kRefused) return InstanceDecision{};
    now = Clock::now();
    if (reach == Reach::kUnanswered || (answer_by && now >= *answer_by)) {
      logger.Warn("could not pass the command line to the running launcher");
      return InstanceDecision{};
    }
    if (now >= lock_by) {
      return fail(base::New(fmt::format(
          "the Wintrope Launcher that holds {} is still closing. Wait until it has ended (or end it), then start the "
          "launcher again",
          base::Quote(lock_path))));
    }
    if (options.cancel.SleepFor(std::min<Clock::duration>(kHandOffRetry, lock_by - now))) return InstanceDecision{};
  }

  // Holding the lock, this process owns the socket's name: an old socket
  // left by a process that crashed is removed. Anything else there is not
  // ours to delete.
  if (::unlinkat(dir_fd->Get(), "instance.sock", 0) != 0 && errno != ENOENT) {
    int e = errno;
    struct stat st;
    if (::fstatat(dir_fd->Get(), "instance.sock", &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISSOCK(st.st_mode)) {
      return fail(NotOurs(socket_path, "socket", KindOf(st.st_mode)));
    }
    return fail(base::SystemError(
        fmt::format("remove the old socket {} (remove it and start the launcher again)", base::Quote(socket_path)), e));
  }
  base::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.IsOpen()) return std::unexpected(base::SystemError("make the instance socket", errno));
  if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int e = errno;
    return fail(base::SystemError(fmt::format("bind {} (make sure the folder {} is yours and writable, then start the "
                                              "launcher again)",
                                              base::Quote(socket_path), base::Quote(options.dir)),
                                  e));
  }
  struct stat bound;
  if (::fstatat(dir_fd->Get(), "instance.sock", &bound, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(base::SystemError(fmt::format("check {}", base::Quote(socket_path)), errno));
  }
  lock->socket_dev_ = bound.st_dev;
  lock->socket_ino_ = bound.st_ino;
  lock->dir_fd_ = std::move(*dir_fd);
  lock->listen_fd_ = std::move(listener);
  if (::listen(lock->listen_fd_.Get(), 8) != 0) return std::unexpected(base::SystemError("listen on the instance socket", errno));
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return std::unexpected(base::SystemError("make the listener's wake pipe", errno));
  lock->wake_read_.Reset(wake[0]);
  lock->wake_write_.Reset(wake[1]);
  lock->logger_ = logger;
  lock->options_ = std::move(options);
  InstanceLock* l = lock.get();
  lock->listener_ = std::thread([l] { l->Listen(); });
  InstanceDecision d;
  d.lock = std::move(lock);
  return d;
}

void InstanceLock::Listen() {
  // One record for each run of failures.
  base::AcceptFailures failures;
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
    if (!c.IsOpen()) {
      const int err = errno;
      const std::chrono::milliseconds pause = base::AcceptPause(err);
      if (pause == pause.zero()) continue;
      if (failures.Begins(std::chrono::steady_clock::now())) {
        logger_.Warn("could not accept another launcher's command line; trying again", {{"error", std::strerror(err)}});
      }
      // The listener stays readable meanwhile: waited out, not polled.
      if (Woken(wake_read_.Get(), Clock::now() + pause)) return;
      continue;
    }
    if (!PeerIsUs(c.Get())) {
      logger_.Warn("refused a command line from another user");
      continue;
    }
    bool too_long = false;
    std::string data = ReadBounded(c.Get(), kMaxHandoff, Clock::now() + kPeerRead, too_long);
    // Unanswered once this process is ending: the peer then waits for the
    // lock instead.
    if (stopping_.load()) return;
    char answer = 1;
    (void)!::send(c.Get(), &answer, 1, MSG_NOSIGNAL);
    c.Reset();
    std::vector<std::string> args = HandoffArgs(data, too_long);
    logger_.Info("another launcher was started and handed over", {{"args", std::to_string(args.size())}});
    if (options_.on_second) options_.on_second(args);
  }
}

void InstanceLock::StopListening() {
  if (!listen_fd_.IsOpen()) return;
  stopping_.store(true);
  char b = 1;
  (void)!::write(wake_write_.Get(), &b, 1);
  if (listener_.joinable()) listener_.join();
  // The name goes first, so a later start finds nobody listening rather
  // than a socket that takes connections nobody accepts. It is removed only
  // while it is still the socket bound here: one made by another process
  // after it (the folder deleted and made again meanwhile) stays.
  struct stat st;
  if (::fstatat(dir_fd_.Get(), "instance.sock", &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == socket_dev_ &&
      st.st_ino == socket_ino_) {
    ::unlinkat(dir_fd_.Get(), "instance.sock", 0);
  }
  listen_fd_.Reset();
}

InstanceLock::~InstanceLock() { StopListening(); }

std::string InstanceDirFor(std::string_view settings_dir) { return base::JoinPath(settings_dir, "instance"); }

}  // namespace wl::system
