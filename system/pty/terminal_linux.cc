#ifndef _WIN32

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "system/pty/terminal.h"

namespace wl::pty {
namespace {

using terminalsession::EndOfFile;
using terminalsession::IoResult;

// Once the program has ended but a leftover still holds the terminal, output
// that the program wrote just before its end may still be on its way through
// the tty layer: reads go on while bytes keep coming this soon.
constexpr int kDrainMillis = 20;
// A read of the master hands over at most what the tty layer holds (4 KiB).
constexpr size_t kDrainPiece = 4096;

const base::Error& ClosedFile() {
  static const base::Error e = base::New("file already closed");
  return e;
}


class PtyTerminal final : public Terminal {
 public:
  PtyTerminal(base::Fd master, pid_t pid, base::Fd wake_read, base::Fd wake_write)
      : master_(std::move(master)), pid_(pid), wake_read_(std::move(wake_read)), wake_write_(std::move(wake_write)) {}
  ~PtyTerminal() override { (void)Close(); }

  // Starts the exit waiter. Without one, Close alone ends and reaps the
  // program and closes the descriptors.
  base::Error StartWaiter(const base::ThreadStarter& start_thread) {
    base::Result<std::thread> t = start_thread([this] { WaitForExit(); });
    if (!t) return base::Wrap(t.error(), "start the terminal's exit waiter");
    waiter_ = std::move(*t);
    return base::Error();
  }

  IoResult Read(std::span<char> buffer) override;
  IoResult Write(std::string_view bytes) override;
  base::Error Resize(int columns, int rows) override;
  base::Error Close() override;

 private:
  // Counts a call inside the descriptors; false once Close has begun. Close
  // waits for the count to reach 0 before it closes them, so no call ever
  // works on a closed (and possibly reused) descriptor number.
  bool Enter();
  void Leave();
  void WaitForExit();
  void Wake();
  // Adds to the got bytes at the front of buffer what the master has ready
  // now; the new count.
  size_t Drain(std::span<char> buffer, size_t got);

  // Closed by Close alone, once no call is inside them.
  base::Fd master_;  // "pty-output" for reads, "pty-input" for writes
  const pid_t pid_;
  // Written once by the exit waiter and once by Close, never drained: once
  // readable it stays so, and every poll that includes it returns.
  base::Fd wake_read_;
  base::Fd wake_write_;
  std::thread waiter_;

  std::mutex mu_;
  std::condition_variable idle_;
  int busy_ = 0;
  std::atomic<bool> closing_ = false;
  bool closed_ = false;

  // The reader's own state (one reader at a time).
  bool exit_seen_ = false;
  bool at_end_ = false;
};

bool PtyTerminal::Enter() {
  std::lock_guard<std::mutex> g(mu_);
  if (closing_) return false;
  ++busy_;
  return true;
}

void PtyTerminal::Leave() {
  std::lock_guard<std::mutex> g(mu_);
  if (--busy_ == 0) idle_.notify_all();
}

void PtyTerminal::Wake() {
  char c = 0;
  while (::write(wake_write_.Get(), &c, 1) < 0 && errno == EINTR) {
  }
}

void PtyTerminal::WaitForExit() {
  // WNOWAIT leaves the program a zombie until Close reaps it, so its pid, which
  // is also its group's id, cannot be reused while Close may still signal it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  // A hang-up for what is left of the group, as a console that closes.
  ::kill(-pid_, SIGHUP);
  Wake();
}

size_t PtyTerminal::Drain(std::span<char> buffer, size_t got) {
  // The tty layer hands over at most a few KiB per read: what is already
  // there is taken in the same call, so that a terminal that writes without
  // pause reaches the registry in fewer, larger pieces.
  while (got + kDrainPiece <= buffer.size()) {
    ssize_t n = ::read(master_.Get(), buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // nothing more now, or the end: the next Read sees it
    got += static_cast<size_t>(n);
  }
  return got;
}

IoResult PtyTerminal::Read(std::span<char> buffer) {
  if (!Enter()) return {0, EndOfFile()};
  struct Guard {
    PtyTerminal* t;
    ~Guard() { t->Leave(); }
  } guard{this};
  while (!at_end_) {
    if (closing_) break;
    // The master does not block: a read first, and a poll only when it finds
    // nothing, so that a terminal that keeps writing costs one call per read.
    // After POLLHUP alone (the slave side closed) the read still hands over
    // what is left before it reports EIO.
    ssize_t n = ::read(master_.Get(), buffer.data(), buffer.size());
    if (n > 0) return {Drain(buffer, static_cast<size_t>(n)), base::Error()};
    if (n == 0 || errno == EIO) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return {0, base::SystemError("read pty-output", errno)};
    pollfd fds[2] = {{master_.Get(), POLLIN, 0}, {wake_read_.Get(), POLLIN, 0}};
    int r = ::poll(fds, exit_seen_ ? 1 : 2, exit_seen_ ? kDrainMillis : -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return {0, base::SystemError("read pty-output", errno)};
    }
    if (fds[0].revents != 0) continue;
    if (exit_seen_) break;  // nothing more came within the drain time
    if (fds[1].revents != 0) exit_seen_ = true;
  }
  at_end_ = true;
  return {0, EndOfFile()};
}

IoResult PtyTerminal::Write(std::string_view bytes) {
  if (!Enter()) return {0, base::Wrap(ClosedFile(), "write pty-input")};
  struct Guard {
    PtyTerminal* t;
    ~Guard() { t->Leave(); }
  } guard{this};
  size_t done = 0;
  while (done < bytes.size()) {
    if (closing_) return {done, base::Wrap(ClosedFile(), "write pty-input")};
    ssize_t n = ::write(master_.Get(), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return {done, base::SystemError("write pty-input", errno)};
    // The input queue is full. Waiting on the wake pipe too keeps a program
    // that stopped reading from holding this call forever.
    pollfd fds[2] = {{master_.Get(), POLLOUT, 0}, {wake_read_.Get(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno != EINTR) return {done, base::SystemError("write pty-input", errno)};
    if (closing_) return {done, base::Wrap(ClosedFile(), "write pty-input")};
    // The program has ended and whatever still holds the terminal reads nothing.
    if (r > 0 && fds[0].revents == 0 && fds[1].revents != 0) {
      return {done, base::SystemError("write pty-input", EPIPE)};
    }
  }
  return {done, base::Error()};
}

base::Error PtyTerminal::Resize(int columns, int rows) {
  if (base::Error e = terminalsession::CheckSize(columns, rows)) return e;
  if (!Enter()) return base::Wrap(ClosedFile(), "resize pty");
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = static_cast<unsigned short>(rows);
  // The kernel sends SIGWINCH to the terminal's foreground group.
  int r = ::ioctl(master_.Get(), TIOCSWINSZ, &ws);
  int err = errno;
  Leave();
  return r < 0 ? base::SystemError("resize pty", err) : base::Error();
}

base::Error PtyTerminal::Close() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (closing_) {
      idle_.wait(lock, [&] { return closed_; });
      return base::Error();
    }
    closing_ = true;
  }
  // Not yet reaped, so the group id is still this program's.
  ::kill(-pid_, SIGKILL);
  if (waiter_.joinable()) waiter_.join();
  Wake();
  {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [&] { return busy_ == 0; });
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  base::Error err;
  if (int e = master_.Close()) err = base::SystemError("close pty", e);
  wake_read_.Reset();
  wake_write_.Reset();
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
  }
  idle_.notify_all();
  return err;
}

[[noreturn]] void ReportAndExit(int report, int err) {
  while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Between fork and exec only async-signal-safe calls.
[[noreturn]] void RunChild(int slave, int report, char* const* argv, char* const* envp) {
  auto fail = [report](int err) { ReportAndExit(report, err); };
  if (::setsid() < 0) fail(errno);
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) fail(errno);
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(slave, fd) < 0) fail(errno);
  }
  // Every descriptor is close-on-exec already; this also covers any that a
  // library opened without the flag.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for KILL, STOP
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(argv[0], argv, envp);
  ReportAndExit(report, errno);
}

}  // namespace

