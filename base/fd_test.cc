/*
 * Follows real descriptors through ownership changes, opening and writing. Ownership is checked by
 * asking the kernel whether a raw number is still open, and write failures are provoked with a
 * full device and an invalid descriptor. It needs Linux facilities such as pipe2 and /dev/full.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/files.h"

namespace wl::base {
namespace {

// Reading the descriptor flags changes nothing and fails for a number that is not open.
bool IsOpenDescriptor(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

Fd DevNull() {
  Result<Fd> fd = OpenFile("/dev/null", O_RDONLY);
  EXPECT_TRUE(fd) << fd.error().Text();
  return fd ? std::move(*fd) : Fd();
}

TEST(Fd, OwnsExactlyOneDescriptor) {
  int raw = -1;
  {
    Fd f = DevNull();
    raw = f.Get();
    ASSERT_TRUE(IsOpenDescriptor(raw));
  }
  // Nothing may open a descriptor between the close and this check, as the kernel would hand out
  // the same number again.
  EXPECT_FALSE(IsOpenDescriptor(raw)) << "closed with its owner";

  Fd given = DevNull();
  raw = given.Release();
  EXPECT_FALSE(given.IsOpen());
  EXPECT_TRUE(IsOpenDescriptor(raw)) << "a released descriptor stays open";
  ::close(raw);

  Fd target = DevNull(), source = DevNull();
  const int old = target.Get(), moved = source.Get();
  target = std::move(source);
  EXPECT_FALSE(IsOpenDescriptor(old)) << "the replaced descriptor is closed";
  EXPECT_EQ(target.Get(), moved);
  EXPECT_FALSE(source.IsOpen());
  EXPECT_TRUE(IsOpenDescriptor(moved));

  Fd again = DevNull();
  const int before = again.Get();
  again.Reset(again.Get());  // taking what it holds closes nothing
  EXPECT_TRUE(IsOpenDescriptor(before));
  again.Reset();
  EXPECT_FALSE(IsOpenDescriptor(before));

  Fd closing = DevNull();
  EXPECT_EQ(closing.Close(), 0);
  EXPECT_FALSE(closing.IsOpen());
  // The first Close left -1 behind, so this one reports EBADF without reaching the system call.
  EXPECT_EQ(closing.Close(), EBADF);
}

TEST(OpenFile, AddsCloseOnExecAndKeepsTheReason) {
  Fd f = DevNull();
  EXPECT_TRUE(::fcntl(f.Get(), F_GETFD) & FD_CLOEXEC);

  const std::string missing = ::testing::TempDir() + "/wl-fd-missing/none";
  Result<Fd> none = OpenFile(missing, O_RDONLY);
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNotExist(none.error()));
  EXPECT_EQ(none.error().Text(), "open " + missing + ": No such file or directory");
}

TEST(WriteAll, WritesEverythingOrSaysWhy) {
  // More than a pipe holds: the writes come back short and go on.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  Fd read_end(ends[0]), write_end(ends[1]);
  const std::string big(4 << 20, 'x');
  std::string got;
  // The reader has to run alongside: with nobody draining the pipe, WriteAll would block once it
  // is full.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(read_end.Get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  size_t written = 0;
  EXPECT_EQ(WriteAll(write_end.Get(), big, &written), 0);
  // Closing the write end gives the reader its end of file; otherwise join would wait forever.
  // After join, got can be read without a lock.
  write_end.Reset();
  reader.join();
  EXPECT_EQ(written, big.size());
  EXPECT_EQ(got, big);

  struct Case {
    const char* name;
    int fd;
    int err;
  };
  // This device opens normally but fails writes with ENOSPC.
  Result<Fd> full = OpenFile("/dev/full", O_WRONLY);
  ASSERT_TRUE(full) << full.error().Text();
  const Case cases[] = {{"a full device", full->Get(), ENOSPC}, {"no descriptor", -1, EBADF}};
  for (const Case& c : cases) {
    // A stale value shows that WriteAll sets the count on failure too.
    written = 99;
    EXPECT_EQ(WriteAll(c.fd, "abc", &written), c.err) << c.name;
    EXPECT_EQ(written, 0u) << c.name;
  }
}

}  // namespace
}  // namespace wl::base
