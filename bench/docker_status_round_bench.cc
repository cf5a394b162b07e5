// One status-sized round of Docker queries (connect, the managed container's
// listing, the image IDs) through Command, against the same client calls made
// by a shell script (docker_status_round.sh). The counter ratio is the
// launcher's time over the script's: the runner should add next to nothing
// to the client's own cost. Needs the test bed's engine; starts it when it is
// not running.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "bench/side_by_side.h"
#include "system/process/process.h"
#include "launcher/docker/client.h"
#include "launcher/docker/discover.h"

namespace {

const wl::base::Context& Bg() {
  static const wl::base::Context ctx = wl::base::Context::Background();
  return ctx;
}

bool RunScript(const std::string& path) {
  wl::system::ProcessOptions opts;
  opts.program = path;
  wl::base::Result<wl::system::ProcessResult> run = wl::system::RunProcess(Bg(), opts);
  if (!run || run->error) {
    std::fprintf(stderr, "%s: %s%s\n", path.c_str(), run ? run->error.Text().c_str() : run.error().Text().c_str(),
                 run ? run->stderr_bytes.c_str() : "");
    return false;
  }
  return true;
}

// The launcher's round; false on any failure.
bool CommandRound(const wl::docker::Command& cmd) {
  wl::base::Result<wl::docker::Client> c = wl::docker::Connect(Bg(), cmd, {.minimum_engine_major = 0});
  if (!c) return false;
  wl::base::Result<std::optional<wl::docker::Container>> k = c->Inspect(Bg(), "wintrope-launcher-headless");
  wl::base::Result<std::vector<std::string>> ids = c->ImageIDs(Bg());
  benchmark::DoNotOptimize(k);
  benchmark::DoNotOptimize(ids);
  return k && ids;
}

void BmStatusRound(benchmark::State& state) {
  if (!RunScript(WL_SOURCE_DIR "/scripts/testbed/docker-up.sh")) {
    state.SkipWithError("the Docker engine could not be started");
    return;
  }
  wl::base::Result<wl::docker::Command> cmd = wl::docker::Discover();
  if (!cmd) {
    state.SkipWithError(cmd.error().Text().c_str());
    return;
  }
  const std::string script = WL_SOURCE_DIR "/bench/docker_status_round.sh";
  wl::bench::SideBySide rounds;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!CommandRound(*cmd)) {
      state.SkipWithError("a query failed");
      return;
    }
    auto t1 = std::chrono::steady_clock::now();
    if (!RunScript(script)) {
      state.SkipWithError("the script failed");
      return;
    }
    auto t2 = std::chrono::steady_clock::now();
    rounds.Add(state, t1 - t0, t2 - t1);
  }
  rounds.Report(state, "command", "script");
}
BENCHMARK(BmStatusRound)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
