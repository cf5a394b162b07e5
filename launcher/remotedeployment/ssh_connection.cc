#include "launcher/remotedeployment/ssh_connection.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "base/encoding.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "base/thread.h"
#include "launcher/remotedeployment/key_openings.h"
#include "launcher/remotedeployment/ssh_keys.h"

namespace wl::remotedeployment {
namespace {

using base::Error;
using base::Fail;
using base::Result;

// How long a keep-alive that asks for the server's own answer waits for it
// once other data came first.
constexpr std::chrono::seconds kBusyReplyWait{1};

constexpr char kCiphers[] =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Key = std::unique_ptr<ssh_key_struct, KeyFree>;

// host:port for messages, the address in brackets when it has a colon.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  return Endpoint(Request{.address = std::string(host), .port = std::string(port)});
}

Result<PublicKey> KeyOf(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK) return Fail("ssh: the public key cannot be encoded");
  std::string text(b64);
  ssh_string_free_char(b64);
  const char* type = ssh_key_type_to_char(ssh_key_type(key));
  std::optional<std::string> blob = base::Base64Decode(text);
  if (type == nullptr || !blob) return Fail("ssh: the public key cannot be encoded");
  return PublicKey{type, std::move(*blob)};
}

// Wakes a poll: a counter that any thread adds to.
class WakeFd {
 public:
  WakeFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  bool ok() const { return fd_.IsOpen(); }
  int fd() const { return fd_.Get(); }
  void Wake() const {
    uint64_t one = 1;
    (void)!write(fd_.Get(), &one, sizeof one);
  }
  void Drain() const {
    uint64_t n;
    (void)!read(fd_.Get(), &n, sizeof n);
  }

 private:
  base::Fd fd_;
};

// A TCP connection to host:port, without keep-alive probes, that the
// context's end interrupts.
Result<base::Fd> DialTcp(const base::Context& ctx, const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return Fail(fmt::format("dial tcp {}: {}", JoinHostPort(host, port), gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  WakeFd wake;
  if (!wake.ok()) return Fail(base::SystemError("dial tcp: eventfd", errno));
  base::DoneRegistration on_done = ctx.OnDone([&wake] { wake.Wake(); });
  Error last = base::New(fmt::format("dial tcp {}: no address", JoinHostPort(host, port)));
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    base::Fd fd(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd.IsOpen()) {
      last = base::SystemError("dial tcp: socket", errno);
      continue;
    }
    int off = 0;
    setsockopt(fd.Get(), SOL_SOCKET, SO_KEEPALIVE, &off, sizeof off);
    int one = 1;
    setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int err = 0;
    if (connect(fd.Get(), a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        std::array<pollfd, 2> fds{{{fd.Get(), POLLOUT, 0}, {wake.fd(), POLLIN, 0}}};
        while (poll(fds.data(), fds.size(), -1) < 0 && errno == EINTR) {
        }
        if (ctx.Done()) return Fail(ctx.Err());
        socklen_t len = sizeof err;
        getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err == 0) {
      // libssh expects a blocking socket during the handshake.
      fcntl(fd.Get(), F_SETFL, fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    last = base::SystemError(fmt::format("dial tcp {}", JoinHostPort(host, port)), err);
  }
  return Fail(last);
}

// libssh's error text of the session as it stands, "" for none.
std::string RawSessionError(ssh_session session) {
  const char* e = ssh_get_error(session);
  return e != nullptr ? std::string(e) : std::string();
}

std::string SessionError(ssh_session session) {
  const char* e = ssh_get_error(session);
  return e != nullptr && *e != '\0' ? std::string(e) : std::string("unknown error");
}

// Closes libssh's duplicate of own once libssh let go of the session. libssh
// closes that descriptor itself on some paths (a failed write) and not on
// others (a disconnect): it is closed here only while its number still
// names the same socket, so that a number reused meanwhile stays untouched.
void CloseDuplicate(int duplicate, int own) {
  struct stat a, b;
  if (fstat(duplicate, &a) != 0 || fstat(own, &b) != 0) return;
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) ::close(duplicate);
}

int SignalNumber(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kSignals[] = {
      {"HUP", 1}, {"INT", 2},   {"QUIT", 3},  {"ILL", 4},   {"ABRT", 6},  {"FPE", 8},
      {"KILL", 9}, {"USR1", 10}, {"SEGV", 11}, {"USR2", 12}, {"PIPE", 13}, {"ALRM", 14},
      {"TERM", 15}};
  for (const auto& [n, v] : kSignals) {
    if (n == name) return v;
  }
  return 0;
}

}  // namespace

std::string CommandExit::Text() const { return fmt::format("remote command exited with status {}", status_); }

const Error& ChannelRefused() {
  static const Error kRefused = base::New("ssh: the server refused the channel");
  return kRefused;
}

bool IsChannelRefused(const Error& err) { return base::Is(err, ChannelRefused()); }

size_t BoundedOutput::Write(std::string_view bytes) {
  size_t room = kOutputLimit - buffer_.size();
  if (bytes.size() > room) {
    exceeded_ = true;
    buffer_.append(bytes.substr(0, room));
  } else {
    buffer_.append(bytes);
  }
  return bytes.size();
}

std::string PublicKey::KeyLine() const { return type + " " + base::Base64Encode(blob) + "\n"; }

std::string PublicKey::Fingerprint() const {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), digest);
  std::string b64 = base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

Result<PublicKey> ParseKeyLine(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos || blank == 0) return Fail("ssh: not a public key line");
  std::string type(line.substr(0, blank));
  std::string_view rest = line.substr(blank + 1);
  std::string b64(rest.substr(0, rest.find(' ')));
  if (b64.empty() || line.find_first_of("\r\n\t") != std::string_view::npos) {
    return Fail("ssh: not a public key line");
  }
  enum ssh_keytypes_e kind = ssh_key_type_from_name(type.c_str());
  ssh_key key = nullptr;
  if (kind == SSH_KEYTYPE_UNKNOWN || ssh_pki_import_pubkey_base64(b64.c_str(), kind, &key) != SSH_OK) {
    return Fail("ssh: not a public key line");
  }
  Key owned(key);
  Result<PublicKey> parsed = KeyOf(key);
  if (!parsed) return parsed;
  // The type named in the line must be the one encoded in the key.
  if (parsed->type != type || base::Base64Encode(parsed->blob) != b64) return Fail("ssh: not a public key line");
  return parsed;
}

