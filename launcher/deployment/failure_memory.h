// The last failed action, kept in memory so that the status can show it and
// explain a failed start. Never more than one; a restart forgets it.
//
// Locks: mu_ guards the one record; it is held only to replace or copy the
// pointer, never across Docker, file or HTTP work, and no other lock is taken
// under it. Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/errors.h"
#include "launcher/deployment/failures.h"

namespace wl::deployment {

class FailureMemory {
 public:
  // Keeps the outcome of an action that started at started: a failure
  // replaces the last one; a success clears it when the action starts
  // Wintrope or is "setup", else only when it was the same action's.
  void RecordActionResult(std::string_view action, std::chrono::system_clock::time_point started,
                          const base::Error& err);
  // Clears the last failure when it was one of the actions that start
  // Wintrope: the browser address answering shows it is over.
  void ForgetFailedStart();
  // The last failure, or null. The record itself never changes.
  std::shared_ptr<const ActionFailure> LastFailure() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const ActionFailure> last_failure_;  // guarded by mu_
};

}  // namespace wl::deployment
