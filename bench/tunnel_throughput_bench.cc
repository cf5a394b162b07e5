// The browser tunnel's throughput against OpenSSH's "ssh -L", both through
// the same private loopback sshd (bench/tunnel_sshd.sh, started here and
// ended by process id), with the same client key, to the same source/sink
// server on loopback. Each round runs the same transfers through both, one
// after the other (the order alternating), and checks every transfer whole:
// its byte count and SHA-256. Cases: one 64 MiB stream down, one up, and 200
// concurrent connections of mixed sizes and directions. The counter
// speed_ratio is ssh -L's time over the tunnel's (above 1.0 the tunnel is
// faster); the goal is at least 1.0x. Run by hand as root; not a test.
// The tunnel is the launcher's own (SshTunnel), its target the test seam.
// The server and the clients run in processes of their own, so that this
// process holds the tunnel alone: the last case reports its resident size
// at its peak and once the bursts are over and the tunnel's threads idle
// have ended, beside the same of the ssh -L process.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/task_pool.h"
#include "bench/side_by_side.h"
#include "launcher/remotedeployment/connection.h"
#include "launcher/remotedeployment/ssh_connection.h"
#include "launcher/remotedeployment/tunnel.h"

namespace {

namespace rd = wl::remotedeployment;
using Clock = std::chrono::steady_clock;
using Digest = std::array<unsigned char, 32>;

// SHA-256 over pieces.
class Sha {
 public:
  Sha() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha() { EVP_MD_CTX_free(ctx_); }
  bool Update(const char* p, size_t n) { return EVP_DigestUpdate(ctx_, p, n) == 1; }
  Digest Final() {
    Digest d;
    EVP_DigestFinal_ex(ctx_, d.data(), nullptr);
    return d;
  }

 private:
  EVP_MD_CTX* ctx_;
};

constexpr size_t kMiB = 1 << 20;
constexpr size_t kBulk = 64 * kMiB;
constexpr int kConnections = 200;

// ---- loopback sockets ----

wl::base::Fd ListenAny(int* port) {
  wl::base::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd.Get(), 1024) != 0) return {};
  socklen_t len = sizeof a;
  getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int FreePort() {
  int port = 0;
  ListenAny(&port);
  return port;
}

wl::base::Fd Connect(int port) {
  wl::base::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  int one = 1;
  setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool WriteAll(int fd, const char* p, size_t n) { return wl::base::SendAll(fd, std::string_view(p, n)) == 0; }

bool ReadFull(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// ---- the transfers' bytes: a random block, read from an offset per seed ----

class Pattern {
 public:
  Pattern() : block_(kMiB) {
    std::mt19937_64 random(20261216);
    for (char& c : block_) c = static_cast<char>(random());
  }

  // Calls put with the successive pieces of the size bytes of seed.
  template <class F>
  bool Produce(uint64_t size, uint32_t seed, F&& put) const {
    size_t at = (seed * 7919u) % block_.size();
    while (size > 0) {
      size_t n = std::min<uint64_t>(size, block_.size() - at);
      if (!put(block_.data() + at, n)) return false;
      size -= n;
      at = 0;
    }
    return true;
  }

  Digest Expected(uint64_t size, uint32_t seed) {
    std::lock_guard lock(mu_);
    auto key = std::make_pair(size, seed);
    auto it = digests_.find(key);
    if (it != digests_.end()) return it->second;
    Sha sha;
    Produce(size, seed, [&](const char* p, size_t n) { return sha.Update(p, n); });
    return digests_[key] = sha.Final();
  }

 private:
  std::vector<char> block_;
  std::mutex mu_;
  std::map<std::pair<uint64_t, uint32_t>, Digest> digests_;
};

Pattern& Bytes() {
  static Pattern p;
  return p;
}

// ---- the source/sink server: the tunnel's target ----
//
// A request is 13 bytes: 'D' or 'U', the size (8 bytes) and the seed (4).
// 'D': the server sends the size bytes of the seed and closes. 'U': the
// server reads to the end (the client's half-close), then answers with the
// SHA-256 of what came and its byte count.

// Everything fd gives until its end: the digest and byte count, and whether
// it ended cleanly.
struct Drained {
  Digest digest;
  uint64_t count = 0;
  bool whole = true;
};

Drained Drain(int fd) {
  Sha sha;
  Drained out;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      out.whole = r == 0;
      break;
    }
    sha.Update(buf.data(), static_cast<size_t>(r));
    out.count += static_cast<uint64_t>(r);
  }
  out.digest = sha.Final();
  return out;
}