std::vector<std::string> HostKeyAlgorithms(const std::optional<PublicKey>& expected) {
  if (!expected) return {};
  static const std::vector<std::string> kSupported = {
      "rsa-sha2-256-cert-v01@openssh.com",
      "rsa-sha2-512-cert-v01@openssh.com",
      "ecdsa-sha2-nistp256-cert-v01@openssh.com",
      "ecdsa-sha2-nistp384-cert-v01@openssh.com",
      "ecdsa-sha2-nistp521-cert-v01@openssh.com",
      "ssh-ed25519-cert-v01@openssh.com",
      "rsa-sha2-256",
      "rsa-sha2-512",
      "ecdsa-sha2-nistp256",
      "ecdsa-sha2-nistp384",
      "ecdsa-sha2-nistp521",
      "ssh-ed25519",
  };
  std::vector<std::string> list;
  if (expected->type == "ssh-rsa") {
    list = {"rsa-sha2-256", "rsa-sha2-512", "ssh-rsa"};
  } else {
    list = {expected->type};
  }
  for (const std::string& name : kSupported) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
  }
  return list;
}

namespace internal {

// What one kind of wait sleeps on: its condition and a count of the events
// that may end it. Guarded by the core's lock.
struct Waiter {
  std::condition_variable cv;
  uint64_t events = 0;
  // A channel whose writer waits for the server's window: libssh reports no
  // window adjust, so every input looks at its size.
  ssh_channel window = nullptr;
};

// A channel whose writer queued bytes for the I/O thread to hand to libssh,
// so that writers neither encrypt nor send under the connection's lock.
class Sender {
 public:
  struct Sent {
    size_t bytes = 0;   // handed to libssh
    bool more = false;  // bytes stay queued
  };
  // Under the core's lock, on the I/O thread: gives libssh up to most of
  // the queued bytes, as far as the window and the socket take them.
  virtual Sent SendLocked(size_t most) = 0;
  bool queued = false;  // guarded by the core's lock: listed in the core

 protected:
  ~Sender() = default;
};

// The session and what guards it. Shared by the connection and the streams
// and shells opened on it, which may outlive it (they then fail).
class Core {
 public:
  static constexpr int kReadsPerWake = 16;
  // A queued sender's turn: at least one packet of the largest size servers
  // take, and a share of what one round hands to libssh, so that a lone
  // upload still goes in large writes.
  static constexpr size_t kTurnBytes = 32 * 1024;
  static constexpr size_t kRoundBytes = 256 * 1024;

  enum class Step { kDone, kAgain };

  Core(ssh_session session, base::Fd own, int libssh_fd, std::string endpoint)
      : session_(session), own_(std::move(own)), libssh_fd_(libssh_fd), endpoint_(std::move(endpoint)) {
    ssh_set_counters(session_, &socket_, &received_);
  }
  ~Core() { (void)Close(); }

  Error Start() {
    if (!wake_.ok()) return base::SystemError("ssh: eventfd", errno);
    ssh_set_blocking(session_, 0);
    event_ = ssh_event_new();
    if (event_ == nullptr || ssh_event_add_session(event_, session_) != SSH_OK) return base::New("ssh: event loop");
    Result<std::thread> t = base::StartThread([this] { Pump(); });
    if (!t) return t.error();
    pump_ = std::move(*t);
    return {};
  }

  // Cuts the connection for all its users: their calls fail at once. Needs
  // no lock: it acts on the launcher's own descriptor, which stays open
  // until the Core is gone.
  void Cut() const { ::shutdown(own_.Get(), SHUT_RDWR); }

  Error Close() {
    {
      std::lock_guard lock(mu_);
      if (closing_) return {};
      closing_ = true;
    }
    stopping_ = true;
    wake_.Wake();
    if (pump_.joinable()) pump_.join();
    std::lock_guard lock(mu_);
    if (session_ != nullptr) {
      ssh_disconnect(session_);
      if (event_ != nullptr) {
        ssh_event_remove_session(event_, session_);
        ssh_event_free(event_);
        event_ = nullptr;
      }
      ssh_free(session_);
      session_ = nullptr;
      CloseDuplicate(libssh_fd_, own_.Get());
    }
    // Streams and shells may keep the Core, and with it our descriptor, for
    // a while yet: the server must see the connection end now.
    Cut();
    NotifyEveryoneLocked();
    return {};
  }

  // Runs step under the lock until it says kDone, waiting between tries,
  // without the lock, until an event of waiter came (by default: any input).
  // Ends with the context's error, or a transport error once the connection
  // is gone; step's own errors it returns through *failure.
  template <class F>
  Error Drive(const base::Context& ctx, F&& step, Waiter* waiter = nullptr) {
    Waiter& w = waiter != nullptr ? *waiter : general_;
    std::unique_lock lock(mu_);
    for (;;) {
      if (session_ == nullptr || closing_) return base::New("ssh: the connection is closed");
      uint64_t seen = w.events;
      uint64_t before = received_.in_bytes;
      Step s = step();
      AfterCall(before);
      if (s == Step::kDone) return {};
      if (dead_) return base::New(DescribeLocked(dead_text_, true));
      ctx.Wait(lock, w.cv, [&] { return w.events != seen || dead_ || closing_; });
      if (ctx.Done()) return ctx.Err();
    }
  }

  // Wakes the waits that any input may end (opening channels, requests,
  // commands); a channel's reads and writes wait for their own channel's
  // events (WakeLocked), so that input for one channel wakes no other.
  void NotifyLocked() {
    WakeLocked(general_);
    // The input may have opened a queued sender's window, and whoever read
    // it took it off the socket that the I/O thread polls.
    if (!senders_.empty()) wake_.Wake();
    for (Waiter* w : channel_waiters_) {
      if (w->window != nullptr && ssh_channel_window_size(w->window) > 0) {
        w->window = nullptr;
        WakeLocked(*w);
      }
    }
  }
  static void WakeLocked(Waiter& w) {
    ++w.events;
    w.cv.notify_all();
  }
  // A channel's waiter, woken with all others when the connection ends.
  void AddWaiterLocked(Waiter* w) { channel_waiters_.push_back(w); }
  void RemoveWaiterLocked(Waiter* w) { std::erase(channel_waiters_, w); }
  // Lists a sender that queued bytes; the I/O thread wakes only for the
  // first of them, and takes all the listed ones in one turn.
  void QueueLocked(Sender* s) {
    if (s->queued) return;
    s->queued = true;
    senders_.push_back(s);
    wake_.Wake();
  }
  void UnqueueLocked(Sender* s) {
    if (!s->queued) return;
    s->queued = false;
    std::erase(senders_, s);
  }

