#include "launcher/remotedeployment/tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <latch>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/thread.h"

namespace wl::remotedeployment {
namespace {

// How long the forwarding of one browser connection may take to reach the
// server (a reconnection included).
constexpr std::chrono::seconds kForwardLimit{15};
// Unanswered keep-alives in a row after which a connection is dropped.
constexpr int kMisses = 3;
constexpr size_t kCopyBuffer = 64 * 1024;

// How long Close lets the copies end by themselves before it also ends the
// writing side of the browser connections left: a copy blocked sending to a
// browser that reads nothing wakes only on that.
constexpr std::chrono::seconds kCopiesEnd{1};

base::Error ClosedTunnel() { return base::New("use of closed network connection"); }

// Cuts a browser connection whose server side failed: its close then
// resets it. Closed cleanly, a cut answer without a declared length would
// look whole to the browser. Wakes a copy reading from the browser, and
// sends nothing itself.
void Reset(int browser) {
  linger abort{.l_onoff = 1, .l_linger = 0};
  setsockopt(browser, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  shutdown(browser, SHUT_RD);
}

// Copies the server's side to the browser: true at the server's end, false
// when either side failed.
bool CopyDown(Stream& server, int browser, const base::Context& life) {
  if (auto* copier = dynamic_cast<SocketCopier*>(&server)) return !copier->CopyTo(life, browser);
  std::string buffer(kCopyBuffer, '\0');
  for (;;) {
    base::Result<size_t> n = server.Read(life, buffer);
    if (n && *n == 0) return true;
    if (!n || base::SendAll(browser, std::string_view(buffer.data(), *n)) != 0) return false;
  }
}

}  // namespace

base::Result<base::Fd> ListenLoopback() {
  base::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.IsOpen()) return base::Fail(base::SystemError("listen on 127.0.0.1:0", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd.Get(), SOMAXCONN) != 0) {
    return base::Fail(base::SystemError("listen on 127.0.0.1:0", errno));
  }
  return fd;
}

bool Answers(const std::shared_ptr<Connection>& connection, std::chrono::milliseconds limit, bool* replied) {
  if (replied != nullptr) *replied = false;
  auto* keep_aliver = dynamic_cast<KeepAliver*>(connection.get());
  if (keep_aliver == nullptr) {
    if (replied != nullptr) *replied = true;
    return true;
  }
  // Room for the one result, so that the task never waits for a reader that
  // gave up.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Error> result;
    bool replied = false;
  };
  auto slot = std::make_shared<Slot>();
  const bool ask_reply = replied != nullptr;
  base::Result<std::thread> task = base::StartThread([connection, keep_aliver, slot, ask_reply] {
    bool got_reply = false;
    base::Error err = keep_aliver->KeepAlive(ask_reply ? &got_reply : nullptr);
    std::lock_guard lock(slot->mu);
    slot->result = std::move(err);
    slot->replied = got_reply;
    slot->cv.notify_all();
  });
  if (!task) return false;
  task->detach();
  std::unique_lock lock(slot->mu);
  slot->cv.wait_for(lock, limit, [&] { return slot->result.has_value(); });
  const bool answered = slot->result.has_value() && !*slot->result;
  if (replied != nullptr) *replied = answered && slot->replied;
  return answered;
}

SshTunnel::SshTunnel(base::Fd listener, std::unique_ptr<Connection> connection, TunnelOptions options)
    : listener_(std::move(listener)),
      options_(std::move(options)),
      life_(std::make_unique<base::ScopedContext>(base::WithCancel(base::Context::Background()))),
      connection_(std::move(connection)) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    std::array<char, INET_ADDRSTRLEN> host{};
    inet_ntop(AF_INET, &addr.sin_addr, host.data(), host.size());
    address_ = fmt::format("{}:{}", host.data(), ntohs(addr.sin_port));
  }
}

std::shared_ptr<SshTunnel> SshTunnel::New(base::Fd listener, std::unique_ptr<Connection> connection,
                                          TunnelOptions options) {
  return std::shared_ptr<SshTunnel>(new SshTunnel(std::move(listener), std::move(connection), std::move(options)));
}

