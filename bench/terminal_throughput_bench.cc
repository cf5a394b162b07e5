// Output throughput of a terminal: cat of a 32 MiB file on a pty, its bytes
// carried by the launcher's pty and session registry to a reader that polls
// with Read as the page does, against the raw pty read loop of the same
// bytes (forkpty, cat, 64 KiB reads until the terminal ends), side by side in
// the same rounds. Counters: registry_ms, raw_ms, ratio (the registry's time
// over the raw loop's) and throughput_ratio (its inverse: the registry's
// bytes per second as a share of the raw loop's), the CPU of this process
// per MiB on each side and cpu_ratio. Every round checks that each side received
// every byte: the count and a digest of what the pty makes of the file (its
// line feeds become CR LF).
//
//   build/default/bench/terminal_throughput_bench
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"
#include "bench/raw_pty.h"
#include "bench/side_by_side.h"
#include "launcher/terminalsession/sessions.h"
#include "system/pty/terminal.h"
#include "testing/support/temp_dir.h"

namespace {

constexpr size_t kBytes = 32 << 20;

// FNV-1a over a stream of chunks.
class Digest {
 public:
  void Add(std::string_view bytes) {
    for (unsigned char c : bytes) hash_ = (hash_ ^ c) * 1099511628211ull;
    count_ += bytes.size();
  }
  bool operator==(const Digest&) const = default;
  size_t count() const { return count_; }

 private:
  uint64_t hash_ = 14695981039346656037ull;
  size_t count_ = 0;
};

struct Input {
  std::string path;
  Digest on_terminal;  // the file as the pty hands it over
};

const Input& TheInput() {
  static const wl::test::TempDir dir;
  static const Input input = [] {
    Input in{dir.Join("output"), {}};
    std::string text;
    text.reserve(kBytes);
    while (text.size() < kBytes) {
      for (int i = 0; i < 79; ++i) text.push_back(static_cast<char>('!' + (text.size() * 31 + i) % 90));
      text.push_back('\n');
    }
    text.resize(kBytes);
    if (wl::base::Error e = wl::base::WriteFileAtomic(in.path, text)) std::fprintf(stderr, "%s\n", e.Text().c_str());
    std::string translated;
    translated.reserve(kBytes + kBytes / 40);
    for (char c : text) {
      if (c == '\n') translated.push_back('\r');
      translated.push_back(c);
    }
    in.on_terminal.Add(translated);
    return in;
  }();
  return input;
}

// What one side received, digested as it comes (the same work on both
// sides, and no buffer whose pages either side would pay for).
struct Side {
  std::chrono::steady_clock::duration wall{};
  double cpu = 0;
  Digest got;
  std::string error;

  void Stop(double cpu0, std::chrono::steady_clock::time_point t0) {
    wall = std::chrono::steady_clock::now() - t0;
    cpu = wl::bench::CpuSeconds() - cpu0;
  }
};

// The peer: forkpty, cat, 64 KiB reads until the terminal ends.
Side RawLoop(const std::string& path) {
  Side side;
  double cpu0 = wl::bench::CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::string cat = "/bin/cat", file = path;
  char* argv[] = {cat.data(), file.data(), nullptr};
  pid_t pid = 0;
  int master = wl::bench::StartOnPty(argv, &pid);
  if (master < 0) {
    side.error = "forkpty failed";
    return side;
  }
  std::vector<char> chunk(64 << 10);
  for (;;) {
    ssize_t n = ::read(master, chunk.data(), chunk.size());
    if (n > 0) {
      side.got.Add({chunk.data(), static_cast<size_t>(n)});
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once cat has ended
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  side.Stop(cpu0, t0);
  return side;
}

// The launcher: the pty form of its terminals in the session registry, read
// by offset until the session ends.
Side Registry(const std::string& path) {
  Side side;
  double cpu0 = wl::bench::CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  wl::terminalsession::Sessions sessions(wl::terminalsession::kLauncherKeep);
  wl::base::Result<std::string> id = sessions.Open("local", [&]() -> wl::base::Result<std::unique_ptr<wl::terminalsession::Process>> {
    auto t = wl::pty::Start("/bin/cat", {path}, {}, 80, 24);
    if (!t) return wl::base::Fail(t.error());
    return std::unique_ptr<wl::terminalsession::Process>(std::move(*t));
  });
  if (!id) {
    side.error = id.error().Text();
    return side;
  }
  int64_t next = 0;
  for (;;) {
    wl::base::Result<wl::terminalsession::Output> out = sessions.Read(wl::base::Context::Background(), *id, next);
    if (!out) {
      side.error = out.error().Text();
      break;
    }
    if (out->next - static_cast<int64_t>(out->data.size()) != next) {
      side.error = "the reader lost bytes at " + std::to_string(next);
      break;
    }
    side.got.Add(out->data);
    next = out->next;
    if (out->ended) break;
  }
  side.Stop(cpu0, t0);
  return side;
}

void BmTerminalOutputThroughput(benchmark::State& state) {
  const Input& input = TheInput();
  wl::bench::SideBySide rounds;
  double registry_cpu = 0, raw_cpu = 0;
  std::chrono::steady_clock::duration registry_wall{}, raw_wall{};
  for (auto _ : state) {
    Side raw = RawLoop(input.path);
    Side registry = Registry(input.path);
    for (const Side* side : {&raw, &registry}) {
      if (!side->error.empty()) {
        state.SkipWithError(side->error.c_str());
        return;
      }
      if (!(side->got == input.on_terminal)) {
        std::string why = (side == &raw ? "the raw loop" : "the registry") + std::string(" received ") +
                          std::to_string(side->got.count()) + " bytes, not the " +
                          std::to_string(input.on_terminal.count()) + " written";
        state.SkipWithError(why.c_str());
        return;
      }
    }
    rounds.Add(state, registry.wall, raw.wall);
    registry_cpu += registry.cpu;
    registry_wall += registry.wall;
    raw_wall += raw.wall;
    raw_cpu += raw.cpu;
  }
  rounds.Report(state, "registry", "raw");
  double mib = static_cast<double>(state.iterations()) * static_cast<double>(input.on_terminal.count()) / (1 << 20);
  state.counters["registry_cpu_ms_per_mib"] = registry_cpu / mib * 1000;
  state.counters["raw_cpu_ms_per_mib"] = raw_cpu / mib * 1000;
  state.counters["cpu_ratio"] = raw_cpu > 0 ? registry_cpu / raw_cpu : 0;
  state.counters["throughput_ratio"] =
      registry_wall.count() > 0 ? static_cast<double>(raw_wall.count()) / static_cast<double>(registry_wall.count()) : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.on_terminal.count()));
}

BENCHMARK(BmTerminalOutputThroughput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