  // A failed call's error, in words: libssh says "Socket error: Success"
  // once the socket is gone. Under the lock.
  std::string ErrorLocked() const { return DescribeLocked(RawErrorLocked(), false); }
  // A channel the server refused: libssh sets its reason on the session, and
  // a keep-alive's reply that the same libssh call handled can overwrite it
  // before anyone reads it. The refusal is then still told as one.
  std::string OpenFailedLocked() const {
    std::string text = RawErrorLocked();
    if (session_ != nullptr && ssh_is_connected(session_) != 0 &&
        (text == "unknown error" || text.starts_with("Global request "))) {
      return "Channel opening failure: the server refused the channel";
    }
    return DescribeLocked(text, false);
  }
  // The same for a connection found gone.
  std::string LostLocked() const { return DescribeLocked(RawErrorLocked(), true); }
  // Why the end of a command's context cut the connection, for the errors
  // of its other users; the first reason stays.
  void NoteCut(std::string reason) {
    std::lock_guard lock(mu_);
    if (cut_reason_.empty()) cut_reason_ = std::move(reason);
  }
  // After the keep-alive's calls under the lock, with the session's error
  // text before them: a global request's denial (only the keep-alive makes
  // global requests), or the text cleared, is theirs.
  void KeptAliveLocked(const std::string& before) {
    const std::string after = RawSessionError(session_);
    if (after == before || !(after.empty() || after.starts_with("Global request "))) return;
    if (!keep_alive_left_ || before != *keep_alive_left_) keep_alive_hid_ = before;
    keep_alive_left_ = after;
  }

  // Whether libssh holds bytes that the socket has not taken: whether the
  // socket is full. Not its poll flags, which ask for a poll for writing
  // after every write and so would call it full whenever anything was sent.
  bool UnsentLocked() const { return (ssh_get_status(session_) & SSH_WRITE_PENDING) != 0; }
  ssh_session session() const { return session_; }
  // The packets of channel data that came so far: unlike the server's
  // answers to requests, none is left over from an earlier request.
  uint64_t DataPacketsLocked() const { return data_packets_; }
  void NoteDataPacketLocked() { ++data_packets_; }
  std::mutex& mu() { return mu_; }
  bool alive_locked() const { return session_ != nullptr && !closing_; }
  // The transport failed (the session may not be closed yet).
  bool DeadLocked() const { return dead_; }

 private:
  // After a libssh call under the lock: input it read may be for another
  // waiter, and output it queued waits for the I/O thread.
  void AfterCall(uint64_t received_before) {
    if (received_.in_bytes != received_before) NotifyLocked();
    CheckAlive();
    if (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) wake_.Wake();
  }

  // libssh's text, but the one the keep-alive's collector overwrote when
  // the text is still that collector's denial: no such request went out,
  // and the call that failed meanwhile keeps its own reason.
  std::string RawErrorLocked() const {
    if (session_ == nullptr) return "the connection is closed";
    std::string text = RawSessionError(session_);
    if (keep_alive_left_ && text == *keep_alive_left_) text = keep_alive_hid_;
    return text.empty() ? "unknown error" : text;
  }
  std::string DescribeLocked(const std::string& text, bool lost) const {
    constexpr std::string_view kSocket = "Socket error: ";
    if (!text.starts_with(kSocket)) return lost ? "ssh: connection lost: " + text : text;
    std::string closed = fmt::format("{}the connection to {} was closed", lost ? "ssh: " : "", endpoint_);
    if (!cut_reason_.empty()) return closed + ": " + cut_reason_;
    const std::string_view why = std::string_view(text).substr(kSocket.size());
    return why == "Success" || why == "disconnected" ? closed : fmt::format("{} ({})", closed, why);
  }

  void CheckAlive() {
    if (dead_) return;
    if (ssh_is_connected(session_) == 0 || (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
      dead_ = true;
      dead_text_ = RawErrorLocked();
      NotifyEveryoneLocked();
    }
  }

  void NotifyEveryoneLocked() {
    WakeLocked(general_);
    for (Waiter* w : channel_waiters_) WakeLocked(*w);
  }

  void Pump() {
    for (;;) {
      short events = POLLIN;
      int timeout = -1;
      {
        std::lock_guard lock(mu_);
        if (dead_ || stopping_) return;
        // libssh's own flags: it asks for a poll for writing after every
        // write, and only such a poll lets it write again.
        if (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) {
          events |= POLLOUT;
        } else if (senders_wait_for_socket_ && !senders_.empty()) {
          // Another caller's libssh call sent what filled the socket: the
          // senders it held back go on now, not at the next input.
          timeout = 0;
        }
      }
      std::array<pollfd, 2> fds{{{own_.Get(), events, 0}, {wake_.fd(), POLLIN, 0}}};
      if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) wake_.Drain();
      if (stopping_) return;
      std::lock_guard lock(mu_);
      if (fds[0].revents != 0) {
        // libssh reads at most 4 KiB per call: take what the socket holds,
        // up to a bound that lets the callers waiting for the lock have
        // their turn, before waking anybody.
        for (int i = 0; i < kReadsPerWake; ++i) {
          uint64_t before = socket_.in_bytes;
          ssh_event_dopoll(event_, 0);
          if (socket_.in_bytes == before || session_ == nullptr) break;
        }
        NotifyLocked();
        CheckAlive();
        // A socket that hung up stays readable: never poll it again.
        if (!dead_ && (fds[0].revents & (POLLHUP | POLLERR)) != 0) {
          dead_ = true;
          dead_text_ = RawErrorLocked();
          NotifyEveryoneLocked();
        }
      }
      SendQueuedLocked();
    }
  }

  // Hands the queued bytes to libssh, while the socket takes what libssh
  // sends: bytes left in libssh's buffer would only grow it. The senders
  // take turns, a packet at least each: one that always has more (an
  // upload) must not hold back the first bytes of another (the request a
  // page waits for), and those that a full socket stopped go first next
  // time.
  void SendQueuedLocked() {
    if (senders_.empty() || dead_ || session_ == nullptr) return;
    uint64_t before = received_.in_bytes;
    senders_wait_for_socket_ = false;
    bool moved = true;
    while (moved && !senders_.empty()) {
      moved = false;
      std::vector<Sender*> turn;
      turn.swap(senders_);
      const size_t most = std::max(kTurnBytes, kRoundBytes / turn.size());
      size_t served = 0;
      for (; served < turn.size() && !UnsentLocked(); ++served) {
        Sender::Sent sent = turn[served]->SendLocked(most);
        moved = moved || sent.bytes > 0;
        turn[served]->queued = sent.more;
      }
      senders_.assign(turn.begin() + static_cast<std::ptrdiff_t>(served), turn.end());
      for (size_t i = 0; i < served; ++i) {
        if (turn[i]->queued) senders_.push_back(turn[i]);
      }
      if (served < turn.size()) {
        senders_wait_for_socket_ = true;
        break;
      }
    }
    // Writing flushes, and a flush reads what came meanwhile.
    if (received_.in_bytes != before) NotifyLocked();
    CheckAlive();
  }