SshTunnel::~SshTunnel() {
  // Only a tunnel never closed gets here with tasks, which the pool lets
  // go; the last of them may be the thread running this.
  if (connection_) (void)connection_->Close();
}

void SshTunnel::Serve() {
  std::shared_ptr<Connection> first;
  {
    std::lock_guard lock(mu_);
    first = connection_;
  }
  if (!StartTask([self = shared_from_this()] { self->ServeLoop(); })) {
    Close();
    return;
  }
  if (first) StartWatch(std::move(first));
}

bool SshTunnel::StartTask(std::function<void()> fn) { return !tasks_.Run(std::move(fn)); }

std::string SshTunnel::Address() const { return address_; }

std::shared_ptr<Connection> SshTunnel::Current() const {
  std::lock_guard lock(mu_);
  return connection_;
}

bool SshTunnel::Holds(const Connection* connection) const {
  std::lock_guard lock(mu_);
  return connection_ && connection_.get() == connection;
}

void SshTunnel::Drop(const Connection* connection) {
  std::lock_guard lock(mu_);
  if (!connection_ || connection_.get() != connection) return;
  (void)connection_->Close();
  connection_.reset();
  if (!failing_) {
    failing_ = true;
    options_.report("connection stopped answering");
  }
}

void SshTunnel::Close() {
  // First, without the lock: a reconnection in flight holds it, and ends on
  // this.
  life_->Cancel();
  std::unique_lock lock(mu_);
  closed_ = true;
  // A listener shut down refuses connections at once and wakes the accept.
  shutdown(listener_.Get(), SHUT_RDWR);
  if (connection_) {
    (void)connection_->Close();
    connection_.reset();
  }
  for (int browser : sockets_) Reset(browser);
  // A copy blocked sending to a browser that reads nothing wakes only when
  // the writing side ends; the end it queues then stays behind the unsent
  // bytes, and the reset overtakes it.
  if (!forgotten_.wait_for(lock, kCopiesEnd, [&] { return sockets_.empty(); })) {
    for (int browser : sockets_) shutdown(browser, SHUT_WR);
  }
  lock.unlock();
  tasks_.Join();
}

void SshTunnel::ServeLoop() {
  const base::Context& life = life_->ctx();
  // One line per run of failures.
  base::AcceptFailures failures;
  for (;;) {
    int fd = accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // Closing shuts the listener down, which ends the accept.
      if (life.Done()) return;
      const std::chrono::milliseconds pause = base::AcceptPause(err);
      if (pause == pause.zero()) continue;
      if (failures.Begins(std::chrono::steady_clock::now())) {
        options_.report(fmt::format("could not accept a browser connection ({}); trying again",
                                    std::strerror(err)));
      }
      // Only closing ends the task, so the address never goes dead.
      (void)life.SleepFor(pause);
      continue;
    }
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      close(fd);
      return;
    }
    sockets_.insert(fd);
    lock.unlock();
    if (!StartTask([self = shared_from_this(), fd] { self->Forward(fd); })) Forget(fd);
  }
}

void SshTunnel::Forget(int browser) {
  std::lock_guard lock(mu_);
  sockets_.erase(browser);
  // Under the lock, so that Close never ends the writing side of a number
  // that another connection took meanwhile.
  close(browser);
  forgotten_.notify_all();
}

