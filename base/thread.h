// Starting a thread without an exception: a system out of threads gives an
// error value that the caller can answer by undoing what it had begun,
// instead of a std::system_error thrown through it.
#pragma once

#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/errors.h"
#include "base/files.h"

namespace wl::base {

// How a component starts its threads; tests pass one that fails.
using ThreadStarter = std::function<Result<std::thread>(std::function<void()> fn)>;

// Starts fn on a new thread, or gives "start a thread: <the system's reason>".
inline Result<std::thread> StartThread(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return Fail(SystemError("start a thread", e.code().value()));
  }
}

}  // namespace wl::base