  mutable std::mutex mu_;
  Waiter general_;                       // guarded by mu_
  std::vector<Waiter*> channel_waiters_;  // guarded by mu_
  std::vector<Sender*> senders_;         // guarded by mu_: those with bytes queued
  bool senders_wait_for_socket_ = false;  // guarded by mu_: the last turn ended on a full socket
  ssh_session session_;  // guarded by mu_; null once closed
  ssh_event event_ = nullptr;
  ssh_counter_struct received_{};  // payload, counted as libssh decrypts it
  ssh_counter_struct socket_{};    // bytes off the socket
  uint64_t data_packets_ = 0;      // guarded by mu_
  base::Fd own_;
  int libssh_fd_;
  WakeFd wake_;
  std::thread pump_;
  std::atomic<bool> stopping_ = false;
  bool closing_ = false;       // guarded by mu_
  bool dead_ = false;          // guarded by mu_
  std::string dead_text_;      // guarded by mu_: the session's error when it died
  const std::string endpoint_;
  std::string cut_reason_;     // guarded by mu_: why a command's end cut the connection
  // guarded by mu_: the denial the keep-alive's collector leaves as the
  // session's error, and the error it overwrote.
  std::optional<std::string> keep_alive_left_;
  std::string keep_alive_hid_;
};

}  // namespace internal

namespace {

using internal::Core;
using Step = Core::Step;

// One channel on the session. Its members other than core_ are guarded by the
// core's lock; the channel itself is freed by the session when the
// connection closes first.
class SessionChannel final : public internal::Sender {
 public:
  explicit SessionChannel(std::shared_ptr<Core> core) : core_(std::move(core)) {
    wake_.userdata = this;
    wake_.channel_data_function = OnData;
    wake_.channel_eof_function = OnEof;
    wake_.channel_close_function = OnEnd;
    ssh_callbacks_init(&wake_);
    std::lock_guard lock(core_->mu());
    core_->AddWaiterLocked(&waiter_);
  }
  ~SessionChannel() {
    Free();
    std::lock_guard lock(core_->mu());
    core_->RemoveWaiterLocked(&waiter_);
  }
  SessionChannel(const SessionChannel&) = delete;
  SessionChannel& operator=(const SessionChannel&) = delete;

  // Opens the channel with open (a libssh call returning SSH_OK, SSH_AGAIN
  // or SSH_ERROR).
  template <class F>
  Error Open(const base::Context& ctx, F&& open) {
    Error failure;
    Error err = core_->Drive(ctx, [&] {
      if (channel_ == nullptr) {
        channel_ = ssh_channel_new(core_->session());
        if (channel_ == nullptr) {
          failure = base::New(core_->ErrorLocked());
          return Step::kDone;
        }
        ssh_add_channel_callbacks(channel_, &wake_);
      }
      int rc = open(channel_);
      if (rc == SSH_AGAIN) return Step::kAgain;
      if (rc != SSH_OK) failure = base::New(core_->OpenFailedLocked());
      return Step::kDone;
    });
    return err ? err : failure;
  }

  // A request on the open channel (exec, pty): the same shape.
  template <class F>
  Error Request(const base::Context& ctx, F&& request) {
    Error failure;
    Error err = core_->Drive(ctx, [&] {
      if (!Usable()) {
        failure = base::New("ssh: the channel is closed");
        return Step::kDone;
      }
      int rc = request(channel_);
      if (rc == SSH_AGAIN) return Step::kAgain;
      if (rc != SSH_OK) failure = base::New(core_->ErrorLocked());
      return Step::kDone;
    });
    return err ? err : failure;
  }

  // Reads what is there of one stream: bytes, 0 for nothing yet, -1 at its
  // end, which is either the server's end of the stream or the loss of the
  // channel (EndedLocked tells them apart). Under the core's lock.
  int ReadLocked(std::span<char> buffer, bool is_stderr) {
    int n = ssh_channel_poll(channel_, is_stderr ? 1 : 0);
    if (n == SSH_EOF) return -1;
    if (n == SSH_ERROR) return ssh_channel_is_closed(channel_) ? -1 : 0;
    if (n == 0) return 0;
    n = ssh_channel_read_nonblocking(channel_, buffer.data(), static_cast<uint32_t>(buffer.size()), is_stderr ? 1 : 0);
    return n == SSH_EOF ? -1 : std::max(n, 0);
  }

  // Why the stream read -1: nothing when the server ended it (its EOF
  // came), else the loss of the channel or of the whole connection, which
  // must not pass for a whole answer. Under the core's lock.
  Error EndedLocked() const {
    if (remote_eof_) return {};
    if (!core_->alive_locked() || core_->DeadLocked() || ssh_is_connected(core_->session()) == 0) {
      return base::New(core_->LostLocked());
    }
    return base::New("ssh: the server closed the channel before the end of its data");
  }

  // Sends the channel's output to socket until its end: the I/O thread sends
  // each packet's bytes as libssh decrypts them, while the socket takes them
  // at once; what it does not take stays in the channel (its window then
  // holds the server back) and is sent from here, blocking.
  Error CopyTo(const base::Context& ctx, int socket) {
    // Made on the first byte that the I/O thread could not send: most
    // copies never need it.
    std::vector<char> buffer;
    for (;;) {
      int got = 0;
      Error failure;
      Error err = Drive(ctx, [&] {
        sink_direct_ = false;
        if (sink_errno_ != 0) {
          failure = base::SystemError("send", sink_errno_);
          return Step::kDone;
        }
        if (!Usable()) {
          failure = base::New("ssh: the channel is closed");
          return Step::kDone;
        }
        sink_ = socket;
        if (buffer.empty()) {
          if (ssh_channel_poll(channel_, 0) == 0) {
            sink_direct_ = true;
            return Step::kAgain;
          }
          buffer.resize(kCopyBuffer);
        }
        got = ReadLocked(buffer, false);
        if (got < 0) failure = EndedLocked();
        if (got != 0) return Step::kDone;
        sink_direct_ = true;
        return Step::kAgain;
      });
      if (err || failure || got < 0) {
        std::lock_guard lock(core_->mu());
        sink_ = -1;
        sink_direct_ = false;
        if (err) return err;
        return failure;
      }
      if (int e = base::SendAll(socket, std::string_view(buffer.data(), static_cast<size_t>(got)))) {
        std::lock_guard lock(core_->mu());
        sink_ = -1;
        return base::SystemError("send", e);
      }
    }
  }

