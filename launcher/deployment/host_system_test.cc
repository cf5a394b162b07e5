/*
 * Checks the two parsers with tables of literal texts, then the whole description against the
 * running machine and against planted files. The tables need nothing from the system. ThisComputer
 * needs a readable /etc/os-release and a kernel that counts available memory.
 */
#include "launcher/deployment/host_system.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "testing/support/temp_dir.h"

namespace wl::deployment {
namespace {

base::Context Bg() { return base::Context::Background(); }

TEST(HostSystem, PrettyNameReadsTheFilesQuoting) {
  struct Case {
    std::string name, os_release, pretty;
  };
  // Rows are C++ literals, so one backslash in the file is written as two here. In the escapes
  // row, \x stays as it is because x is not an escapable character.
  const std::vector<Case> cases = {
      {"double quotes", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"single quotes are literal", "PRETTY_NAME='Arch \"Linux\" \\$x'\n", "Arch \"Linux\" \\$x"},
      {"escapes inside double quotes", "PRETTY_NAME=\"A \\\"quoted\\\" \\$name \\\\ \\x\"\n",
       "A \"quoted\" $name \\ \\x"},
      {"a bare word, blanks around it", "  PRETTY_NAME=Alpine  \n", "Alpine"},
      {"the last assignment wins", "PRETTY_NAME=\"One\"\nPRETTY_NAME=\"Two\"\n", "Two"},
      {"a comment and a longer key do not count", "# PRETTY_NAME=\"No\"\nPRETTY_NAME_X=\"No\"\n", "Linux"},
      {"unset: the format's default", "NAME=Gentoo\n", "Linux"},
      {"empty: the default too", "PRETTY_NAME=\"\"\n", "Linux"},
      {"no line end at the end", "PRETTY_NAME=\"Fedora Linux 41\"", "Fedora Linux 41"},
  };
  for (const Case& c : cases) EXPECT_EQ(PrettyName(c.os_release), c.pretty) << c.name;
}

TEST(HostSystem, MemoryTextFromTheKernelsCount) {
  struct Case {
    std::string name, meminfo, text, error;
  };
  // A row with an error text expects failure and its text is not looked at; an empty error expects
  // success.
  const std::vector<Case> cases = {
      {"total and available", "MemTotal:       24682084 kB\nMemFree:        14732512 kB\nMemAvailable:   23145900 kB\n",
       "24,682,084 kB total, 23,145,900 kB available", ""},
      {"an old kernel counts no available memory", "MemTotal: 1024 kB\nMemFree: 12 kB\n", "1,024 kB total", ""},
      {"a key that only begins like it does not count", "MemTotalX: 5 kB\n", "",
       "no MemTotal in the kernel's memory count"},
      {"an unreadable number", "MemTotal: lots kB\n", "", "no MemTotal in the kernel's memory count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> got = MemoryText(c.meminfo);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.text);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(HostSystem, ThisComputer) {
  HostSystem got = ReadHostSystem(Bg());
  ASSERT_FALSE(got.error) << got.error.Text();
  base::Result<std::string> os = base::ReadFile("/etc/os-release");
  ASSERT_TRUE(os);
  struct utsname u;
  ASSERT_EQ(::uname(&u), 0);
  // The expected lines are built from a second reading of the same sources, so the test holds on
  // any distribution or kernel. Memory changes between readings, so below just its label and
  // wording are checked.
  const std::vector<std::string> lines = {
      "Distribution: " + PrettyName(*os),
      std::string("Kernel: ") + u.sysname + " " + u.release + " " + u.version + " " + u.machine,
  };
  EXPECT_TRUE(got.text.starts_with(lines[0] + "\n" + lines[1] + "\nMemory: ")) << got.text;
  EXPECT_NE(got.text.find(" kB available"), std::string::npos) << got.text;
}

TEST(HostSystem, WhatCannotBeReadIsLeftOutAndSaid) {
  test::TempDir dir;
  // The two parts fail at different steps: the missing file cannot be opened, while the empty one
  // is read but has no total.
  HostSystem got = ReadHostSystemFrom(Bg(), {.os_release = dir.Join("missing"), .meminfo = dir.Write("meminfo", "")});
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error.Text(), "read the distribution: open " + dir.Join("missing") +
                                  ": No such file or directory; read the memory: no MemTotal in the kernel's memory "
                                  "count");
  EXPECT_TRUE(got.text.starts_with("Kernel: ")) << got.text;
  // No line feed means the failed parts left not even an empty line behind.
  EXPECT_EQ(got.text.find('\n'), std::string::npos) << "the kernel alone: " << got.text;

  // An ended context: its error and nothing else.
  const base::ScopedContext ended = base::WithCancel(Bg());
  ended.Cancel();
  // The default paths could be read here, so the empty text shows that the context is checked
  // before any source.
  got = ReadHostSystemFrom(ended.ctx(), {});
  EXPECT_EQ(got.text, "");
  EXPECT_TRUE(base::Is(got.error, base::Canceled()));
}

}  // namespace
}  // namespace wl::deployment