void SshTunnel::Forward(int browser) {
  base::Result<std::unique_ptr<Stream>> opened = [&] {
    base::ScopedContext limit = base::WithTimeout(life_->ctx(), kForwardLimit);
    return Remote(limit.ctx());
  }();
  if (!opened) {
    Forget(browser);
    return;
  }
  std::shared_ptr<Stream> server(std::move(*opened));
  const base::Context& life = life_->ctx();
  // Browser to server. The browser's end of writing becomes the channel's
  // EOF, so that the answer still comes back; an error ends both ways.
  auto up_ended = std::make_shared<std::latch>(1);
  auto copy_up = [server, browser, &life] {
    // The connection's own: one kept by each pool thread would stay with
    // the thread, out of reach of the release of freed memory at a burst's
    // end.
    std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
    for (;;) {
      ssize_t n = recv(browser, buffer.get(), kCopyBuffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        (void)server->CloseWrite();
        return;
      }
      if (n < 0 || server->Write(life, std::string_view(buffer.get(), static_cast<size_t>(n)))) {
        (void)server->Close();
        Reset(browser);
        return;
      }
    }
  };
  bool up_started = StartTask([copy_up, up_ended] {
    copy_up();
    up_ended->count_down();
  });
  if (!up_started) {
    (void)server->Close();
    Forget(browser);
    return;
  }
  // Server to browser: the server's EOF ends the browser's reading side.
  if (CopyDown(*server, browser, life)) {
    shutdown(browser, SHUT_WR);
  } else {
    (void)server->Close();
    Reset(browser);
  }
  up_ended->wait();
  (void)server->Close();
  Forget(browser);
}

base::Result<std::unique_ptr<Stream>> SshTunnel::Remote(const base::Context& ctx) {
  std::shared_ptr<Connection> current;
  {
    std::lock_guard lock(mu_);
    // Closing ends the life before it sets closed_: a forward that got the
    // lock in between must not dial.
    if (closed_ || life_->ctx().Done()) return base::Fail(ClosedTunnel());
    if (!connection_) {
      if (last_failure_ && base::Clock::now() - *last_failure_ < options_.reconnect_pause) {
        return base::Fail(last_error_);
      }
      base::Result<std::unique_ptr<Connection>> dialed = options_.connect(ctx);
      if (!dialed || !*dialed) {
        base::Error err = dialed ? base::New("SSH dial gave no connection") : dialed.error();
        // A dial cut by the tunnel's closing is no failure to reach the server.
        if (life_->ctx().Done()) return base::Fail(ClosedTunnel());
        FailedLocked(err);
        return base::Fail(err);
      }
      if (dynamic_cast<ForwardingConnection*>(dialed->get()) == nullptr) {
        (void)(*dialed)->Close();
        base::Error err = base::New("SSH forwarding unavailable");
        FailedLocked(err);
        return base::Fail(err);
      }
      connection_ = std::move(*dialed);
      if (failing_) {
        failing_ = false;
        options_.report("reached the server again");
      }
      StartWatch(connection_);
    }
    current = connection_;
  }
  // The channel opens without the tunnel's lock: a browser opens many
  // connections at once, and each waits for the server's answer to its own
  // channel, not for a round trip per connection before it.
  auto* forwarding = dynamic_cast<ForwardingConnection*>(current.get());
  if (forwarding == nullptr) return base::Fail("SSH forwarding unavailable");
  base::Result<std::unique_ptr<Stream>> channel = forwarding->DialContext(ctx, "tcp", options_.target);
  // Nothing listening on the server's side leaves the connection as it is;
  // a connection already dropped or replaced meanwhile is not touched again.
  if (!channel && !IsChannelRefused(channel.error())) {
    std::lock_guard lock(mu_);
    if (connection_ == current) {
      (void)connection_->Close();
      connection_.reset();
      if (!life_->ctx().Done()) FailedLocked(channel.error());
    }
  }
  return channel;
}

void SshTunnel::FailedLocked(const base::Error& err) {
  last_failure_ = base::Clock::now();
  last_error_ = err;
  if (!failing_) {
    failing_ = true;
    options_.report(fmt::format("could not reach the server to open Wintrope: {}", err.Text()));
  }
}

void SshTunnel::StartWatch(std::shared_ptr<Connection> connection) {
  (void)StartTask([self = shared_from_this(), connection = std::move(connection)] { self->Watch(connection); });
}

void SshTunnel::Watch(std::shared_ptr<Connection> connection) {
  const base::Context& life = life_->ctx();
  for (int misses = 0; misses < kMisses;) {
    if (life.SleepFor(options_.keep_alive)) return;
    if (!Holds(connection.get())) return;
    misses = Answers(connection, options_.keep_alive) ? 0 : misses + 1;
  }
  Drop(connection.get());
}

}  // namespace wl::remotedeployment