  // Runs step like Core::Drive, woken by this channel's own events only.
  template <class F>
  Error Drive(const base::Context& ctx, F&& step) {
    return core_->Drive(ctx, std::forward<F>(step), &waiter_);
  }

  // Writes bytes, waiting for the window when it is full.
  Error WriteAll(const base::Context& ctx, std::string_view bytes) {
    Error failure;
    Error err = Drive(ctx, [&] {
      if (!Usable()) {
        failure = base::New("ssh: the channel is closed");
        return Step::kDone;
      }
      while (!bytes.empty()) {
        int n = ssh_channel_write(channel_, bytes.data(), static_cast<uint32_t>(bytes.size()));
        if (n == SSH_ERROR) {
          failure = base::New(core_->ErrorLocked());
          return Step::kDone;
        }
        if (n <= 0) {
          waiter_.window = channel_;
          return Step::kAgain;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
      }
      return Step::kDone;
    });
    return err ? err : failure;
  }

  // Why nothing more can be sent on the channel, or nothing. Under the
  // core's lock.
  Error UnsendableLocked() const {
    if (!Usable()) return base::New("ssh: the channel is closed");
    return send_failure_;
  }

  // Queues bytes for the I/O thread, waiting while the queue is full; a
  // failure of bytes queued before fails this call or the next.
  Error QueueAll(const base::Context& ctx, std::string_view bytes) {
    Error failure;
    Error err = Drive(ctx, [&] {
      failure = UnsendableLocked();
      if (failure) return Step::kDone;
      size_t queued = outbox_.size() - outbox_head_;
      if (queued >= kOutboxLimit) return Step::kAgain;
      // Moved down only once at least as much went out as is left: the I/O
      // thread takes the bytes a packet at a time.
      if (outbox_head_ > 0 && outbox_head_ >= queued) {
        outbox_.erase(0, outbox_head_);
        outbox_head_ = 0;
      }
      size_t take = std::min(kOutboxLimit - queued, bytes.size());
      outbox_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      core_->QueueLocked(this);
      return bytes.empty() ? Step::kDone : Step::kAgain;
    });
    return err ? err : failure;
  }

  // Sends EOF once the queued bytes went to libssh.
  Error SendEof() {
    Error failure;
    Error err = Drive(base::Context::Background(), [&] {
      failure = UnsendableLocked();
      if (failure) return Step::kDone;
      if (outbox_head_ < outbox_.size()) return Step::kAgain;
      if (ssh_channel_send_eof(channel_) == SSH_ERROR) failure = base::New(core_->ErrorLocked());
      return Step::kDone;
    });
    return err ? err : failure;
  }

  Sent SendLocked(size_t most) override {
    size_t handed = 0;
    while (Usable() && outbox_head_ < outbox_.size() && handed < most) {
      size_t left = std::min(outbox_.size() - outbox_head_, most - handed);
      int n = ssh_channel_write(channel_, outbox_.data() + outbox_head_, static_cast<uint32_t>(left));
      if (n == SSH_ERROR) {
        send_failure_ = base::New(core_->ErrorLocked());
        DropOutboxLocked();
        break;
      }
      if (n <= 0) break;  // the window is full
      outbox_head_ += static_cast<size_t>(n);
      handed += static_cast<size_t>(n);
      if (core_->UnsentLocked()) break;
    }
    if (!Usable() || outbox_head_ == outbox_.size()) DropOutboxLocked();
    // The writer waiting for room wakes once half the queue has gone, not at
    // every packet, so that it queues its bytes in large pieces.
    if ((handed > 0 && outbox_.size() - outbox_head_ <= kOutboxLimit / 2) || outbox_.empty()) {
      Core::WakeLocked(waiter_);
    }
    return {handed, !outbox_.empty()};
  }

  // Under the core's lock.
  bool Usable() const { return channel_ != nullptr && !closed_ && core_->alive_locked(); }
  ssh_channel get() const { return channel_; }
  Core& core() const { return *core_; }

  // Ends the channel; a read or write waiting on it wakes and fails.
  void Free() {
    std::lock_guard lock(core_->mu());
    // Bytes a write already took go out before the close, as far as the
    // window lets them.
    if (outbox_head_ < outbox_.size() && Usable()) (void)SendLocked(outbox_.size());
    core_->UnqueueLocked(this);
    DropOutboxLocked();
    // libssh keeps a freed channel until the server's close comes, and the
    // session frees the channels as it closes: no event may reach this
    // object after it is gone.
    if (channel_ != nullptr && core_->session() != nullptr) ssh_remove_channel_callbacks(channel_, &wake_);
    if (channel_ != nullptr && core_->alive_locked()) {
      // A channel the server never opened has nothing to close: an EOF for it
      // would make the server drop the connection.
      if (ssh_channel_is_open(channel_) != 0) ssh_channel_close(channel_);
      ssh_channel_free(channel_);
    }
    channel_ = nullptr;
    closed_ = true;
    waiter_.window = nullptr;
    Core::WakeLocked(waiter_);
    core_->NotifyLocked();
  }

 private:
  static constexpr size_t kCopyBuffer = 64 * 1024;
  // What a writer may queue before it waits for the I/O thread: a few of
  // the server's packets, so that one turn of that thread sends them all.
  static constexpr size_t kOutboxLimit = 256 * 1024;

  void DropOutboxLocked() {
    outbox_.clear();
    outbox_head_ = 0;
  }

  // libssh calls these under the core's lock, while it reads input; data is
  // all the channel holds of that stream, oldest first.
  static int OnData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* self) {
    auto* c = static_cast<SessionChannel*>(self);
    c->core_->NoteDataPacketLocked();
    if (is_stderr == 0 && c->sink_direct_) {
      ssize_t n = ::send(c->sink_, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(len)) return static_cast<int>(n);
      // The socket is full (or failed): the rest waits for CopyTo.
      c->sink_direct_ = false;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c->sink_errno_ = errno;
      Core::WakeLocked(c->waiter_);
      return n > 0 ? static_cast<int>(n) : 0;
    }
    Core::WakeLocked(c->waiter_);
    return 0;  // the bytes stay for ReadLocked
  }
  static void OnEnd(ssh_session, ssh_channel, void* self) {
    Core::WakeLocked(static_cast<SessionChannel*>(self)->waiter_);
  }
  static void OnEof(ssh_session, ssh_channel, void* self) {
    auto* c = static_cast<SessionChannel*>(self);
    c->remote_eof_ = true;
    Core::WakeLocked(c->waiter_);
  }

