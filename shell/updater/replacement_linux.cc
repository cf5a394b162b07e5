#include "shell/updater/replacement.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "shell/updater/digest.h"

extern char** environ;

namespace wl::shell::updater {
namespace {

// The descriptor the replacement finds the old process's pidfd on.
constexpr int kWaitFdNumber = 3;

std::string ErrnoText(int err) { return std::strerror(err); }

// posix_spawn attributes and file actions that free themselves.
struct SpawnSetup {
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  // A session of its own, default signal dispositions and an empty mask: the
  // launcher ignores SIGPIPE, its child must not inherit that.
  void Detach() {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
};

base::Error Spawn(const std::string& program, const std::vector<std::string>& args, SpawnSetup& setup) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return base::New("start " + program + ": " + ErrnoText(rc));
  return base::Error();
}

}  // namespace

base::Error StartReplacement(const std::string& program, const Replacement& r) {
  int raw = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (raw < 0) return base::New("open a pidfd of this process: " + ErrnoText(errno));
  // Above the standard descriptors and 3, so that the dup2 below always makes
  // a new descriptor without close-on-exec, whatever number the kernel gave.
  base::Fd pidfd(::fcntl(raw, F_DUPFD_CLOEXEC, 10));
  ::close(raw);
  if (!pidfd.IsOpen()) return base::New("open a pidfd of this process: " + ErrnoText(errno));
  SpawnSetup setup;
  setup.Detach();
  posix_spawn_file_actions_adddup2(&setup.actions, pidfd.Get(), kWaitFdNumber);
  return Spawn(program, r.Arguments(kWaitFdNumber), setup);
}

base::Error ApplyReplacement(const Replacement& r, int64_t wait, const std::string& source) {
  struct pollfd p = {.fd = static_cast<int>(wait), .events = POLLIN, .revents = 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(r.timeout.count()));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return base::New("wait for the running launcher: " + ErrnoText(errno));
  if (n == 0) {
    return base::New(fmt::format("the running launcher did not end within {} ms", r.timeout.count()));
  }

  auto digest = FileDigest(source, r.digest_algo);
  if (!digest) return base::Wrap(digest.error(), "check the staged launcher");
  if (Hex(*digest) != base::AsciiLower(r.digest_hex)) return base::New("the staged launcher's digest changed");

  struct stat target;
  if (::stat(r.target.c_str(), &target) != 0) return base::New("read " + r.target + ": " + ErrnoText(errno));
  if (!S_ISREG(target.st_mode)) return base::New(r.target + " is not a regular file");
  auto bytes = base::ReadFile(source, size_t{1} << 30);
  if (!bytes) return base::Wrap(bytes.error(), "read the staged launcher");

  const std::string dir = base::DirName(r.target);
  std::string temp = base::JoinPath(dir, ".wintrope-launcher.update-XXXXXX");
  base::Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.IsOpen()) return base::New("write beside " + r.target + ": " + ErrnoText(errno));
  // Removes the temporary file unless it was renamed into place.
  struct Staged {
    ~Staged() {
      if (!path.empty()) ::unlink(path.c_str());
    }
    std::string path;
  } staged{temp};
  if (::fchmod(fd.Get(), target.st_mode & 07777) != 0) return base::New("set the mode: " + ErrnoText(errno));
  if (int err = base::WriteAll(fd.Get(), *bytes)) return base::New("write " + temp + ": " + ErrnoText(err));
  if (::fsync(fd.Get()) != 0) return base::New("sync " + temp + ": " + ErrnoText(errno));
  if (int err = fd.Close()) return base::New("close " + temp + ": " + ErrnoText(err));
  if (::rename(temp.c_str(), r.target.c_str()) != 0) {
    return base::New("replace " + r.target + ": " + ErrnoText(errno));
  }
  staged.path.clear();
  base::Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.IsOpen()) ::fsync(folder.Get());
  return base::Error();
}

base::Error StartDetached(const std::string& program) {
  SpawnSetup setup;
  setup.Detach();
  return Spawn(program, {}, setup);
}

}  // namespace wl::shell::updater
