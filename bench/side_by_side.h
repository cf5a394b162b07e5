// The two sides of a benchmark measured in the same rounds: the launcher's
// way and the peer it is held against. Each round adds both times; the
// counters are their means in milliseconds and the ratio of the launcher's
// time to the peer's.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

namespace wl::bench {

class SideBySide {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Adds one round; the launcher's time is also the round's manual time.
  void Add(benchmark::State& state, Duration ours, Duration peer) {
    ours_s_ += Seconds(ours);
    peer_s_ += Seconds(peer);
    state.SetIterationTime(Seconds(ours));
  }

  // Counters <ours>_ms, <peer>_ms and ratio.
  void Report(benchmark::State& state, const std::string& ours, const std::string& peer) const {
    double n = static_cast<double>(state.iterations());
    state.counters[ours + "_ms"] = ours_s_ / n * 1000;
    state.counters[peer + "_ms"] = peer_s_ / n * 1000;
    state.counters["ratio"] = peer_s_ > 0 ? ours_s_ / peer_s_ : 0;
  }

 private:
  static double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }
  double ours_s_ = 0, peer_s_ = 0;
};

}  // namespace wl::bench