  std::shared_ptr<Core> core_;
  ssh_channel channel_ = nullptr;
  bool closed_ = false;
  bool remote_eof_ = false;  // guarded by the core's lock: the server's EOF came
  internal::Waiter waiter_;                 // guarded by the core's lock
  ssh_channel_callbacks_struct wake_{};     // wakes waiter_ on the channel's events
  // CopyTo's socket, and whether the I/O thread may send to it: only while
  // CopyTo holds no bytes unsent, so that the order stays. Guarded by the
  // core's lock.
  int sink_ = -1;
  bool sink_direct_ = false;
  int sink_errno_ = 0;
  // Bytes queued for the I/O thread, from outbox_head_ on, and the failure
  // that ended sending them. Guarded by the core's lock.
  std::string outbox_;
  size_t outbox_head_ = 0;
  Error send_failure_;
};

// How a command ended, as the server reported it.
struct CommandEnd {
  BoundedOutput out;
  BoundedOutput err;
  std::optional<int> status;
  bool signal_unknown = false;
  ssh_channel_callbacks_struct callbacks{};
};

void OnExitStatus(ssh_session, ssh_channel, int status, void* userdata) {
  static_cast<CommandEnd*>(userdata)->status = status;
}

void OnExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*, void* userdata) {
  auto* end = static_cast<CommandEnd*>(userdata);
  int n = SignalNumber(signal != nullptr ? signal : "");
  if (n == 0) {
    end->signal_unknown = true;
  } else {
    end->status = 128 + n;
  }
}

// Parses "host:port" ("[v6]:port" too).
bool SplitHostPort(std::string_view address, std::string* host, int* port) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = address.substr(0, colon);
  std::string_view p = address.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty() || p.empty() || p.size() > 5) return false;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return false;
  *host = std::string(h);
  *port = v;
  return true;
}

// Why a command's context cut its connection, once it has ended.
std::string CutReason(const base::Context& ctx) {
  return base::Is(ctx.Err(), base::Canceled()) ? "a command was cancelled" : "a command ran past its time limit";
}

class SshStream final : public Stream, public SocketCopier {
 public:
  explicit SshStream(std::unique_ptr<SessionChannel> channel) : channel_(std::move(channel)) {}

  Result<size_t> Read(const base::Context& ctx, std::span<char> buffer) override {
    int got = 0;
    Error failure;
    Error err = channel_->Drive(ctx, [&] {
      if (!channel_->Usable()) {
        failure = base::New("ssh: the channel is closed");
        return Step::kDone;
      }
      got = channel_->ReadLocked(buffer, false);
      if (got < 0) failure = channel_->EndedLocked();
      return got == 0 ? Step::kAgain : Step::kDone;
    });
    if (err) return Fail(err);
    if (failure) return Fail(failure);
    return got < 0 ? 0 : static_cast<size_t>(got);
  }

  Error Write(const base::Context& ctx, std::string_view bytes) override { return channel_->QueueAll(ctx, bytes); }

  Error CopyTo(const base::Context& ctx, int socket) override { return channel_->CopyTo(ctx, socket); }

  Error CloseWrite() override { return channel_->SendEof(); }

  Error Close() override {
    channel_->Free();
    return {};
  }

 private:
  std::unique_ptr<SessionChannel> channel_;
};

class SshShell final : public terminalsession::Process {
 public:
  explicit SshShell(std::unique_ptr<SessionChannel> channel) : channel_(std::move(channel)) {}
  ~SshShell() override { (void)Close(); }

  Error Close() override {
    channel_->Free();
    return {};
  }

  terminalsession::IoResult Read(std::span<char> buffer) override {
    int got = 0;
    Error failure;
    Error err = channel_->Drive(base::Context::Background(), [&] {
      if (!channel_->Usable()) {
        failure = terminalsession::EndOfFile();
        return Step::kDone;
      }
      // A terminal has one stream: the server sends it all as output.
      got = channel_->ReadLocked(buffer, false);
      return got == 0 ? Step::kAgain : Step::kDone;
    });
    if (err || failure) return {0, terminalsession::EndOfFile()};
    if (got < 0) return {0, terminalsession::EndOfFile()};
    return {static_cast<size_t>(got), {}};
  }

  Error Resize(int columns, int rows) override {
    std::lock_guard lock(channel_->core().mu());
    if (!channel_->Usable()) return base::New("ssh: the channel is closed");
    if (ssh_channel_change_pty_size(channel_->get(), columns, rows) == SSH_ERROR) {
      return base::New(channel_->core().ErrorLocked());
    }
    return {};
  }

  terminalsession::IoResult Write(std::string_view bytes) override {
    Error err = channel_->WriteAll(base::Context::Background(), bytes);
    if (err) return {0, err};
    return {bytes.size(), {}};
  }

 private:
  std::unique_ptr<SessionChannel> channel_;
};

}  // namespace

