/*
 * Plays the browser's side of the tunnel tests: opens loopback connections, sends "down" or "up"
 * requests and checks what comes back by length and SHA-256. SlowLink is a TCP relay that gives a
 * crossing three threads: Pass carries the client's bytes straight on, while Take fills a queue
 * from the server and Give empties it at the chosen rate. Take and Give meet in the crossing's
 * queue under mu_ and wake each other's waiters through cv_. LocalService runs the Python service
 * the requests are meant for and kills it at the end.
 */
#include "launcher/remotedeployment/tunnel_test_tools.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <random>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "base/context.h"
#include "base/files.h"
#include "system/process/process.h"

namespace wl::remotedeployment::test {

base::Fd Browse(std::string_view address) {
  size_t colon = address.rfind(':');
  int port = 0;
  std::from_chars(address.data() + colon + 1, address.data() + address.size(), port);
  base::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return base::Fd();
  return fd;
}

// Appends to out without clearing it, so a caller that reuses the string clears it first. After a
// failure, out keeps the bytes that came before it and errno is still recv's, which tells a reset
// from a receive timeout.
bool ReadToEnd(int fd, std::string* out) {
  char buffer[65536];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buffer, static_cast<size_t>(n));
  }
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

namespace {

std::string RandomBytes(size_t n) {
  std::mt19937_64 random(std::random_device{}());
  std::string bytes(n, '\0');
  // One draw fills eight bytes, lowest first. The inner bound cuts the last draw short: for n = 10
  // the second draw gives only two bytes.
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = random();
    for (size_t j = 0; j < 8 && i + j < n; ++j) bytes[i + j] = static_cast<char>(v >> (8 * j));
  }
  return bytes;
}

}  // namespace

::testing::AssertionResult CheckDown(int fd, size_t n) {
  // The answer is a hex digest, a newline and the body, with no length, so it must be read to the
  // end of the stream. The size is compared before the digest so that a cut answer is reported by
  // its byte count.
  std::string answer;
  if (!ReadToEnd(fd, &answer)) return ::testing::AssertionFailure() << "reading failed: " << strerror(errno);
  size_t line = answer.find('\n');
  if (line == std::string::npos) return ::testing::AssertionFailure() << "no answer (" << answer.size() << " bytes)";
  std::string_view body = std::string_view(answer).substr(line + 1);
  if (body.size() != n) return ::testing::AssertionFailure() << body.size() << " bytes of " << n;
  if (Sha256Hex(body) != answer.substr(0, line)) return ::testing::AssertionFailure() << "the bytes differ";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Down(std::string_view address, size_t n, bool half_close) {
  base::Fd fd = Browse(address);
  if (!fd.IsOpen()) return ::testing::AssertionFailure() << "refused: " << address;
  if (base::SendAll(fd.Get(), fmt::format("down {}\n", n)) != 0) {
    return ::testing::AssertionFailure() << "sending failed";
  }
  if (half_close) shutdown(fd.Get(), SHUT_WR);
  return CheckDown(fd.Get(), n);
}

::testing::AssertionResult Up(std::string_view address, size_t n) {
  base::Fd fd = Browse(address);
  if (!fd.IsOpen()) return ::testing::AssertionFailure() << "refused: " << address;
  std::string bytes = RandomBytes(n);
  if (base::SendAll(fd.Get(), "up\n") != 0 || base::SendAll(fd.Get(), bytes) != 0) {
    return ::testing::AssertionFailure() << "sending failed";
  }
  // The request names no length, so ending the writing side is what marks the last byte; the
  // answer can still be read afterwards.
  shutdown(fd.Get(), SHUT_WR);
  std::string answer;
  if (!ReadToEnd(fd.Get(), &answer)) return ::testing::AssertionFailure() << "reading failed";
  std::string want = fmt::format("{} {}\n", Sha256Hex(bytes), n);
  if (answer != want) return ::testing::AssertionFailure() << "answer " << answer << " wanted " << want;
  return ::testing::AssertionSuccess();
}

// Guarded by the link's mu_. Bytes from head to the end of queue still wait for Give; head never
// passes the queue's size.
struct SlowLink::Crossing {
  bool ended = false;
  std::string queue;  // from the server, sent up to head
  size_t head = 0;
};

SlowLink::SlowLink(size_t bytes_per_second, std::string target_port)
    : rate_(bytes_per_second), target_(std::move(target_port)), listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(listener_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(listener_.Get(), 16), 0);
  // The bind left the port at 0, so the system picked a free one, and it has to be read back
  // before port() can name it.
  socklen_t len = sizeof a;
  getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = std::to_string(ntohs(a.sin_port));
  accept_ = std::thread([this] { Accept(); });
}

