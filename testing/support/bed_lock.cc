/*
 * Opens or creates the named file and takes an exclusive flock on it, which lasts as long as fd_
 * keeps that file open.
 */
#include "testing/support/bed_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"

namespace wl::test {

BedLock::BedLock(std::string_view name) {
  const std::string dir = "/tmp/wintrope-testbed";
  EXPECT_FALSE(base::MakeDirs(dir, 0755));
  const std::string path = dir + "/" + std::string(name) + ".lock";
  base::Result<base::Fd> fd = base::OpenFile(path, O_RDWR | O_CREAT, 0644);
  EXPECT_TRUE(fd) << fd.error().Text();
  if (!fd) return;
  fd_ = std::move(*fd);
  int locked;
  // A signal can interrupt the wait; EINTR is no failure, so flock is tried again.
  do {
    locked = ::flock(fd_.Get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  EXPECT_EQ(locked, 0) << path << ": " << std::strerror(errno);
}

}  // namespace wl::test