Result<std::unique_ptr<SshConnection>> DialSsh(const base::Context& ctx, const Request& request,
                                               const HostKeyCallback& host_key_callback,
                                               const std::optional<PublicKey>& expected_key,
                                               const DialOptions& options) {
  // libssh and the resolver take C strings: a control character (a NUL
  // above all) would send the dial somewhere other than the text names.
  for (std::string_view field : {std::string_view(request.address), std::string_view(request.port),
                                 std::string_view(request.user)}) {
    if (std::any_of(field.begin(), field.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
      return Fail("ssh: the address, port or user holds a control character");
    }
  }
  PrivateKey signer;
  if (request.method == kMethodKey) {
    Result<PrivateKey> key = options.keys ? options.keys->Open(ctx, request.private_key, request.passphrase)
                                          : Signer(request.private_key, request.passphrase);
    if (!key) return Fail(key.error());
    signer = std::move(*key);
  }
  base::ScopedContext dial = base::WithTimeout(ctx, options.handshake_limit);
  // Which end came first: the dial's own limit, or the caller's context.
  auto ended = [&]() -> Error {
    if (ctx.Done()) return ctx.Err();
    return base::New("SSH handshake: the server did not answer in time");
  };
  Result<base::Fd> tcp = DialTcp(dial.ctx(), request.address, request.port);
  if (!tcp) {
    if (dial.ctx().Done()) return Fail(ended());
    return Fail(base::Wrap(tcp.error(), "TCP connection"));
  }
  const std::string endpoint = Endpoint(request);
  int own = tcp->Get();
  base::DoneRegistration cut = dial.ctx().OnDone([own] { ::shutdown(own, SHUT_RDWR); });

  ssh_session s = ssh_new();
  if (s == nullptr) return Fail("SSH handshake: ssh: no session");
  int libssh_fd = fcntl(own, F_DUPFD_CLOEXEC, 0);
  if (libssh_fd < 0) {
    ssh_free(s);
    return Fail(base::Wrap(base::SystemError("dup", errno), "SSH handshake"));
  }
  int no = 0;
  // The user's SSH configuration and known hosts are never read: they could
  // change the user, the algorithms or add a proxy command.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_HOST, request.address.c_str());
  // After the host, which may carry a user of its own ("user@host").
  ssh_options_set(s, SSH_OPTIONS_USER, request.user.c_str());
  // Longer than the dial's own limit, which cuts the socket first.
  long timeout = static_cast<long>(std::chrono::ceil<std::chrono::seconds>(options.handshake_limit).count()) + 5;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  std::vector<std::string> algorithms = HostKeyAlgorithms(expected_key);
  if (!algorithms.empty()) {
    std::string joined;
    for (const std::string& a : algorithms) joined += (joined.empty() ? "" : ",") + a;
    ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, joined.c_str());
  }
  ssh_options_set(s, SSH_OPTIONS_FD, &libssh_fd);
  // AES-GCM first: with the processor's AES instructions it costs both ends
  // a fraction of ChaCha20-Poly1305 per byte, and the browser tunnel carries
  // whole pages; servers without it still get libssh's other ciphers.
  for (ssh_options_e direction : {SSH_OPTIONS_CIPHERS_C_S, SSH_OPTIONS_CIPHERS_S_C}) {
    ssh_options_set(s, direction, kCiphers);
  }

  auto fail = [&](Error cause) -> Result<std::unique_ptr<SshConnection>> {
    if (!cut.Stop()) cut.Reset();
    ssh_disconnect(s);
    ssh_free(s);
    CloseDuplicate(libssh_fd, own);
    if (dial.ctx().Done()) return Fail(ended());
    return Fail(base::Wrap(cause, "SSH handshake"));
  };

  if (ssh_connect(s) != SSH_OK) return fail(base::New(SessionError(s)));
  ssh_key presented = nullptr;
  if (ssh_get_server_publickey(s, &presented) != SSH_OK) return fail(base::New(SessionError(s)));
  Key presented_key(presented);
  Result<PublicKey> key = KeyOf(presented);
  if (!key) return fail(key.error());
  // The host key is judged before any credential is sent.
  if (Error refused = host_key_callback(endpoint, endpoint, *key)) return fail(refused);
  int rc = signer ? ssh_userauth_publickey(s, nullptr, signer.get())
                  : ssh_userauth_password(s, nullptr, request.password.c_str());
  if (rc != SSH_AUTH_SUCCESS) {
    return fail(base::New(fmt::format("ssh: unable to authenticate with the {}: {}", signer ? "key" : "password",
                                      SessionError(s))));
  }
  // The time limit must not have fired: its cut would have broken the socket.
  if (!cut.Stop()) return fail(base::New("cut"));
  auto core = std::make_shared<Core>(s, std::move(*tcp), libssh_fd, endpoint);
  if (Error err = core->Start()) return Fail(base::Wrap(err, "SSH handshake"));
  return std::make_unique<SshConnection>(std::move(core), options.probe_limit);
}

SshConnection::SshConnection(std::shared_ptr<internal::Core> core, std::chrono::milliseconds probe_limit)
    : core_(std::move(core)), probe_limit_(probe_limit) {}

SshConnection::~SshConnection() { (void)Close(); }

Error SshConnection::Close() { return core_->Close(); }

Result<std::string> SshConnection::Run(const base::Context& ctx, std::string_view command,
                                       std::string_view standard_input) {
  base::ScopedContext limited = base::WithTimeout(ctx, probe_limit_);
  bool cut = false;
  Result<std::string> out = RunWithin(limited.ctx(), command, standard_input, &cut);
  if (cut) {
    core_->NoteCut(ctx.Done() ? CutReason(ctx)
                              : fmt::format("a command ran past its {} limit", base::MillisecondsText(probe_limit_)));
  }
  return out;
}

Result<std::string> SshConnection::RunLasting(const base::Context& ctx, std::string_view command,
                                              std::string_view standard_input) {
  bool cut = false;
  Result<std::string> out = RunWithin(ctx, command, standard_input, &cut);
  if (cut) core_->NoteCut(CutReason(ctx));
  return out;
}

