#include "shell/updater/replacement.h"

#include <dirent.h>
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
#include "base/staged_file.h"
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
  auto bytes = base::ReadRegularFile(source, size_t{1} << 30);
  if (!bytes) return base::Wrap(bytes.error(), "read the staged launcher");

  // Each interrupted attempt would otherwise leave a whole program behind.
  RemoveStaleCopies(base::DirName(r.target));
  // Staged under a hidden name, written, flushed to disk and closed, then
  // renamed over the target and the folder flushed: a power cut at any point
  // leaves the old program or the new one, never an empty file.
  auto copy = base::StagedFile::Stage(r.target, {.prefix = std::string(kCopyPrefix), .calls = r.calls});
  if (!copy) return base::Wrap(copy.error(), "write beside " + r.target);
  if (::chmod(copy->path().c_str(), target.st_mode & 07777) != 0) {
    return base::New("set the mode of " + copy->path() + ": " + ErrnoText(errno));
  }
  if (base::Error err = copy->Write(*bytes)) return base::Wrap(err, "write beside " + r.target);
  if (base::Error err = copy->Finish()) return base::Wrap(err, "write beside " + r.target);
  if (base::Error err = copy->Commit()) return base::Wrap(err, "replace " + r.target);
  return base::Error();
}

void RemoveStaleCopies(const std::string& folder) {
  base::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.IsOpen()) return;
  DIR* d = ::fdopendir(::dup(dir.Get()));
  if (!d) return;
  std::vector<std::string> stale;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kCopyPrefix)) continue;
    struct stat st;
    if (::fstatat(dir.Get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) stale.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : stale) {
    if (::unlinkat(dir.Get(), name.c_str(), 0) == 0) {
      base::Logf("launcher: removed {} left by an interrupted update", base::Quote(base::JoinPath(folder, name)));
    }
  }
}

base::Error StartDetached(const std::string& program) {
  SpawnSetup setup;
  setup.Detach();
  return Spawn(program, {}, setup);
}

}  // namespace wl::shell::updater
