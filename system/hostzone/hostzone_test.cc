/*
 * Checks the zone-name rules on a table, the handling of library answers on made-up ones, and the
 * real ICU lookup in child processes that each set their own TZ. A child sends the name it got
 * back through a pipe, and the comparison happens in the parent.
 */
#include "system/hostzone/hostzone.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "base/fd.h"

namespace wl::hostzone {
namespace {

TEST(ZoneName, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"Europe/Berlin", "Europe/Berlin"},
      {"America/Argentina/Buenos_Aires", "America/Argentina/Buenos_Aires"},
      {":Europe/Berlin", "Europe/Berlin"},
      {"/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
      {"  Etc/GMT+1\n", "Etc/GMT+1"},
      {"Etc/Unknown", ""},
      {"Europe/New York", ""},
      {"1Europe/Berlin", ""},
      {"Europe//Berlin", ""},
      {"../etc/passwd", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ZoneName(in), want) << in;
}

TEST(Name, LibraryAnswers) {
  auto answer = [](int status, std::u16string units, int length) -> ZoneSource {
    return [=] { return std::optional<LibraryAnswer>(LibraryAnswer{status, units, length}); };
  };
  EXPECT_EQ(NameFrom(answer(0, u"Europe/Berlin", 13)), "Europe/Berlin");
  EXPECT_EQ(NameFrom(answer(-127, u"Europe/Berlin", 13)), "Europe/Berlin");  // a warning is fine
  EXPECT_EQ(NameFrom(answer(1, u"Europe/Berlin", 13)), "");
  EXPECT_EQ(NameFrom(answer(0, u"", 0)), "");
  // 129 is one more than the capacity, so the answer is refused by its length alone.
  EXPECT_EQ(NameFrom(answer(0, u"x", 129)), "");
  // The explicit count of 15 (10 letters of the name, the NUL, 4 of "junk") keeps the NUL inside
  // the string; the name must end there.
  EXPECT_EQ(NameFrom(answer(0, std::u16string(u"Asia/Tokyo\0junk", 15), 15)), "Asia/Tokyo");
  EXPECT_EQ(NameFrom([] { return std::optional<LibraryAnswer>(); }), "");
}

// ICU keeps the default zone for the life of a process, so each TZ is asked in
// a child of its own.
std::string NameInChild(const char* tz) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  base::Fd from_child(fds[0]), to_parent(fds[1]);
  pid_t pid = fork();
  if (pid == 0) {
    from_child.Reset();
    setenv("TZ", tz, 1);
    std::string n = Name();
    if (base::WriteAll(to_parent.Get(), n) != 0) _exit(2);
    // _exit leaves without running the exit handlers or flushing the stdio buffers copied from the
    // parent by fork.
    _exit(0);
  }
  // The parent must close its own write end first, or the read loop would never see the end of the
  // pipe.
  to_parent.Reset();
  std::string out;
  char buf[256];
  ssize_t r;
  while ((r = read(from_child.Get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
  int status;
  waitpid(pid, &status, 0);
  return out;
}

TEST(Name, SystemIcuFollowsTz) {
  EXPECT_EQ(NameInChild("Europe/Berlin"), "Europe/Berlin");
  EXPECT_EQ(NameInChild(":Asia/Tokyo"), "Asia/Tokyo");
  EXPECT_EQ(NameInChild("/usr/share/zoneinfo/America/Argentina/Buenos_Aires"), "America/Argentina/Buenos_Aires");
}

}  // namespace
}  // namespace wl::hostzone
