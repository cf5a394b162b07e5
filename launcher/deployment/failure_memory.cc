/*
 * Keeps one failed action behind a mutex: recording an outcome swaps or drops a shared pointer to
 * a const record, and a reader leaves with a reference of its own.
 */
#include "launcher/deployment/failure_memory.h"

#include <utility>

namespace wl::deployment {

void FailureMemory::RecordActionResult(std::string_view action, std::chrono::system_clock::time_point started,
                                       const base::Error& err) {
  std::shared_ptr<const ActionFailure> failure;
  // Built before the lock is taken, so formatting the record holds up no reader; null from here on
  // means success.
  if (err) failure = std::make_shared<const ActionFailure>(NewActionFailure(action, started, err));
  std::lock_guard<std::mutex> lock(mu_);
  if (failure) {
    last_failure_ = std::move(failure);
  } else if (StartsWintrope(action) || action == "setup" || (last_failure_ && last_failure_->action == action)) {
    last_failure_.reset();
  }
}

void FailureMemory::ForgetFailedStart() {
  std::lock_guard<std::mutex> lock(mu_);
  if (last_failure_ && StartsWintrope(last_failure_->action)) last_failure_.reset();
}

std::shared_ptr<const ActionFailure> FailureMemory::LastFailure() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_failure_;
}

}  // namespace wl::deployment
