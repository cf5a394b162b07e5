#include "launcher/docker/events.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"

namespace wl::docker {
namespace {

// A line longer than this without its end is not an event of the engine's;
// it is dropped and counted as one change.
constexpr size_t kLongestLine = 1 << 20;

// The --since value: the engine replays what happened from then on, so an
// event between the client's start and its subscription is not lost. A
// second earlier, for an engine whose clock (a virtual machine's) runs a
// little behind; a replayed event only costs one more round of queries.
std::string Since() {
  auto now = std::chrono::system_clock::now() - std::chrono::seconds(1);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return fmt::format("{}.{:09}", ns / 1'000'000'000, ns % 1'000'000'000);
}

}  // namespace

bool EventMayChangeState(std::string_view line) {
  line = base::TrimSpace(line);
  if (line.empty()) return false;
  base::Result<base::Json> event = base::Parse(line);
  if (!event || !event->is_object()) return true;
  const base::Json* type = base::FindKeyCaseInsensitive(*event, "Type");
  const base::Json* action = base::FindKeyCaseInsensitive(*event, "Action");
  if (!type || !action || !type->is_string() || !action->is_string()) return true;
  return !(type->get<std::string>() == "container" && base::HasPrefix(action->get<std::string>(), "exec_"));
}

// Cuts what the client prints into lines; both of its streams come here, one
// write at a time, on the follower's thread.
class EventFollower::LineReader final : public base::Writer {
 public:
  explicit LineReader(EventFollower& follower) : follower_(follower) {}

  base::WriteResult Write(std::string_view bytes) override {
    pending_.append(bytes);
    size_t begin = 0;
    for (size_t end; (end = pending_.find('\n', begin)) != std::string::npos; begin = end + 1) {
      follower_.ReadLine(std::string_view(pending_).substr(begin, end - begin));
    }
    pending_.erase(0, begin);
    if (pending_.size() > kLongestLine) {
      pending_.clear();
      follower_.Changed();
    }
    return {bytes.size(), base::Error()};
  }

 private:
  EventFollower& follower_;
  std::string pending_;
};

EventFollower::EventFollower(EventFollowerOptions options)
    : options_(std::move(options)), stop_(base::WithCancel(base::Context::Background())) {}

EventFollower::~EventFollower() {
  stop_.Cancel();
  {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void EventFollower::Follow(const std::string& endpoint, Command engine) {
  base::CancelFunc end_run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (endpoint == endpoint_) return;
    endpoint_ = endpoint;
    engine_ = std::move(engine);
    ++target_;
    end_run = end_run_;
    cv_.notify_all();
    if (!thread_tried_) {
      thread_tried_ = true;
      auto start = options_.start_thread ? options_.start_thread : base::StartThread;
      // Without a thread the follower is never live: every status asks the
      // engine, which is slower but right.
      base::Result<std::thread> t = start([this] { Loop(); });
      if (t) thread_ = std::move(*t);
    }
  }
  // Outside the lock: ending a context runs its callbacks here.
  if (end_run) end_run();
}

EventFollower::State EventFollower::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

void EventFollower::ReadLine(std::string_view line) {
  const bool changed = EventMayChangeState(line);
  std::lock_guard<std::mutex> lock(mu_);
  ++state_.lines;
  if (changed) ++state_.generation;
  cv_.notify_all();
}

void EventFollower::Changed() {
  std::lock_guard<std::mutex> lock(mu_);
  ++state_.generation;
  cv_.notify_all();
}

void EventFollower::Loop() {
  const base::Context& stop = stop_.ctx();
  auto delay = options_.first_delay;
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop.Done()) {
    const uint64_t target = target_;
    const Command engine = engine_;
    const base::ScopedContext run = base::WithCancel(stop);
    end_run_ = run.Canceller();
    ++state_.generation;
    ++state_.starts;
    state_.live = true;
    cv_.notify_all();
    lock.unlock();

    const auto began = base::Clock::now();
    LineReader reader(*this);
    // The end of the stream is the news here, whatever its reason: the
    // engine stopped, the client failed, or the follower ended it.
    (void)engine(run.ctx(), &reader, {"events", "--since", Since(), "--format", "{{json .}}"});

    lock.lock();
    end_run_ = nullptr;
    ++state_.generation;
    state_.live = false;
    cv_.notify_all();
    if (target_ != target) {
      delay = options_.first_delay;
      continue;
    }
    if (base::Clock::now() - began >= options_.steady_run) delay = options_.first_delay;
    const bool retarget =
        stop.WaitUntil(lock, cv_, base::Clock::now() + delay, [&] { return target_ != target; });
    delay = retarget ? options_.first_delay : std::min(delay * 2, options_.max_delay);
  }
}

}  // namespace wl::docker
