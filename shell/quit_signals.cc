#include "shell/quit_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace wl::shell {

struct QuitSignals::State {
  std::mutex mu;
  std::condition_variable idle;
  // The registration waiting for a signal, by its id; 0: none.
  uint64_t waiting = 0;
  std::function<void()> quit;
  uint64_t next_id = 1;
  bool signalled = false;
  uint64_t calling = 0;  // the id of the registration whose call runs
  int read_fd = -1;
  std::thread watcher;
};

namespace {

constexpr int kQuitSignals[] = {SIGHUP, SIGINT, SIGTERM};

// The handler's only state: where it says that a signal came.
std::atomic<int> signal_pipe{-1};

void OnSignal(int) {
  int saved = errno;
  int fd = signal_pipe.load();
  char b = 1;
  if (fd >= 0) (void)!::write(fd, &b, 1);
  errno = saved;
}

void SetDisposition(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // Other threads' system calls go on rather than fail with EINTR.
  sa.sa_flags = SA_RESTART;
  for (int sig : kQuitSignals) ::sigaction(sig, &sa, nullptr);
}

void Watch(const std::shared_ptr<QuitSignals::State>& state) {
  while (true) {
    pollfd p{state->read_fd, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    char buf[64];
    ssize_t n = ::read(state->read_fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;  // the write end closed: the object is going
    std::function<void()> quit;
    {
      std::lock_guard lock(state->mu);
      state->signalled = true;
      if (state->waiting == 0) continue;
      state->calling = std::exchange(state->waiting, 0);
      quit = std::move(state->quit);
    }
    quit();
    std::lock_guard lock(state->mu);
    state->calling = 0;
    state->idle.notify_all();
  }
}

}  // namespace

QuitSignals::QuitSignals() : state_(std::make_shared<State>()) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;  // the default actions stay
  state_->read_fd = fds[0];
  signal_pipe.store(fds[1]);
  SetDisposition(OnSignal);
  state_->watcher = std::thread([state = state_] { Watch(state); });
}

QuitSignals::~QuitSignals() {
  if (state_->read_fd < 0) return;
  // Ignored rather than default: nothing is left to close, and the process
  // ends right after.
  SetDisposition(SIG_IGN);
  int fd = signal_pipe.exchange(-1);
  if (fd >= 0) ::close(fd);
  if (state_->watcher.joinable()) state_->watcher.join();
  ::close(state_->read_fd);
}

void QuitSignals::Release() { SetDisposition(SIG_DFL); }

QuitSignals::Registration QuitSignals::OnQuit(std::function<void()> quit) {
  uint64_t id;
  bool now;
  {
    std::lock_guard lock(state_->mu);
    id = state_->next_id++;
    now = state_->signalled;
    if (!now) {
      state_->waiting = id;
      state_->quit = quit;
    }
  }
  if (now) quit();
  return Registration(state_, id);
}

QuitSignals::Registration& QuitSignals::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Registration old(std::move(*this));
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

QuitSignals::Registration::~Registration() {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  if (state_->waiting == id_) {
    state_->waiting = 0;
    state_->quit = nullptr;
  }
  state_->idle.wait(lock, [&] { return state_->calling != id_; });
}

}  // namespace wl::shell
