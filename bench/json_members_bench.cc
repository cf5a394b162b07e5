// Reading a document from outside of about 1 MiB whose many members sit at
// one depth or another (the shapes a release service, a provider or a server
// may send in place of the small documents they should): the launcher's
// order-keeping read against the plain sorted read of nlohmann-json, side by
// side in the same rounds. Both must stay in the milliseconds at every depth;
// the ratio is the launcher's time over the plain read's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "base/json.h"
#include "bench/side_by_side.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBytes = 1 << 20;

// An object of members "0":0, "1":0, … filling about kBytes with what is
// around it; the number of members it holds.
std::string Members(size_t room, size_t* count) {
  std::string s = "{";
  size_t n = 0;
  while (s.size() + 16 < room) {
    if (n > 0) s += ',';
    s += '"' + std::to_string(n++) + "\":0";
  }
  *count = n;
  return s + "}";
}

struct Shape {
  const char* name;
  const char* open;
  const char* close;
  // The object of many members in the parsed document.
  const wl::base::OrderedJson& (*inner)(const wl::base::OrderedJson&);
  const wl::base::Json& (*plain_inner)(const wl::base::Json&);
};

template <class J>
const J& Top(const J& j) { return j; }
template <class J>
const J& Payload(const J& j) { return j.at("Payload"); }
template <class J>
const J& FirstItem(const J& j) { return j.at(0); }
template <class J>
const J& ThirdLevel(const J& j) { return j.at("a").at("b"); }

const Shape kShapes[] = {
    {"top", "", "", Top, Top},
    {"payload", "{\"Payload\":", "}", Payload, Payload},
    {"list_item", "[", "]", FirstItem, FirstItem},
    {"third_level", "{\"a\":{\"b\":", "}}", ThirdLevel, ThirdLevel},
};

void BmReadManyMembers(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  const std::string open = shape.open, close = shape.close;
  size_t count = 0;
  const std::string doc = open + Members(kBytes - open.size() - close.size(), &count) + close;
  state.SetLabel(shape.name);
  wl::bench::SideBySide rounds;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto ours = wl::base::ParseOrdered(doc);
    const auto t1 = Clock::now();
    auto plain = wl::base::Parse(doc);
    const auto t2 = Clock::now();
    // The work done whole: every member read, the last one found by its key.
    const std::string last = std::to_string(count - 1);
    if (!ours || !plain || shape.inner(*ours).size() != count || shape.plain_inner(*plain).size() != count ||
        !shape.inner(*ours).contains(last) || shape.inner(*ours).back() != 0) {
      state.SkipWithError("the document was not read whole");
      return;
    }
    rounds.Add(state, t1 - t0, t2 - t1);
  }
  rounds.Report(state, "ordered", "plain");
  state.counters["members"] = static_cast<double>(count);
  state.counters["bytes"] = static_cast<double>(doc.size());
}

BENCHMARK(BmReadManyMembers)
    ->DenseRange(0, std::size(kShapes) - 1)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
