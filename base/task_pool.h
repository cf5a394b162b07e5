// Threads that outlive their tasks: a burst of short tasks (a browser opens
// a hundred connections at once) reuses the threads of the tasks before it
// instead of creating, and later unmapping, a thread for each, which costs
// every core a page-table flush. Once a burst is over and its threads end,
// the memory its tasks freed goes back to the system.
//
// Thread-safe. A task may run further tasks; Join must not be called from a
// task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/errors.h"

namespace wl::base {

class TaskPool {
 public:
  // A thread left idle for idle_limit ends.
  explicit TaskPool(std::chrono::milliseconds idle_limit = std::chrono::seconds(10));
  // Without a Join first, running tasks end on their own threads, which are
  // then let go (the pool may be destroyed by one of its own tasks).
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs fn on an idle thread, or on a new one; fails when no thread can
  // start or Join has begun, and fn is then not run.
  Error Run(std::function<void()> fn);
  // Waits until no task runs (those that tasks start included).
  void Wait();
  // Waits until no task runs, then ends every thread and joins it. Threads
  // are joined, not let go, so that their exit handlers (OpenSSL's among
  // them) never race the process's exit.
  void Join();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Lets the process's threads share a few allocator arenas instead of one
// each (up to eight per core): what a burst of threads freed stays resident
// in their arenas, and the fewer there are, the less stays. Called at the
// start of the program, before it starts a thread.
void BoundAllocatorArenas();

}  // namespace wl::base
