/*
 * Puts awkward file system entries at a path and observes how code under test treats them. Planted
 * makes the entry and keeps a descriptor for the kinds that need a live peer; OpenWatch gathers
 * open events for a folder; ReturnsWithoutWaiting detects a call stuck on a FIFO and frees it.
 * Set-up errors are reported as non-fatal test failures, so the code goes on after them.
 */
#include "testing/support/planted.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

namespace wl::test {

const std::vector<Plant>& AllPlants() {
  static const std::vector<Plant> all = {Plant::kLinkToFile,     Plant::kLinkToNowhere, Plant::kFifo,
                                         Plant::kFifoWithReader, Plant::kFolder,        Plant::kOthersFile,
                                         Plant::kDevice};
  return all;
}

std::string_view PlantName(Plant kind) {
  switch (kind) {
    case Plant::kLinkToFile: return "a link to a file of the user's";
    case Plant::kLinkToNowhere: return "a link to nowhere";
    case Plant::kFifo: return "a FIFO";
    case Plant::kFifoWithReader: return "a FIFO with a reader";
    case Plant::kFolder: return "a folder";
    case Plant::kOthersFile: return "another user's file";
    case Plant::kDevice: return "a device node";
    case Plant::kSocket: return "a socket";
  }
  return "?";
}

bool PlantedAsDescribed(Plant kind) {
  return (kind != Plant::kOthersFile && kind != Plant::kDevice) || ::geteuid() == 0;
}

Planted::Planted(Plant kind, const std::string& path, const std::string& target) {
  // Used straight after each system call, since the message reads errno.
  auto check = [&](bool ok, const char* what) {
    if (!ok) ADD_FAILURE() << what << " " << path << ": " << std::strerror(errno);
  };
  switch (kind) {
    case Plant::kLinkToFile:
      check(::symlink(target.c_str(), path.c_str()) == 0, "symlink");
      break;
    case Plant::kLinkToNowhere:
      check(::symlink((target + ".nowhere").c_str(), path.c_str()) == 0, "symlink");
      break;
    case Plant::kFifo:
      check(::mkfifo(path.c_str(), 0666) == 0, "mkfifo");
      break;
    case Plant::kFifoWithReader:
      check(::mkfifo(path.c_str(), 0666) == 0, "mkfifo");
      // O_NONBLOCK lets the read end open at once; without it this open would wait for a writer
      // that may never come.
      reader_.Reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      check(reader_.IsOpen(), "open");
      break;
    case Plant::kFolder:
      check(::mkdir(path.c_str(), 0777) == 0, "mkdir");
      // The file inside keeps the folder from being removed or replaced as an empty one. A failed
      // open hands -1 to close, which fails too, so one check covers both calls.
      check(::close(::open((path + "/inside").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666)) == 0, "create");
      break;
    case Plant::kSocket: {
      reader_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // Strictly less, so that a terminating zero still fits; addr starts zeroed and the copy
      // below leaves the last byte alone.
      check(path.size() < sizeof addr.sun_path, "name the socket");
      path.copy(addr.sun_path, sizeof addr.sun_path - 1);
      check(reader_.IsOpen() && ::bind(reader_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                ::listen(reader_.Get(), 1) == 0,
            "bind");
      break;
    }
    case Plant::kDevice:
      if (::geteuid() == 0) {
        check(::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0, "mknod");
      } else {
        check(::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)) == 0, "create");
      }
      break;
    // The umask cuts the mode given to open, so the chmod at the end sets 0666 in full.
    case Plant::kOthersFile: {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      check(fd >= 0 && ::write(fd, "planted\n", 8) == 8, "create");
      if (fd >= 0) ::close(fd);
      // Another user's only where this process may give it away (as root);
      // otherwise the case is a plain file of the user's, which the caller
      // then does not count as refused.
      (void)::chown(path.c_str(), 4242, 4242);
      (void)::chmod(path.c_str(), 0666);
      break;
    }
  }
}

OpenWatch::OpenWatch(const std::string& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (!fd_.IsOpen() || ::inotify_add_watch(fd_.Get(), folder.c_str(), IN_OPEN) < 0) {
    ADD_FAILURE() << "watch the opens in " << folder << ": " << std::strerror(errno);
  }
}

std::vector<std::string> OpenWatch::Opened() {
  // The kernel packs whole events into the buffer, which is aligned because they are read in place
  // through a cast.
  alignas(inotify_event) char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd_.Get(), buf, sizeof buf);
    // The descriptor does not block: an empty queue makes read return -1, which ends the draining
    // instead of waiting for more.
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      // The folder's own opens (a listing) carry no name.
      if (e->len > 0) opened_.emplace_back(e->name);
      // Events vary in length, and len counts the name's padding. With a 16-byte header and a len
      // of 16, the next event starts 32 bytes on.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  // Names add up over calls: a second call returns the earlier ones again, followed by the new.
  return opened_;
}

bool ReturnsWithoutWaiting(const std::function<void()>& call, const std::string& fifo, std::chrono::seconds limit) {
  // The future of std::async waits for its thread when destroyed, so leaving while call is stuck
  // would hang here; the loop below has to free it first.
  std::future<void> done = std::async(std::launch::async, call);
  if (done.wait_for(limit) == std::future_status::ready) return true;
  // Both ends at once: a reader or writer waiting in its open goes on, and a
  // reader then meets the end of the file, a writer a broken pipe.
  ::signal(SIGPIPE, SIG_IGN);
  // Repeated because call may reach its open only after an earlier try, or open the FIFO again. It
  // ends only when call returns, so nothing but the FIFO may hold call.
  for (;;) {
    int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    if (done.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) return false;
  }
}

}  // namespace wl::test
