#include "shell/updater/replacement.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/fd.h"
#include "base/files.h"
#include "base/log.h"
#include "base/staged_file.h"
#include "base/text.h"

extern char** environ;

namespace wl::shell::updater {
namespace {

// The descriptor the replacement finds the old process's pidfd on.
constexpr int kWaitFdNumber = 3;

std::string ErrnoText(int err) { return std::strerror(err); }

// Removes the copies in the open folder dir; the caller holds its lock.
void RemoveCopiesIn(int dir, const std::string& folder);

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

// Starts program, named so in its arguments; from the file at run when it
// is given, else from program.
base::Error Spawn(const std::string& program, const std::vector<std::string>& args, SpawnSetup& setup,
                  const std::string& run = "") {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const std::string& file = run.empty() ? program : run;
  int rc = posix_spawn(&pid, file.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return base::New("start " + program + ": " + ErrnoText(rc));
  return base::Error();
}

}  // namespace

base::Result<ProgramFile> ProgramFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::SystemError("open " + path, errno));
  ProgramFile program(path, fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Fail(base::SystemError("read " + path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(path + " is not a regular file");
  return program;
}

base::Result<ProgramFile> ProgramFile::OpenRunning() {
  // The kernel's link to the executable leads to its file even when no name
  // does any more; the link's text then ends in " (deleted)".
  std::string name(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", name.data(), name.size());
  if (n < 0) return base::Fail(base::SystemError("find the running program", errno));
  name.resize(static_cast<size_t>(n));
  if (name.ends_with(" (deleted)")) name.resize(name.size() - std::string_view(" (deleted)").size());
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::SystemError("open the running program " + name, errno));
  ProgramFile program(name, fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Fail(base::SystemError("read " + name, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(name + " is not a regular file");
  return program;
}

ProgramFile::ProgramFile(ProgramFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

ProgramFile::~ProgramFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

base::Result<size_t> ProgramFile::ReadAt(int64_t offset, char* buf, size_t size) const {
  while (true) {
    ssize_t n = ::pread(static_cast<int>(handle_), buf, size, offset);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail(base::SystemError("read " + path_, errno));
  }
}

base::Error StartReplacement(const ProgramFile& program, const Replacement& r) {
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
  // Started through the open file, not its name: the program whose digest
  // was checked. The descriptor is close-on-exec, so the program does not
  // keep it.
  return Spawn(program.path(), r.Arguments(kWaitFdNumber), setup,
               fmt::format("/proc/self/fd/{}", program.handle_));
}

base::Error AwaitOldProcess(int64_t wait, std::optional<std::chrono::milliseconds> limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  struct pollfd p = {.fd = static_cast<int>(wait), .events = POLLIN, .revents = 0};
  while (true) {
    int timeout = -1;
    if (limit) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
    }
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return base::Error();
    if (n < 0 && errno != EINTR) return base::New("wait for the running launcher: " + ErrnoText(errno));
    if (n == 0) {
      return base::WithText(OldLauncherStillRuns(),
                            fmt::format("the running launcher did not end within {} ms", limit->count()));
    }
  }
}

base::Error ApplyReplacement(const Replacement& r, int64_t wait, const ProgramFile& program) {
  if (base::Error err = AwaitOldProcess(wait, r.timeout)) return err;

  auto bytes = CheckedProgram(r, program);
  if (!bytes) return bytes.error();

  struct stat target;
  if (::stat(r.target.c_str(), &target) != 0) return base::SystemError("read " + r.target, errno);
  if (!S_ISREG(target.st_mode)) return base::New(r.target + " is not a regular file");

  // Held until the copy is renamed over the target: a launcher started
  // meanwhile finds the folder held at its clean-up and leaves the copy be.
  const std::string folder = base::DirName(r.target);
  base::Fd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!held.IsOpen()) return base::SystemError("open " + folder, errno);
  int locked;
  do {
    locked = ::flock(held.Get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return base::SystemError("lock " + folder, errno);
  // Each interrupted attempt would otherwise leave a whole program behind.
  RemoveCopiesIn(held.Get(), folder);
  // Staged under a hidden name, written, flushed to disk and closed, then
  // renamed over the target and the folder flushed: a power cut at any point
  // leaves the old program or the new one, never an empty file.
  auto copy = base::StagedFile::Stage(r.target, {.prefix = std::string(kCopyPrefix), .calls = r.calls});
  if (!copy) return base::Wrap(copy.error(), "write beside " + r.target);
  if (::chmod(copy->path().c_str(), target.st_mode & 07777) != 0) {
    return base::SystemError("set the mode of " + copy->path(), errno);
  }
  if (base::Error err = copy->Write(*bytes)) return base::Wrap(err, "write beside " + r.target);
  if (base::Error err = copy->Finish()) return base::Wrap(err, "write beside " + r.target);
  if (base::Error err = copy->Commit()) return base::Wrap(err, "replace " + r.target);
  return base::Error();
}

void RemoveStaleCopies(const std::string& folder) {
  base::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.IsOpen()) return;
  // A replacement that holds the folder is writing its copy now.
  if (::flock(dir.Get(), LOCK_EX | LOCK_NB) != 0) return;
  RemoveCopiesIn(dir.Get(), folder);
}

namespace {

void RemoveCopiesIn(int dir, const std::string& folder) {
  DIR* d = ::fdopendir(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!d) return;
  std::vector<std::string> stale;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kCopyPrefix)) continue;
    struct stat st;
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) stale.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : stale) {
    if (::unlinkat(dir, name.c_str(), 0) == 0) {
      base::Logf("launcher: removed {} left by an interrupted update", base::Quote(base::JoinPath(folder, name)));
    }
  }
}

}  // namespace

base::Error StartDetached(const std::string& program) {
  SpawnSetup setup;
  setup.Detach();
  return Spawn(program, {}, setup);
}

}  // namespace wl::shell::updater