Result<std::string> SshConnection::RunWithin(const base::Context& ctx, std::string_view command,
                                             std::string_view standard_input, bool* cut_connection) {
  // A command that outlives its context takes the whole connection with it,
  // unless the browser tunnel uses that connection: then only the command's
  // channel ends (below), and the downloads under it go on.
  std::shared_ptr<Core> core = core_;
  const bool cuts = !shared_;
  base::DoneRegistration cut;
  if (cuts) cut = ctx.OnDone([core] { core->Cut(); });
  const std::string text = "LC_ALL=C PATH=/usr/sbin:/usr/bin:/sbin:/bin " + std::string(command);

  auto channel = std::make_unique<SessionChannel>(core_);
  if (Error err = channel->Open(ctx, [](ssh_channel c) { return ssh_channel_open_session(c); })) {
    *cut_connection = cuts && !cut.Stop();
    cut.Reset();
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(err);
  }
  CommandEnd end;
  end.callbacks.userdata = &end;
  end.callbacks.channel_exit_status_function = OnExitStatus;
  end.callbacks.channel_exit_signal_function = OnExitSignal;
  ssh_callbacks_init(&end.callbacks);
  {
    std::lock_guard lock(core_->mu());
    if (channel->Usable()) ssh_set_channel_callbacks(channel->get(), &end.callbacks);
  }
  Error err = channel->Request(ctx, [&](ssh_channel c) { return ssh_channel_request_exec(c, text.c_str()); });
  bool complete = false;
  if (!err) {
    std::string_view input = standard_input;
    bool eof_sent = false, out_done = false, err_done = false;
    std::array<char, 16384> buf;
    Error io = core_->Drive(ctx, [&] {
      if (!channel->Usable()) return Step::kDone;
      ssh_channel c = channel->get();
      while (!input.empty()) {
        int n = ssh_channel_write(c, input.data(), static_cast<uint32_t>(input.size()));
        if (n <= 0) break;
        input.remove_prefix(static_cast<size_t>(n));
      }
      if (input.empty() && !eof_sent) {
        ssh_channel_send_eof(c);
        eof_sent = true;
      }
      for (int i = 0; i < 64 && !out_done; ++i) {
        int n = channel->ReadLocked(buf, false);
        if (n < 0) out_done = true;
        if (n <= 0) break;
        end.out.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
      }
      for (int i = 0; i < 64 && !err_done; ++i) {
        int n = channel->ReadLocked(buf, true);
        if (n < 0) err_done = true;
        if (n <= 0) break;
        end.err.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
      }
      if (out_done && err_done && (end.status || end.signal_unknown || ssh_channel_is_closed(c))) {
        complete = true;
        return Step::kDone;
      }
      return Step::kAgain;
    });
    (void)io;
  }
  {
    // libssh keeps the channel until the server's close: no late exit report
    // may reach end once this call has returned.
    std::lock_guard lock(core_->mu());
    if (channel->get() != nullptr && core_->session() != nullptr) {
      ssh_remove_channel_callbacks(channel->get(), &end.callbacks);
    }
  }
  channel.reset();
  *cut_connection = cuts && !cut.Stop();
  cut.Reset();
  if (ctx.Done()) return Fail(ctx.Err());
  if (err) return Fail(err);
  if (end.out.exceeded() || end.err.exceeded()) return Fail("remote command output exceeded its limit");
  if (!complete || !end.status) return Fail("remote command did not complete");
  if (*end.status != 0) return Fail(Error(std::make_shared<CommandExit>(*end.status, end.err.buffer())));
  return end.out.buffer();
}

Error SshConnection::KeepAlive(bool* replied) {
  std::lock_guard serial(keep_alive_mu_);
  bool sent = false;
  uint64_t data_at_send = 0;
  // Once other data came first: whether it may end the wait, and whether
  // the server's answer itself came.
  bool data_ends = true;
  bool answered = false;
  Error failure;
  auto step = [&] {
    ssh_session s = core_->session();
    // The server's denial of the keep-alive becomes the session's error
    // text, named after one request or the other: it must not pass for the
    // error of a call that fails meanwhile.
    const std::string before = RawSessionError(s);
    if (!sent) {
      // Sends keepalive@openssh.com asking for a reply; its result says
      // nothing about the reply.
      ssh_send_keepalive(s);
      sent = true;
      data_at_send = core_->DataPacketsLocked();
    }
    // While that reply is pending, this only collects it (libssh's one
    // global request at a time): SSH_AGAIN until the server answered.
    int rc = ssh_channel_cancel_forward(s, "", 0);
    core_->KeptAliveLocked(before);
    // On a full link the reply queues behind the data of the channels, for
    // longer than any limit a caller sets: data arriving meanwhile shows as
    // well that the server is there. The reply left pending is collected by
    // the next keep-alive.
    if (rc == SSH_AGAIN) {
      return data_ends && core_->DataPacketsLocked() != data_at_send ? Step::kDone : Step::kAgain;
    }
    if (rc == SSH_ERROR && ssh_get_error_code(s) != SSH_REQUEST_DENIED && ssh_is_connected(s) == 0) {
      failure = base::New(core_->LostLocked());
    } else {
      answered = true;
    }
    return Step::kDone;
  };
  Error err = core_->Drive(base::Context::Background(), step);
  if (!err && !failure && !answered && replied != nullptr) {
    // Data came first: a short while more for the answer, which a link that
    // is only a little busy still gives.
    data_ends = false;
    base::ScopedContext wait = base::WithTimeout(base::Context::Background(), kBusyReplyWait);
    Error waited = core_->Drive(wait.ctx(), step);
    if (waited && !wait.ctx().Done()) err = waited;
  }
  if (replied != nullptr) *replied = answered;
  return err ? err : failure;
}

void SshConnection::Share() { shared_ = true; }

Result<std::unique_ptr<Stream>> SshConnection::DialContext(const base::Context& ctx, std::string_view network,
                                                           std::string_view address) {
  if (network != "tcp") return Fail(fmt::format("ssh: network {} is not supported", base::Quote(network)));
  std::string host;
  int port = 0;
  if (!SplitHostPort(address, &host, &port)) return Fail(fmt::format("ssh: bad address {}", base::Quote(address)));
  auto channel = std::make_unique<SessionChannel>(core_);
  bool refused = false;
  Error err = channel->Open(ctx, [&](ssh_channel c) {
    int rc = ssh_channel_open_forward(c, host.c_str(), port, "127.0.0.1", 0);
    if (rc == SSH_ERROR && ssh_get_error_code(core_->session()) == SSH_REQUEST_DENIED) refused = true;
    return rc;
  });
  if (err) return Fail(refused ? base::WithText(ChannelRefused(), err.Text()) : err);
  shared_ = true;
  return std::unique_ptr<Stream>(std::make_unique<SshStream>(std::move(channel)));
}

Result<std::unique_ptr<terminalsession::Process>> SshConnection::Shell(const base::Context& ctx,
                                                                       std::string_view command, int columns,
                                                                       int rows, bool /*echo*/) {
  if (Error err = terminalsession::CheckSize(columns, rows)) return Fail(err);
  auto channel = std::make_unique<SessionChannel>(core_);
  if (Error err = channel->Open(ctx, [](ssh_channel c) { return ssh_channel_open_session(c); })) return Fail(err);
  if (Error err = channel->Request(
          ctx, [&](ssh_channel c) { return ssh_channel_request_pty_size(c, "xterm-256color", columns, rows); })) {
    return Fail(err);
  }
  std::string text(command);
  Error err = channel->Request(ctx, [&](ssh_channel c) {
    return text.empty() ? ssh_channel_request_shell(c) : ssh_channel_request_exec(c, text.c_str());
  });
  if (err) return Fail(err);
  return std::unique_ptr<terminalsession::Process>(std::make_unique<SshShell>(std::move(channel)));
}

}  // namespace wl::remotedeployment
