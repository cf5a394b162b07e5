// Output throughput of a terminal: a program writing as fast as it can, its
// bytes carried through the pty and the session registry to a reader that
// polls with Read, against cat of the same bytes to /dev/null. The counter
// throughput_ratio is the registry's bytes per second over cat's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base/files.h"
#include "system/pty/terminal.h"
#include "launcher/terminalsession/sessions.h"
#include "testing/support/temp_dir.h"

namespace {

constexpr size_t kBytes = 32 << 20;

const std::string& OutputFile() {
  static const wl::test::TempDir dir;
  static const std::string path = [] {
    std::string p = dir.Join("output");
    std::string text;
    text.reserve(kBytes);
    while (text.size() < kBytes) {
      for (int i = 0; i < 79; ++i) text.push_back(static_cast<char>('!' + (text.size() * 31 + i) % 90));
      text.push_back('\n');
    }
    text.resize(kBytes);
    if (wl::base::Error e = wl::base::WriteFileAtomic(p, text)) std::fprintf(stderr, "%s\n", e.Text().c_str());
    return p;
  }();
  return path;
}

double CatSeconds(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char cat[] = "/bin/cat";
  std::string file = path;
  char* argv[] = {cat, file.data(), nullptr};
  char* envp[] = {nullptr};
  auto begin = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, cat, &actions, nullptr, argv, envp) != 0) return 0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

void BmTerminalOutputThroughput(benchmark::State& state) {
  const std::string& path = OutputFile();
  double registry_total = 0, cat_total = 0;
  for (auto _ : state) {
    cat_total += CatSeconds(path);
    wl::terminalsession::Sessions sessions(wl::terminalsession::kLauncherKeep);
    auto begin = std::chrono::steady_clock::now();
    wl::base::Result<std::string> id = sessions.Open("local", [&]() -> wl::base::Result<std::unique_ptr<wl::terminalsession::Process>> {
      auto t = wl::pty::Start("/bin/cat", {path}, {}, 80, 24);
      if (!t) return wl::base::Fail(t.error());
      return std::unique_ptr<wl::terminalsession::Process>(std::move(*t));
    });
    if (!id) {
      state.SkipWithError(id.error().Text().c_str());
      return;
    }
    int64_t next = 0;
    for (;;) {
      wl::base::Result<wl::terminalsession::Output> out = sessions.Read(wl::base::Context::Background(), *id, next);
      if (!out) break;
      benchmark::DoNotOptimize(out->data.data());
      next = out->next;
      if (out->ended) break;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    registry_total += seconds;
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
  state.counters["cat_bytes_per_second"] = benchmark::Counter(static_cast<double>(state.iterations() * kBytes) / cat_total);
  state.counters["throughput_ratio"] = cat_total / registry_total;
}

BENCHMARK(BmTerminalOutputThroughput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