base::Result<std::unique_ptr<Terminal>> Start(const std::string& program, const std::vector<std::string>& arguments,
                                              const std::vector<std::string>& environment, int columns, int rows,
                                              const base::ThreadStarter& start_thread) {
  if (base::Error e = terminalsession::CheckSize(columns, rows)) return base::Fail(e);
  // Built before fork: the child may not allocate.
  std::vector<std::string> args;
  args.push_back(program);
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env = environment;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // posix_openpt rather than openpty, which cannot make close-on-exec
  // descriptors.
  base::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.IsOpen()) return base::Fail(base::SystemError("open pty", errno));
  char name[128];
  if (::grantpt(master.Get()) < 0 || ::unlockpt(master.Get()) < 0 || ::ptsname_r(master.Get(), name, sizeof name) != 0) {
    return base::Fail(base::SystemError("open pty", errno));
  }
  base::Result<base::Fd> slave = base::OpenFile(name, O_RDWR | O_NOCTTY);
  if (!slave) return base::Fail(slave.error());
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(columns);
  ws.ws_row = static_cast<unsigned short>(rows);
  int report[2], wake[2];
  if (::ioctl(slave->Get(), TIOCSWINSZ, &ws) < 0 || ::pipe2(report, O_CLOEXEC) < 0) {
    return base::Fail(base::SystemError("open pty", errno));
  }
  base::Fd report_read(report[0]), report_write(report[1]);
  if (::pipe2(wake, O_CLOEXEC) < 0) return base::Fail(base::SystemError("open pty", errno));
  base::Fd wake_read(wake[0]), wake_write(wake[1]);

  // Signals stay blocked from fork until the child has reset their handlers,
  // so no handler of the launcher runs in the child.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) RunChild(slave->Get(), report_write.Get(), argv.data(), envp.data());
  int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return base::Fail(base::SystemError("fork/exec " + program, fork_err));
  slave->Reset();
  report_write.Reset();
  // The report pipe closes on exec: no bytes means the program runs.
  int child_err = 0;
  ssize_t n;
  while ((n = ::read(report_read.Get(), &child_err, sizeof child_err)) < 0 && errno == EINTR) {
  }
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return base::Fail(base::SystemError("fork/exec " + program, child_err));
  }
  report_read.Reset();
  int flags = ::fcntl(master.Get(), F_GETFL);
  ::fcntl(master.Get(), F_SETFL, flags | O_NONBLOCK);
  auto terminal = std::make_unique<PtyTerminal>(std::move(master), pid, std::move(wake_read), std::move(wake_write));
  if (base::Error e = terminal->StartWaiter(start_thread)) {
    (void)terminal->Close();
    return base::Fail(e);
  }
  return std::unique_ptr<Terminal>(std::move(terminal));
}

}  // namespace wl::pty

#endif  // _WIN32
