// A lock of what the test runs on this machine share (a fixed loopback
// port, say): an flock on a file in /tmp/wintrope-testbed, where the test
// beds keep theirs, so that it orders the tests of every run and build
// folder, where CTest's RESOURCE_LOCK orders those of one run only.
#pragma once

#include <string_view>

#include "base/fd.h"

namespace wl::test {

// Taken when made (waiting while another process holds it), given up when
// destroyed or when the process ends. A process forked without exec shares
// the lock and keeps it alive: such a child closes fd() first.
class BedLock {
 public:
  // name.lock in /tmp/wintrope-testbed. A failure fails the running test.
  explicit BedLock(std::string_view name);
  BedLock(const BedLock&) = delete;
  BedLock& operator=(const BedLock&) = delete;

  int fd() const { return fd_.Get(); }

 private:
  base::Fd fd_;
};

}  // namespace wl::test
