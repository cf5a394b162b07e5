// Owned file descriptors. Every descriptor the launcher opens is O_CLOEXEC, so
// that a program it starts inherits none of them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"

namespace wl::base {

// A descriptor that closes itself when it goes out of scope. Move-only; -1
// holds nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int Get() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (a failure there is not reported) and holds fd.
  void Reset(int fd = -1);
  // Closes now and says how that went: 0, or the errno of the failure. Linux
  // frees the descriptor even when close fails, so it is released either way.
  [[nodiscard]] int Close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added. Fails with "open <path>: <reason>", keeping
// errno (see Errno).
Result<Fd> OpenFile(const std::string& path, int flags, mode_t mode = 0);

// Writes all of bytes, again after short writes and interruptions. Returns 0
// or the errno of the write that failed; *written, when given, counts what
// reached the descriptor either way.
[[nodiscard]] int WriteAll(int fd, std::string_view bytes, size_t* written = nullptr);

#ifndef _WIN32
// The same for a blocking socket, without SIGPIPE when the peer has gone
// (test programs and benchmarks do not ignore it): 0 or the errno.
[[nodiscard]] int SendAll(int fd, std::string_view bytes);

// How long a loop that accepts connections waits before it accepts again
// after accept failed with err: not at all after an interruption or a peer
// that left before it was taken; a moment when descriptors, memory or
// buffers ran out, which connections closing mend; longer after any other
// failure. The listener stays readable meanwhile, so a loop that polls it
// would otherwise spin; only closing should end the loop.
std::chrono::milliseconds AcceptPause(int err);

// The runs of accept failures of one loop, which it reports once each. A
// success between two failures does not end a run: descriptors that come
// free one at a time let single connections through while the loop is
// still short of them. A run ends once no failure came for a minute. Not
// thread-safe: the loop's own.
class AcceptFailures {
 public:
  // Notes a failure at now; true when it begins a run.
  bool Begins(std::chrono::steady_clock::time_point now);

 private:
  std::chrono::steady_clock::time_point last_{};
  bool any_ = false;
};
#endif

}  // namespace wl::base
