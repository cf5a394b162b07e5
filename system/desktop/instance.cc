#include "system/desktop/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"
#include "base/folders.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/text.h"

namespace wl::system {
namespace {

constexpr size_t kMaxHandoff = 64 << 10;
constexpr int kPeerReadMs = 2000;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

base::Error PrivateFolder(const std::string& dir) {
  if (base::Error err = base::MakeDirs(dir, 0700)) return err;
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return base::SystemError(fmt::format("check {}", base::Quote(dir)), errno);
  if (!S_ISDIR(st.st_mode)) return base::New(fmt::format("{} is not a folder", base::Quote(dir)));
  // Another user who could write here could take the socket's place.
  if (st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return base::New(fmt::format("{} is not private to this user", base::Quote(dir)));
  }
  return {};
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

bool PeerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// Reads at most max bytes until the peer closes or stays silent too long.
std::string ReadBounded(int fd, size_t max, bool& too_long) {
  std::string data;
  too_long = false;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, kPeerReadMs);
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

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Passes the command line to the first process. Failures are recorded
// only: the second process ends either way.
void HandOff(const InstanceOptions& options, const std::string& socket_path, const base::Logger& logger) {
  sockaddr_un addr;
  if (!FillAddress(socket_path, addr)) return;
  std::string message = base::Dump(base::Json{{"args", options.args}});
  if (message.size() > kMaxHandoff) message = base::Dump(base::Json{{"args", base::Json::array()}});
  auto deadline = std::chrono::steady_clock::now() + options.handoff_wait;
  while (true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      if (PeerIsUs(fd)) {
        WriteAll(fd, message);
      } else {
        logger.Warn("the launcher that holds the lock runs as another user");
      }
      ::close(fd);
      return;
    }
    int e = errno;
    ::close(fd);
    // The first process has the lock but may not be listening yet.
    bool retry = e == ENOENT || e == ECONNREFUSED || e == EAGAIN || e == EINTR;
    if (!retry || std::chrono::steady_clock::now() >= deadline) {
      logger.Warn("could not reach the running launcher", {{"error", std::strerror(e)}});
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

base::Result<InstanceDecision> DecideInstance(InstanceOptions options) {
  base::Logger logger(options.log);
  if (options.dir.empty()) return base::Fail("decide the launcher instance: no folder");
  if (base::Error err = PrivateFolder(options.dir)) return std::unexpected(base::Wrap(err, "decide the launcher instance"));
  std::string lock_path = base::JoinPath(options.dir, "lock");
  std::string socket_path = base::JoinPath(options.dir, "instance.sock");

  std::unique_ptr<InstanceLock> lock(new InstanceLock());
  int& fd = lock->lock_fd_;
  fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(base::SystemError(fmt::format("open the instance lock {}", base::Quote(lock_path)), errno));
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    int e = errno;
    if (e != EWOULDBLOCK) return std::unexpected(base::SystemError("take the instance lock", e));
    HandOff(options, socket_path, logger);
    return InstanceDecision{};
  }

  // Holding the lock, this process owns the socket's name: an old socket
  // left by a process that crashed is removed.
  ::unlink(socket_path.c_str());
  sockaddr_un addr;
  if (!FillAddress(socket_path, addr)) return base::Fail(fmt::format("socket path {} is too long", base::Quote(socket_path)));
  int& lfd = lock->listen_fd_;
  lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0) return std::unexpected(base::SystemError("make the instance socket", errno));
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return std::unexpected(base::SystemError(fmt::format("bind {}", base::Quote(socket_path)), errno));
  }
  if (::listen(lfd, 8) != 0) return std::unexpected(base::SystemError("listen on the instance socket", errno));
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return std::unexpected(base::SystemError("make the listener's wake pipe", errno));
  lock->wake_read_ = wake[0];
  lock->wake_write_ = wake[1];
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
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    if (!PeerIsUs(c)) {
      logger_.Warn("refused a command line from another user");
      ::close(c);
      continue;
    }
    bool too_long = false;
    std::string data = ReadBounded(c, kMaxHandoff, too_long);
    ::close(c);
    std::vector<std::string> args;
    auto parsed = base::Parse(data);
    if (!too_long && parsed) {
      // Our own message: exact keys, and an argument that is no text is dropped.
      base::JsonReader r(base::CannotReadWording, base::JsonKeys::kExact);
      for (const auto& a : r.Array(*parsed, "args")) {
        if (a.is_string()) args.push_back(a.get<std::string>());
      }
    }
    logger_.Info("another launcher was started and handed over", {{"args", std::to_string(args.size())}});
    if (options_.on_second) options_.on_second(args);
  }
}

InstanceLock::~InstanceLock() {
  if (wake_write_ >= 0) {
    char b = 1;
    (void)!::write(wake_write_, &b, 1);
  }
  if (listener_.joinable()) listener_.join();
  if (listen_fd_ >= 0) ::unlink(socket_path_.c_str());
  CloseFd(listen_fd_);
  CloseFd(wake_read_);
  CloseFd(wake_write_);
  CloseFd(lock_fd_);
}

std::string DefaultInstanceDir(std::string_view id) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return base::JoinPath(runtime, id);
  base::Result<std::string> home = base::HomeFolder();
  return base::JoinPath(base::JoinPath(home ? *home : std::string(), ".cache"), id);
}

}  // namespace wl::system