// The order matters: shutting the listener down ends Accept, and joining it first means no
// crossing is added later. Shutting the sockets down then frees threads blocked in receiving or
// sending. The joins happen outside the lock because Take and Give need mu_ to finish.
SlowLink::~SlowLink() {
  shutdown(listener_.Get(), SHUT_RDWR);
  accept_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (const base::Fd& fd : sockets_) shutdown(fd.Get(), SHUT_RDWR);
    cv_.notify_all();
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

void SlowLink::Accept() {
  for (;;) {
    base::Fd client(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.IsOpen()) return;
    base::Fd server = Browse("127.0.0.1:" + target_);
    if (!server.IsOpen()) continue;
    std::lock_guard lock(mu_);
    if (stopping_) return;
    // Held by pointer, so the reference given to the threads stays good when the vector grows.
    Crossing& c = *crossings_.emplace_back(std::make_unique<Crossing>());
    // The threads use bare descriptor numbers. sockets_ keeps the descriptors open until the
    // threads are joined, even after a crossing ends, so a number can't be reused under them.
    int up_from = client.Get(), up_to = server.Get();
    threads_.emplace_back([up_from, up_to] { Pass(up_from, up_to); });
    threads_.emplace_back([this, &c, up_to] { Take(c, up_to); });
    threads_.emplace_back([this, &c, down_to = client.Get()] { Give(c, down_to); });
    sockets_.push_back(std::move(client));
    sockets_.push_back(std::move(server));
  }
}

bool SlowLink::AwaitQueued(size_t n) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
    for (const auto& c : crossings_) {
      // Crossings are not added together: two with 1.5 MB waiting don't satisfy a wait for 2.5 MB.
      if (c->queue.size() - c->head >= n) return true;
    }
    return false;
  });
}

void SlowLink::Unslow() {
  // Give reads the rate afresh for each piece, without the lock; a sleep already begun runs to its
  // end.
  rate_ = 0;
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

void SlowLink::ResetBoth() {
  std::lock_guard lock(mu_);
  for (const base::Fd& fd : sockets_) {
    // Through a duplicate: the threads still receive on the socket's own
    // number, and a reset beside their reads is what this is for.
    base::Fd other(fcntl(fd.Get(), F_DUPFD_CLOEXEC, 0));
    sockaddr none{.sa_family = AF_UNSPEC, .sa_data = {}};
    // On Linux, connecting a TCP socket to AF_UNSPEC aborts its connection with a reset. The
    // duplicate shares the socket, so this hits the connection the threads are using.
    connect(other.Get(), &none, sizeof none);
  }
}

void SlowLink::Pass(int from, int to) {
  char buffer[16384];
  for (;;) {
    ssize_t n = recv(from, buffer, sizeof buffer, 0);
    if (n <= 0 || base::SendAll(to, std::string_view(buffer, static_cast<size_t>(n))) != 0) break;
  }
  // Passes on a half-close: the server sees the end of the request while its answer still flows
  // the other way.
  shutdown(to, SHUT_WR);
}

// Receives without the lock and puts no cap on the queue, so a backlog builds up here instead of
// holding the server back.
void SlowLink::Take(Crossing& c, int from) {
  char buffer[65536];
  for (;;) {
    ssize_t n = recv(from, buffer, sizeof buffer, 0);
    std::lock_guard lock(mu_);
    if (n <= 0) {
      c.ended = true;
      cv_.notify_all();
      return;
    }
    c.queue.append(buffer, static_cast<size_t>(n));
    cv_.notify_all();
  }
}

void SlowLink::Give(Crossing& c, int to) {
  constexpr size_t kPiece = 4096;
  auto next = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || c.ended || c.head < c.queue.size(); });
    // The end of the server's stream doesn't stop the loop until the queue is empty; stopping_
    // drops whatever is left.
    if (stopping_ || c.head == c.queue.size()) break;
    std::string piece = c.queue.substr(c.head, kPiece);
    c.head += piece.size();
    // Erasing moves the rest of the queue, so it waits until over 1 MiB has been taken: with full
    // pieces, at the 257th.
    if (c.head > (1u << 20)) {
      c.queue.erase(0, c.head);
      c.head = 0;
    }
    // The piece is a copy and head has moved past it, so Take can go on filling the queue during
    // the sleep and the send.
    lock.unlock();
    if (const size_t rate = rate_; rate > 0) {
      // A full piece at 400000 bytes a second adds 4096 * 1000000 / 400000 = 10240 microseconds.
      // Sleeping until a running deadline keeps the time spent sending from being added on top.
      next += std::chrono::microseconds(piece.size() * 1'000'000 / rate);
      std::this_thread::sleep_until(next);
    } else {
      next = std::chrono::steady_clock::now();
    }
    bool sent = base::SendAll(to, piece) == 0;
    lock.lock();
    if (!sent) break;
  }
  shutdown(to, SHUT_WR);
}

std::string ServiceScript() {
  base::Result<std::string> text = base::ReadFile(WL_TUNNEL_SERVICE);
  if (!text) ADD_FAILURE() << text.error().Text();
  return text ? *text : std::string();
}

LocalService::LocalService() {
  base::Result<system::ProcessResult> r = system::RunProcess(
      base::Context::Background(), {.program = "python3", .args = {WL_TUNNEL_SERVICE, "0", std::to_string(getpid())}});
  if (!r || r->error) {
    ADD_FAILURE() << "the tunnel service did not start";
    return;
  }
  // The script prints its port, then the process id to kill, separated by white space.
  std::istringstream words(r->stdout_bytes);
  words >> port_ >> pid_;
}

LocalService::~LocalService() {
  // After a failed start pid_ is 0, and kill with 0 would signal the test's own process group.
  if (pid_ > 0) kill(pid_, SIGKILL);
}

}  // namespace wl::remotedeployment::test
