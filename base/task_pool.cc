#include "base/task_pool.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread.h"

namespace wl::base {

struct TaskPool::State {
  std::mutex mu;
  std::condition_variable work;  // a task queued, or the end
  std::condition_variable done;  // a task or a thread ended
  std::deque<std::function<void()>> queue;
  std::map<std::thread::id, std::thread> threads;  // running or idle
  std::vector<std::thread> ended;                  // to join
  size_t idle = 0;
  size_t running = 0;  // tasks queued or running
  uint64_t finished = 0;    // tasks ended, ever
  uint64_t trimmed_at = 0;  // finished at the last release of freed memory
  bool stopping = false;
  std::chrono::milliseconds idle_limit;
};

namespace {

// Freed pages stay resident in the allocator's arenas after the threads
// that used them have ended: a burst of browser connections would keep its
// peak for the life of the process.
void ReleaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void Work(const std::shared_ptr<TaskPool::State>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    ++s->idle;
    s->work.wait_for(lock, s->idle_limit, [&] { return !s->queue.empty() || s->stopping; });
    --s->idle;
    if (s->queue.empty()) break;
    std::function<void()> fn = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    fn();
    // What the task holds goes before it counts as ended.
    fn = nullptr;
    lock.lock();
    --s->running;
    ++s->finished;
    s->done.notify_all();
  }
  // A thread idle for its limit ends a burst: what the tasks freed since the
  // last release goes back once, not once for every thread of the burst.
  const bool release = !s->stopping && s->finished != s->trimmed_at;
  if (release) s->trimmed_at = s->finished;
  auto self = s->threads.find(std::this_thread::get_id());
  if (self != s->threads.end()) {
    s->ended.push_back(std::move(self->second));
    s->threads.erase(self);
  }
  s->done.notify_all();
  lock.unlock();
  if (release) ReleaseFreedMemory();
}

}  // namespace

TaskPool::TaskPool(std::chrono::milliseconds idle_limit) : state_(std::make_shared<State>()) {
  state_->idle_limit = idle_limit;
}

TaskPool::~TaskPool() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->work.notify_all();
  std::vector<std::thread> ended = std::move(state_->ended);
  for (auto& [id, t] : state_->threads) t.detach();
  state_->threads.clear();
  lock.unlock();
  for (std::thread& t : ended) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

Error TaskPool::Run(std::function<void()> fn) {
  std::shared_ptr<State> s = state_;
  std::unique_lock lock(s->mu);
  if (s->stopping) return New("the task pool has stopped");
  // Threads that ended are joined here, so that the pool keeps no more of
  // them than it runs.
  std::vector<std::thread> ended = std::move(s->ended);
  s->ended.clear();
  s->queue.push_back(std::move(fn));
  ++s->running;
  if (s->idle >= s->queue.size()) {
    s->work.notify_one();
  } else {
    Result<std::thread> t = StartThread([s] { Work(s); });
    if (!t) {
      s->queue.pop_back();
      --s->running;
      lock.unlock();
      for (std::thread& e : ended) e.join();
      return t.error();
    }
    std::thread::id id = t->get_id();
    s->threads.emplace(id, std::move(*t));
  }
  lock.unlock();
  for (std::thread& e : ended) e.join();
  return {};
}

void BoundAllocatorArenas() {
#if defined(__GLIBC__)
  // The browser tunnel's copies mostly wait on sockets: sharing a few
  // arenas costs them no speed, as its benchmark shows.
  constexpr int kArenas = 4;
  mallopt(M_ARENA_MAX, kArenas);
#endif
}

void TaskPool::Wait() {
  std::unique_lock lock(state_->mu);
  state_->done.wait(lock, [&] { return state_->running == 0; });
}

void TaskPool::Join() {
  std::unique_lock lock(state_->mu);
  state_->done.wait(lock, [&] { return state_->running == 0; });
  state_->stopping = true;
  state_->work.notify_all();
  state_->done.wait(lock, [&] { return state_->threads.empty(); });
  std::vector<std::thread> ended = std::move(state_->ended);
  state_->ended.clear();
  lock.unlock();
  for (std::thread& t : ended) t.join();
}

}  // namespace wl::base
