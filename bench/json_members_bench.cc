// Reading a document from outside of about 1 MiB whose many members sit at
// one depth or another (the shapes a release service, a provider or a server
// may send in place of the small documents they should): the launcher's
// order-keeping read against the plain sorted read of nlohmann-json, side by
// side in the same rounds. Both must stay in the milliseconds at every depth;
// the ratio is the launcher's time over the plain read's.
//
// BmReadManySmallObjects: about 1 MiB of small objects in one list or one
// object, at one depth or another, read by each of the launcher's readers
// against nlohmann-json's own parse without a callback, side by side.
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

// A list of kBytes of {} items, or an object of "0":{}, "1":{}, … members.
std::string SmallObjects(bool in_object, size_t room, size_t* count) {
  std::string s(1, in_object ? '{' : '[');
  size_t n = 0;
  while (s.size() + 16 < room) {
    if (n > 0) s += ',';
    s += in_object ? '"' + std::to_string(n++) + "\":{}" : (++n, std::string("{}"));
  }
  *count = n;
  return s + (in_object ? '}' : ']');
}

struct SmallShape {
  const char* name;
  bool in_object;
  int depth;  // containers around the one of many objects, {"x": and [ by turns
};

const SmallShape kSmallShapes[] = {
    {"list_top", false, 0},       {"list_in_object", false, 1}, {"list_third_level", false, 2},
    {"list_at_depth_32", false, 32}, {"object_top", true, 0},     {"object_in_object", true, 1},
    {"object_at_depth_32", true, 32},
};

template <class J>
const J* Inner(const J& doc, int depth) {
  const J* j = &doc;
  for (int d = 0; d < depth && j; ++d) {
    if (d % 2 == 0) {
      auto it = j->find("x");
      j = it == j->end() ? nullptr : &*it;
    } else {
      j = j->is_array() && !j->empty() ? &(*j)[0] : nullptr;
    }
  }
  return j;
}

template <class J>
bool ReadWhole(const J* inner, bool in_object, size_t count) {
  if (!inner || inner->size() != count) return false;
  if (in_object) return inner->contains(std::to_string(count - 1)) && inner->at(std::to_string(count - 1)).empty();
  return inner->back().is_object() && inner->back().empty();
}

// range(0): the shape; range(1): 0 the plain reader, 1 the ordered one.
void BmReadManySmallObjects(benchmark::State& state) {
  const SmallShape& shape = kSmallShapes[state.range(0)];
  const bool ordered = state.range(1) == 1;
  std::string open, close;
  for (int d = 0; d < shape.depth; ++d) {
    open += d % 2 == 0 ? "{\"x\":" : "[";
    close.insert(0, d % 2 == 0 ? "}" : "]");
  }
  size_t count = 0;
  const std::string doc = open + SmallObjects(shape.in_object, kBytes - open.size() - close.size(), &count) + close;
  state.SetLabel(std::string(shape.name) + (ordered ? " ordered" : " plain"));
  wl::bench::SideBySide rounds;
  for (auto _ : state) {
    // Every document lives to the end of the round: no side's time holds
    // the freeing of one.
    wl::base::Result<wl::base::Json> plain = wl::base::Json();
    wl::base::Result<wl::base::OrderedJson> in_order = wl::base::OrderedJson();
    const auto t0 = Clock::now();
    if (ordered) {
      in_order = wl::base::ParseOrdered(doc);
    } else {
      plain = wl::base::Parse(doc);
    }
    const auto t1 = Clock::now();
    auto peer = nlohmann::json::parse(doc);
    const auto t2 = Clock::now();
    const bool whole = ordered ? in_order && ReadWhole(Inner(*in_order, shape.depth), shape.in_object, count)
                               : plain && ReadWhole(Inner(*plain, shape.depth), shape.in_object, count);
    if (!whole || !ReadWhole(Inner(peer, shape.depth), shape.in_object, count)) {
      state.SkipWithError("the document was not read whole");
      return;
    }
    rounds.Add(state, t1 - t0, t2 - t1);
  }
  rounds.Report(state, "ours", "nlohmann");
  state.counters["objects"] = static_cast<double>(count);
  state.counters["bytes"] = static_cast<double>(doc.size());
}

BENCHMARK(BmReadManySmallObjects)
    ->ArgsProduct({benchmark::CreateDenseRange(0, std::size(kSmallShapes) - 1, 1), {0, 1}})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
