#include "system/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
// glibc 2.36's header lacks its C linkage block.
extern "C" {
#include <sys/pidfd.h>
}

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "system/process/output.h"

extern char** environ;

namespace wl::system {
namespace {

using base::Fd;

struct Pipe {
  Fd read;
  Fd write;
};

// Keeps both ends above 2: with the launcher's own 0, 1 or 2 closed, a pipe
// end there would be overwritten by the child's redirections before its dup.
base::Error MakePipe(Pipe* p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::SystemError("pipe", errno);
  Fd ends[2] = {Fd(fds[0]), Fd(fds[1])};
  for (Fd& end : ends) {
    if (end.Get() > 2) continue;
    Fd moved(::fcntl(end.Get(), F_DUPFD_CLOEXEC, 3));
    if (!moved.IsOpen()) return base::SystemError("pipe", errno);
    end = std::move(moved);
  }
  p->read = std::move(ends[0]);
  p->write = std::move(ends[1]);
  return base::Error();
}

base::Error SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return base::SystemError("fcntl", errno);
  return base::Error();
}

struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// One output stream of the child, read from the parent's end of its pipe.
struct Stream {
  Fd fd;
  std::string* kept;
  size_t cap;
  bool* cut;
};

using internal::Progress;

void Keep(Stream& s, Progress& progress, std::string_view bytes) {
  internal::Keep(s.kept, s.cap, s.cut, progress, bytes);
}

constexpr size_t kReadChunk = 64 << 10;

// One read of what the pipe holds; the stream closes at its end. A read error
// on a pipe of our own ends the stream too: there is nothing more to get.
void ReadOnce(Stream& s, Progress& progress, char* buf) {
  ssize_t n = ::read(s.fd.Get(), buf, kReadChunk);
  if (n > 0) {
    Keep(s, progress, std::string_view(buf, static_cast<size_t>(n)));
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    s.fd.Reset();
  }
}

// After the program has ended: reads what the pipe held at that moment and
// stops. Processes it left behind may keep the pipe open and writing; they
// do not keep the call waiting.
void Drain(Stream& s, Progress& progress, char* buf) {
  if (!s.fd.IsOpen()) return;
  int pending = 0;
  if (::ioctl(s.fd.Get(), FIONREAD, &pending) != 0) pending = 0;
  size_t left = static_cast<size_t>(pending);
  while (left > 0) {
    ssize_t n = ::read(s.fd.Get(), buf, std::min(left, kReadChunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    Keep(s, progress, std::string_view(buf, static_cast<size_t>(n)));
    left -= static_cast<size_t>(n);
  }
  s.fd.Reset();
}

// Writes to the child's standard input without risking SIGPIPE in the
// launcher, whatever its disposition: the signal a write to a closed pipe
// raises is blocked for this thread and taken back.
ssize_t WriteNoSigpipe(int fd, std::string_view bytes) {
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigemptyset(&pending);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  ssize_t n = ::write(fd, bytes.data(), bytes.size());
  int err = errno;
  if (n < 0 && err == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = err;
  return n;
}

void KillAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

class LocalRunner final : public ProcessRunner {
 public:
  base::Result<ProcessResult> Run(const base::Context& ctx, const ProcessOptions& opts) override;
};

base::Result<ProcessResult> LocalRunner::Run(const base::Context& ctx, const ProcessOptions& opts) {
  ProcessResult res;
  if (base::Error e = ctx.Err()) {
    res.ended_by_context = true;
    res.error = e;
    return res;
  }

  std::string path = opts.program;
  if (path.find('/') == std::string::npos) {
    const char* env_path = std::getenv("PATH");
    auto found = LookPath(path, env_path ? env_path : "");
    if (!found) return base::Fail(found.error());
    path = std::move(*found);
  }

  Pipe out, err, in;
  if (base::Error e = MakePipe(&out)) return base::Fail(e);
  if (base::Error e = MakePipe(&err)) return base::Fail(e);
  if (opts.stdin_bytes) {
    if (base::Error e = MakePipe(&in)) return base::Fail(e);
    if (base::Error e = SetNonBlocking(in.write.Get())) return base::Fail(e);
  }
  // Only the launcher's ends: the child must see ordinary blocking pipes.
  if (base::Error e = SetNonBlocking(out.read.Get())) return base::Fail(e);
  if (base::Error e = SetNonBlocking(err.read.Get())) return base::Fail(e);

  SpawnSetup setup;
  int rc = 0;
  auto step = [&rc](int r) {
    if (rc == 0) rc = r;
  };
  // A session of its own gives the child its own process group and no
  // controlling terminal, so nothing it starts can reach the launcher's.
  // Ignored signals (SIGPIPE) survive exec: every disposition goes back to
  // its default, and the mask is emptied.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  step(posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  step(posix_spawnattr_setsigdefault(&setup.attr, &all));
  step(posix_spawnattr_setsigmask(&setup.attr, &none));
  if (opts.stdin_bytes) {
    step(posix_spawn_file_actions_adddup2(&setup.actions, in.read.Get(), 0));
  } else {
    step(posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0));
  }
  step(posix_spawn_file_actions_adddup2(&setup.actions, out.write.Get(), 1));
  step(posix_spawn_file_actions_adddup2(&setup.actions, err.write.Get(), 2));
  // Third-party libraries may open descriptors without O_CLOEXEC.
  step(posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3));
  if (!opts.dir.empty()) step(posix_spawn_file_actions_addchdir_np(&setup.actions, opts.dir.c_str()));
  if (rc != 0) return base::Fail(base::SystemError("prepare to start " + base::Quote(opts.program), rc));

  std::vector<char*> argv;
  argv.reserve(opts.args.size() + 2);
  argv.push_back(const_cast<char*>(opts.program.c_str()));
  for (const std::string& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (opts.env) {
    envp.reserve(opts.env->size() + 1);
    for (const std::string& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  rc = posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), opts.env ? envp.data() : environ);
  if (rc != 0) {
    std::string what = "start " + base::Quote(opts.program);
    if (!opts.dir.empty()) what += " in " + base::Quote(opts.dir);
    return base::Fail(base::SystemError(what, rc));
  }
  // glibc's posix_spawn returns after the child's exec, so its session and
  // group exist from here on.
  out.write.Reset();
  err.write.Reset();
  in.read.Reset();

  Fd exit_fd(pidfd_open(pid, 0));
  if (!exit_fd.IsOpen()) {
    int e = errno;
    KillAndReap(pid);
    return base::Fail(base::SystemError("pidfd_open", e));
  }

  // The kill lands only while the child is not yet reaped, so the group id
  // cannot have passed to another process.
  std::atomic<bool> killed{false};
  base::DoneRegistration on_done = ctx.OnDone([pid, &killed] {
    killed.store(true);
    ::kill(-pid, SIGKILL);
  });

  Stream streams[2] = {{std::move(out.read), &res.stdout_bytes, opts.stdout_cap, &res.stdout_cut},
                       {std::move(err.read), &res.stderr_bytes, opts.stderr_cap, &res.stderr_cut}};
  Progress progress{opts.progress};
  std::string_view input = opts.stdin_bytes ? std::string_view(*opts.stdin_bytes) : std::string_view();
  if (input.empty()) in.write.Reset();
  std::vector<char> buf(kReadChunk);

  for (bool exited = false; !exited;) {
    pollfd fds[4];
    nfds_t n = 0;
    fds[n++] = {exit_fd.Get(), POLLIN, 0};
    int stream_at[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (!streams[i].fd.IsOpen()) continue;
      stream_at[i] = static_cast<int>(n);
      fds[n++] = {streams[i].fd.Get(), POLLIN, 0};
    }
    int in_at = -1;
    if (in.write.IsOpen()) {
      in_at = static_cast<int>(n);
      fds[n++] = {in.write.Get(), POLLOUT, 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      on_done.Reset();
      KillAndReap(pid);
      return base::Fail(base::SystemError("poll", e));
    }
    if (fds[0].revents != 0) exited = true;
    for (int i = 0; i < 2; ++i) {
      if (stream_at[i] >= 0 && fds[stream_at[i]].revents != 0) ReadOnce(streams[i], progress, buf.data());
    }
    if (in_at >= 0 && fds[in_at].revents != 0) {
      ssize_t w = WriteNoSigpipe(in.write.Get(), input);
      if (w > 0) input.remove_prefix(static_cast<size_t>(w));
      if (input.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) in.write.Reset();
    }
  }

  on_done.Reset();
  res.ended_by_context = killed.load();
  in.write.Reset();
  for (Stream& s : streams) Drain(s, progress, buf.data());

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(base::SystemError("wait", errno));
  }
  if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  }
  if (res.ended_by_context) {
    res.error = ctx.Err();
  } else if (res.exit_code != 0) {
    res.error = base::Error(std::make_shared<ExitError>(res.exit_code, res.signal, WIFSIGNALED(status) && WCOREDUMP(status)));
  }
  return res;
}

// 0, or why path is no program this process may run.
int ExecutableProblem(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

}  // namespace

ExitError::ExitError(int exit_code, int signal, bool core_dumped)
    : exit_code_(exit_code), signal_(signal), core_dumped_(core_dumped) {}

std::string ExitError::Text() const {
  if (signal_ == 0) return "exit status " + std::to_string(exit_code_);
  const char* name = sigdescr_np(signal_);
  std::string text = name ? "signal: " + base::AsciiLower(name) : "signal " + std::to_string(signal_);
  if (core_dumped_) text += " (core dumped)";
  return text;
}

ProcessRunner& LocalProcessRunner() {
  static LocalRunner* runner = new LocalRunner();
  return *runner;
}

base::Result<ProcessResult> RunProcess(const base::Context& ctx, const ProcessOptions& opts) {
  return LocalProcessRunner().Run(ctx, opts);
}

base::Result<std::string> LookPath(std::string_view name, std::string_view path_list) {
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (int e = ExecutableProblem(path)) return base::Fail(base::SystemError(base::Quote(name), e));
    return path;
  }
  if (!name.empty()) {
    while (true) {
      size_t colon = path_list.find(':');
      std::string_view dir = path_list.substr(0, colon);
      if (!dir.empty() && dir.front() == '/') {
        std::string candidate = base::JoinPath(dir, name);
        if (ExecutableProblem(candidate) == 0) return candidate;
      }
      if (colon == std::string_view::npos) break;
      path_list.remove_prefix(colon + 1);
    }
  }
  return base::Fail(base::WithText(base::SystemError("", ENOENT), base::Quote(name) + ": executable file not found in PATH"));
}

}  // namespace wl::system