struct Header {
  char op;
  uint64_t size;
  uint32_t seed;
};

void ServeOne(wl::base::Fd fd) {
  std::array<char, 13> h;
  if (!ReadFull(fd.Get(), h.data(), h.size())) return;
  uint64_t size;
  uint32_t seed;
  std::memcpy(&size, h.data() + 1, 8);
  std::memcpy(&seed, h.data() + 9, 4);
  if (h[0] == 'D') {
    Bytes().Produce(size, seed, [&](const char* p, size_t n) { return WriteAll(fd.Get(), p, n); });
    return;
  }
  Drained got = Drain(fd.Get());
  std::array<char, 40> answer;
  const Digest& d = got.digest;
  uint64_t count = got.count;
  std::memcpy(answer.data(), d.data(), d.size());
  std::memcpy(answer.data() + 32, &count, 8);
  WriteAll(fd.Get(), answer.data(), answer.size());
}

// Serves in a process of its own, which ends with this one.
class Target {
 public:
  Target() {
    wl::base::Fd listener = ListenAny(&port_);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) {
        int c = accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          _exit(0);
        }
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread(ServeOne, wl::base::Fd(c)).detach();
      }
    }
  }
  ~Target() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

// ---- one client transfer, the same for both sides ----

// Whether the transfer went through whole: every byte, the right digest.
bool Transfer(int port, const Header& t) {
  wl::base::Fd fd = Connect(port);
  if (!fd.IsOpen()) return false;
  std::array<char, 13> h;
  h[0] = t.op;
  std::memcpy(h.data() + 1, &t.size, 8);
  std::memcpy(h.data() + 9, &t.seed, 4);
  if (!WriteAll(fd.Get(), h.data(), h.size())) return false;
  Digest want = Bytes().Expected(t.size, t.seed);
  if (t.op == 'U') {
    if (!Bytes().Produce(t.size, t.seed, [&](const char* p, size_t n) { return WriteAll(fd.Get(), p, n); })) {
      return false;
    }
    ::shutdown(fd.Get(), SHUT_WR);
    std::array<char, 40> answer;
    if (!ReadFull(fd.Get(), answer.data(), answer.size())) return false;
    uint64_t count;
    std::memcpy(&count, answer.data() + 32, 8);
    return count == t.size && std::memcmp(answer.data(), want.data(), want.size()) == 0;
  }
  Drained got = Drain(fd.Get());
  return got.whole && got.count == t.size && got.digest == want;
}

// Runs the transfers at once, in a process of their own; the time they
// took, or nullopt when one failed.
std::optional<Clock::duration> RunAll(int port, const std::vector<Header>& transfers) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
  wl::base::Fd from_clients(pair[0]), to_parent(pair[1]);
  pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    std::atomic<int> failed = 0;
    auto start = Clock::now();
    std::vector<std::thread> threads;
    threads.reserve(transfers.size());
    for (const Header& t : transfers) {
      threads.emplace_back([&, t] {
        if (!Transfer(port, t)) ++failed;
      });
    }
    for (std::thread& t : threads) t.join();
    int64_t took = failed != 0 ? -1 : std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    if (failed != 0) {
      std::fprintf(stderr, "%d of %zu transfers through port %d were not whole\n", failed.load(), transfers.size(),
                   port);
    }
    _exit(WriteAll(to_parent.Get(), reinterpret_cast<const char*>(&took), sizeof took) ? 0 : 1);
  }
  to_parent.Reset();
  int64_t took = -1;
  bool read = ReadFull(from_clients.Get(), reinterpret_cast<char*>(&took), sizeof took);
  waitpid(pid, nullptr, 0);
  if (!read || took < 0) return std::nullopt;
  return std::chrono::nanoseconds(took);
}

// A figure of /proc/PID/status ("VmRSS", "VmHWM") in MB, 0 when unknown.
double StatusMegabytes(pid_t pid, std::string_view field) {
  auto text = wl::base::ReadFile(fmt::format("/proc/{}/status", pid));
  if (!text) return 0;
  size_t at = text->find(std::string(field) + ":");
  if (at == std::string::npos) return 0;
  return std::strtod(text->c_str() + at + field.size() + 1, nullptr) * 1024 / 1e6;
}

// ---- processes this run starts, ended by their ids ----

class Child {
 public:
  Child() = default;
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // Ends with this run even when it crashes, and keeps off its output.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Child& operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
    return *this;
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits until something listens on port (a few seconds at most).
bool AwaitListening(int port) {
  for (int i = 0; i < 100; ++i) {
    if (Connect(port).IsOpen()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// ---- the stage, made once ----

struct Stage {
  std::string dir;
  Target target;
  Child sshd, ssh_l;
  int ssh_l_port = 0;
  std::shared_ptr<rd::SshTunnel> tunnel;
  int tunnel_port = 0;
  double start_mb = 0;  // this process's resident size before any transfer
  std::string error;
};

Stage* TheStage() {
  static Stage* stage = [] {
    auto* s = new Stage;
    char tmpl[] = "/tmp/tunnel-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      s->error = "no temporary folder";
      return s;
    }
    s->dir = tmpl;
    int sshd_port = FreePort();
    std::string setup = std::string(WL_SOURCE_DIR "/bench/tunnel_sshd.sh ") + s->dir + " " + std::to_string(sshd_port);
    if (std::system(setup.c_str()) != 0) {
      s->error = "tunnel_sshd.sh failed";
      return s;
    }
    s->sshd = Child({"/usr/sbin/sshd", "-D", "-E", s->dir + "/log", "-f", s->dir + "/sshd_config"});
    if (!s->sshd.ok() || !AwaitListening(sshd_port)) {
      s->error = "sshd did not listen";
      return s;
    }
    const std::string target = "127.0.0.1:" + std::to_string(s->target.port());

    s->ssh_l_port = FreePort();
    s->ssh_l = Child({"/usr/bin/ssh", "-N", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes",
                      "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                      "-i", s->dir + "/client", "-p", std::to_string(sshd_port), "-L",
                      "127.0.0.1:" + std::to_string(s->ssh_l_port) + ":" + target, "root@127.0.0.1"});
    if (!s->ssh_l.ok() || !AwaitListening(s->ssh_l_port)) {
      s->error = "ssh -L did not listen";
      return s;
    }

    auto key = wl::base::ReadFile(s->dir + "/client");
    if (!key) {
      s->error = key.error().Text();
      return s;
    }
    rd::Request request{.address = "127.0.0.1", .port = std::to_string(sshd_port), .user = "root",
                        .method = std::string(rd::kMethodKey), .private_key = *key};
    auto dial = [request](const wl::base::Context& ctx) -> wl::base::Result<std::unique_ptr<rd::Connection>> {
      auto c = rd::DialSsh(ctx, request,
                           [](std::string_view, std::string_view, const rd::PublicKey&) { return wl::base::Error(); },
                           std::nullopt);
      if (!c) return wl::base::Fail(c.error());
      return std::unique_ptr<rd::Connection>(std::move(*c));
    };
    auto first = dial(wl::base::Context::Background());
    auto listener = rd::ListenLoopback();
    if (!first || !listener) {
      s->error = !first ? first.error().Text() : listener.error().Text();
      return s;
    }
    s->tunnel = rd::SshTunnel::New(std::move(*listener), std::move(*first),
                                   {.connect = dial,
                                    .report = [](std::string_view line) { std::fprintf(stderr, "tunnel: %.*s\n",
                                                                                        static_cast<int>(line.size()),
                                                                                        line.data()); },
                                    .target = target});
    s->tunnel->Serve();
    std::string address = s->tunnel->Address();
    s->tunnel_port = std::stoi(address.substr(address.rfind(':') + 1));
    s->start_mb = StatusMegabytes(getpid(), "VmRSS");
    return s;
  }();
  return stage;
}

// One case: every round runs transfers through both sides.
void SideBySideRound(benchmark::State& state, const std::vector<Header>& transfers) {
  Stage* s = TheStage();
  if (!s->error.empty()) {
    state.SkipWithError(s->error.c_str());
    return;
  }
  uint64_t bytes = 0;
  for (const Header& t : transfers) {
    bytes += t.size;
    Bytes().Expected(t.size, t.seed);  // made before the clocks run
  }
  wl::bench::SideBySide side;
  bool tunnel_first = true;
  for (auto _ : state) {
    std::optional<Clock::duration> ours, peer;
    if (tunnel_first) {
      ours = RunAll(s->tunnel_port, transfers);
      peer = RunAll(s->ssh_l_port, transfers);
    } else {
      peer = RunAll(s->ssh_l_port, transfers);
      ours = RunAll(s->tunnel_port, transfers);
    }
    tunnel_first = !tunnel_first;
    if (!ours || !peer) {
      state.SkipWithError("a transfer was not whole");
      return;
    }
    side.Add(state, *ours, *peer);
  }
  side.Report(state, "tunnel", "ssh_L");
  double tunnel_ms = state.counters["tunnel_ms"], peer_ms = state.counters["ssh_L_ms"];
  state.counters["tunnel_MBps"] = static_cast<double>(bytes) / 1e6 / (tunnel_ms / 1000);
  state.counters["ssh_L_MBps"] = static_cast<double>(bytes) / 1e6 / (peer_ms / 1000);
  state.counters["speed_ratio"] = tunnel_ms > 0 ? peer_ms / tunnel_ms : 0;
  state.SetLabel("goal: speed_ratio >= 1.0x");
}

void BM_BulkDown(benchmark::State& state) { SideBySideRound(state, {{'D', kBulk, 1}}); }
void BM_BulkUp(benchmark::State& state) { SideBySideRound(state, {{'U', kBulk, 2}}); }

// 200 at once: sizes from 1 KiB to 4 MiB, every fifth one up.
void BM_Concurrent(benchmark::State& state) {
  static constexpr uint64_t kSizes[] = {1024, 16 * 1024, 100 * 1000, 512 * 1024, 1 * kMiB, 4 * kMiB};
  std::vector<Header> transfers;
  for (int i = 0; i < kConnections; ++i) {
    transfers.push_back({i % 5 == 4 ? 'U' : 'D', kSizes[i % std::size(kSizes)] + static_cast<uint64_t>(i),
                         static_cast<uint32_t>(100 + i)});
  }
  SideBySideRound(state, transfers);
}

// After the cases: the resident size of this process (the tunnel alone)
// before the first transfer, at its peak and once the tunnel's idle threads
// have ended (their limit is 10 s), and the same of the ssh -L process.
void BM_ResidentAfterBursts(benchmark::State& state) {
  Stage* s = TheStage();
  if (!s->error.empty()) {
    state.SkipWithError(s->error.c_str());
    return;
  }
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::seconds(12));
    state.SetIterationTime(12);
  }
  state.counters["tunnel_start_MB"] = s->start_mb;
  state.counters["tunnel_peak_MB"] = StatusMegabytes(getpid(), "VmHWM");
  state.counters["tunnel_after_MB"] = StatusMegabytes(getpid(), "VmRSS");
  state.counters["ssh_L_peak_MB"] = StatusMegabytes(s->ssh_l.pid(), "VmHWM");
  state.counters["ssh_L_after_MB"] = StatusMegabytes(s->ssh_l.pid(), "VmRSS");
}

BENCHMARK(BM_BulkDown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_BulkUp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_Concurrent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_ResidentAfterBursts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // As the launcher's own start does.
  wl::base::BoundAllocatorArenas();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Stage* s = TheStage();
  if (s->tunnel) s->tunnel->Close();
  s->tunnel.reset();
  s->ssh_l = Child();
  s->sshd = Child();
  if (!s->dir.empty()) std::filesystem::remove_all(s->dir);
  return 0;
}
