// The prerequisite inspection against a scripted server: every probe's
// answer, the thresholds, the texts and the summary; and the parsers.
#include "launcher/remotedeployment/inspection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "launcher/remotedeployment/scripted_connection_for_test.h"
#include "shell/record.h"

namespace wl::remotedeployment {
namespace {

using test::Exit;
using test::ScriptedConnection;
using ::testing::HasSubstr;
using ::testing::Not;

}  // namespace

// GoogleTest finds PrintTo by argument-dependent lookup, which does not look inside an unnamed
// namespace. That is why the unnamed namespace is closed before these two functions and opened
// again after them. Moved inside it, they would no longer be picked up and a failed comparison
// would print raw bytes.
void PrintTo(const Check& c, std::ostream* os) { *os << c.name << " | " << c.status << " | " << c.message; }
void PrintTo(const Inspection& i, std::ostream* os) {
  *os << "ready=" << i.ready << " summary=" << i.summary;
  // Each check goes on its own line in the field order of PrintTo for a Check, so in a failed
  // comparison of two inspections the differing check can be found by eye.
  for (const Check& c : i.checks) *os << "\n  " << c.name << " | " << c.status << " | " << c.message;
}

namespace {

// The commands from here to kEngine are whole texts, compared character for character with what
// Inspect runs. A change of wording, quoting or spacing in a probe has to be made here as well.
const std::string kOsRelease = "cat /etc/os-release";
const std::string kMachine = "uname -m";
const std::string kWho = "id -u";
const std::string kSystemd = "test -d /run/systemd/system";
const std::string kApt = "command -v apt-get";
// The second field of the MemTotal line is a count of KiB, so the scripted answers are bare
// numbers without a unit.
const std::string kMemory = "awk '/^MemTotal:/ {print $2}' /proc/meminfo";
// With -P each file system is to take one line, and -k makes the blocks 1024 bytes, so the
// available column can be read directly as KiB.
const std::string kDisk = "df -Pk /var/lib";
const std::string kDocker = "command -v docker";
// Unsetting the variables and naming the socket makes the engine on the server itself answer, not
// one that the session's environment points to. The text starts with env so that a sudo prefix can
// stand directly before it.
const std::string kEngine =
    "env -u DOCKER_CONTEXT -u DOCKER_HOST -u DOCKER_TLS -u DOCKER_TLS_VERIFY -u DOCKER_CERT_PATH docker --host "
    "unix:///var/run/docker.sock info --format '{{json .}}'";

// The available column is taken as text, not as a number, so that tests can also put in values a
// parser must refuse, such as "-1" or "12k".
std::string Df(std::string_view available) {
  return fmt::format(
      "Filesystem     1024-blocks     Used Available Capacity Mounted on\n"
      "/dev/sda1        102687672 26170652 {}      27% /\n",
      available);
}

// Doubled braces are fmt's way to write one literal brace. ServerVersion always comes out as a
// JSON string here, so the case with a numeric version writes its own JSON. The keys besides
// ServerVersion and OSType are ones the inspection has to pass over.
std::string EngineInfo(std::string_view version, std::string_view os = "linux") {
  return fmt::format(R"({{"ID":"x","Containers":0,"ServerVersion":"{}","OSType":"{}","Driver":"overlay2"}})" "\n",
                     version, os);
}

// A root session on a server that meets every requirement.
void ScriptReadyServer(ScriptedConnection& c) {
  // PRETTY_NAME carries the point release 24.04.1, yet the expected check says "Ubuntu 24.04 LTS".
  // The text is therefore built from ID and VERSION_ID, and copying PRETTY_NAME would fail the
  // tests.
  c.On(kOsRelease, std::string("PRETTY_NAME=\"Ubuntu 24.04.1 LTS\"\nNAME=\"Ubuntu\"\nVERSION_ID=\"24.04\"\n"
                               "ID=ubuntu\nID_LIKE=debian\n"));
  c.On(kMachine, std::string("x86_64\n"));
  c.On(kWho, std::string("0\n"));
  // A successful "test -d" prints nothing, so the empty output must count as a pass: the exit
  // status decides, not the text.
  c.On(kSystemd, std::string());
  c.On(kApt, std::string("/usr/bin/apt-get\n"));
  // Sizes are shown after dividing the KiB by 1048576: 3984588 gives 3.79999, printed as 3.8, and
  // the 75917312 below gives 72.4004, printed as 72.4.
  c.On(kMemory, std::string("3984588\n"));  // 3.8 GiB
  c.On(kDisk, Df("75917312"));              // 72.4 GiB
  c.On(kDocker, std::string("/usr/bin/docker\n"));
  c.On(kEngine, EngineInfo("28.0.0"));
}

// The order is part of the expectation, since inspections are compared as a whole and other tests
// pick checks by position: 2 is administrative access, 7 is Docker. The names serve as keys when
// the table test replaces single checks.
const std::vector<Check> kReadyChecks = {
    {"Operating system", "passed", "Ubuntu 24.04 LTS"},
    {"Processor", "passed", "x86_64"},
    {"Administrative access", "passed", "Root access is available."},
    {"System services", "passed", "systemd is available."},
    {"Package manager", "passed", "APT is available."},
    {"Memory", "info", "3.8 GiB installed"},
    {"Storage", "info", "72.4 GiB available on the filesystem containing /var/lib"},
    {"Docker", "passed", "Docker Engine 28.0.0 is available."},
};
// The summary joins system, memory and free disk with a middle dot. Processor, services, packages
// and Docker do not appear in it, so cases that change just those expect this same text.
const std::string kReadySummary = "Ubuntu 24.04 LTS \u00b7 3.8 GiB memory \u00b7 72.4 GiB free";

// The background context never ends, so an error here is a failure of the test. An ASSERT cannot
// be used in a function that returns a value; the empty Inspection stands in instead, so the
// result is not dereferenced when there is none.
Inspection MustInspect(ScriptedConnection& c, std::string_view sudo_password = "", bool installed = false) {
  base::Result<Inspection> got = Inspect(base::Context::Background(), c, sudo_password, installed);
  EXPECT_TRUE(got) << got.error().Text();
  return got ? *got : Inspection{};
}

TEST(Inspect, AServerThatMeetsEveryRequirement) {
  ScriptedConnection c;
  ScriptReadyServer(c);
  EXPECT_EQ(MustInspect(c), (Inspection{.ready = true, .summary = kReadySummary, .checks = kReadyChecks}));
  // Nine commands make eight checks, because Docker takes two: whether the program exists, then
  // what its engine says. The exact list also shows that a root session runs no sudo command.
  std::vector<std::string> commands;
  for (const auto& r : c.ran()) commands.push_back(r.command);
  EXPECT_EQ(commands, (std::vector<std::string>{kOsRelease, kMachine, kWho, kSystemd, kApt, kMemory, kDisk, kDocker,
                                                kEngine}));
}

TEST(Inspect, ThresholdsAndTexts) {
  // The sizes in the rows sit right at the limits. Memory: 1.8 GiB is 1887436.8 KiB, so 1887436
  // passes and 1887435 is blocked, though both print as 1.8 GiB. Disk: 10485760 is 10 GiB, enough
  // but with a warning; one KiB less is blocked and still prints as 10.0; 20971520 is 20 GiB and
  // draws no warning.
  struct Case {
    std::string name;
    // How a probe fails can matter. For "command -v docker", status 1 means Docker is absent,
    // which setup can mend, so the check is an action. A deadline or status 2 leaves the question
    // open and blocks. For systemd, APT, memory and disk a failed command blocks outright.
    std::function<void(ScriptedConnection&)> script;
    // Matching is by name alone: an entry whose name is not in kReadyChecks replaces nothing and
    // goes unnoticed, so spell it exactly.
    std::vector<Check> changed;  // replacing the ready server's check of the same name
    // A blocked part drops out of the summary even when its size was read, while a warning stays
    // in. The rounding rows work as a pair: 0.25 becomes 0.2 and 15.75 becomes 15.8, which neither
    // plain rounding up nor cutting off would give together.
    std::string summary;
    // True lowers the size limits but does not remove them: 262144 KiB of memory and 5 GiB of disk
    // get through, while a memory reading of 0 and a full disk still block.
    bool installed = false;
  } cases[] = {
      // Operating system.
      {"ID and version unquoted, 26.04",
       [](ScriptedConnection& c) { c.On(kOsRelease, std::string("ID=ubuntu\nVERSION_ID=26.04")); },
       {{"Operating system", "passed", "Ubuntu 26.04 LTS"}},
       "Ubuntu 26.04 LTS \u00b7 3.8 GiB memory \u00b7 72.4 GiB free"},
      {"a point release",
       [](ScriptedConnection& c) { c.On(kOsRelease, std::string("ID=ubuntu\nVERSION_ID='24.04.1'\n")); },
       {{"Operating system", "blocked", "Ubuntu Server 24.04 or 26.04 LTS is required. Found ubuntu 24.04.1."}},
       "3.8 GiB memory \u00b7 72.4 GiB free"},
      {"Debian",
       [](ScriptedConnection& c) { c.On(kOsRelease, std::string("ID=debian\nVERSION_ID=\"12\"\n")); },
       {{"Operating system", "blocked", "Ubuntu Server 24.04 or 26.04 LTS is required. Found debian 12."}},
       "3.8 GiB memory \u00b7 72.4 GiB free"},
      {"no version",
       [](ScriptedConnection& c) { c.On(kOsRelease, std::string("ID=ubuntu\nVERSION_ID=\"\"\n")); },
       {{"Operating system", "blocked", "Could not identify the operating system."}},
       "3.8 GiB memory \u00b7 72.4 GiB free"},
      {"os-release unreadable", [](ScriptedConnection& c) { c.On(kOsRelease, base::Fail(Exit(1))); },
       {{"Operating system", "blocked", "Could not identify the operating system."}},
       "3.8 GiB memory \u00b7 72.4 GiB free"},
      // Processor.
      {"ARM64", [](ScriptedConnection& c) { c.On(kMachine, std::string("aarch64\n")); },
       {{"Processor", "passed", "aarch64"}}, kReadySummary},
      {"32-bit ARM", [](ScriptedConnection& c) { c.On(kMachine, std::string("armv7l\n")); },
       {{"Processor", "blocked", "An x86-64 or ARM64 processor is required."}}, kReadySummary},
      {"uname fails", [](ScriptedConnection& c) { c.On(kMachine, base::Fail("remote command did not complete")); },
       {{"Processor", "blocked", "An x86-64 or ARM64 processor is required."}}, kReadySummary},
      // Services and packages.
      {"no systemd", [](ScriptedConnection& c) { c.On(kSystemd, base::Fail(Exit(1))); },
       {{"System services", "blocked", "A running systemd system is required to keep Docker running after a restart."}},
       kReadySummary},
      {"no APT", [](ScriptedConnection& c) { c.On(kApt, base::Fail(Exit(127))); },
       {{"Package manager", "blocked", "APT is required to install Docker."}}, kReadySummary},
      // Memory.
      {"memory one KiB short", [](ScriptedConnection& c) { c.On(kMemory, std::string("1887435\n")); },
       {{"Memory", "blocked", "Wintrope needs a server with at least 2 GB of memory. This one has 1.8 GiB."}},
       "Ubuntu 24.04 LTS \u00b7 72.4 GiB free"},
      {"memory at the threshold", [](ScriptedConnection& c) { c.On(kMemory, std::string("1887436")); },
       {{"Memory", "info", "1.8 GiB installed"}}, "Ubuntu 24.04 LTS \u00b7 1.8 GiB memory \u00b7 72.4 GiB free"},
      {"little memory on an installed server", [](ScriptedConnection& c) { c.On(kMemory, std::string("262144\n")); },
       // 0.25 GiB exactly: the tie goes to the even digit.
       {{"Memory", "info", "0.2 GiB installed"}}, "Ubuntu 24.04 LTS \u00b7 0.2 GiB memory \u00b7 72.4 GiB free", true},
      {"a tie rounding up", [](ScriptedConnection& c) { c.On(kMemory, std::string("16515072\n")); },
       {{"Memory", "info", "15.8 GiB installed"}}, "Ubuntu 24.04 LTS \u00b7 15.8 GiB memory \u00b7 72.4 GiB free"},
      {"no memory even when installed", [](ScriptedConnection& c) { c.On(kMemory, std::string("0\n")); },
       {{"Memory", "blocked", "Could not read the server's memory capacity."}}, "Ubuntu 24.04 LTS \u00b7 72.4 GiB free",
       true},
      {"memory not a number", [](ScriptedConnection& c) { c.On(kMemory, std::string("-5\n")); },
       {{"Memory", "blocked", "Could not read the server's memory capacity."}}, "Ubuntu 24.04 LTS \u00b7 72.4 GiB free"},
      {"memory probe fails", [](ScriptedConnection& c) { c.On(kMemory, base::Fail(base::DeadlineExceeded())); },
       {{"Memory", "blocked", "Could not read the server's memory capacity."}}, "Ubuntu 24.04 LTS \u00b7 72.4 GiB free"},
      // Storage.
      {"disk one KiB short", [](ScriptedConnection& c) { c.On(kDisk, Df("10485759")); },
       {{"Storage", "blocked",
         "Wintrope needs at least 10 GB free to set up. 10.0 GiB is free on the filesystem containing /var/lib."}},
       "Ubuntu 24.04 LTS \u00b7 3.8 GiB memory"},
      {"disk at the minimum", [](ScriptedConnection& c) { c.On(kDisk, Df("10485760")); },
       {{"Storage", "warning",
         "Only 10.0 GiB is free on the filesystem containing /var/lib. Conversations and updates need room to grow, "
         "so 20 GB or more is better."}},
       "Ubuntu 24.04 LTS \u00b7 3.8 GiB memory \u00b7 10.0 GiB free"},
      {"disk at the recommendation", [](ScriptedConnection& c) { c.On(kDisk, Df("20971520")); },
       {{"Storage", "info", "20.0 GiB available on the filesystem containing /var/lib"}},
       "Ubuntu 24.04 LTS \u00b7 3.8 GiB memory \u00b7 20.0 GiB free"},
      {"5 GiB on an installed server", [](ScriptedConnection& c) { c.On(kDisk, Df("5242880")); },
       {{"Storage", "warning",
         "Only 5.0 GiB is free on the filesystem containing /var/lib. Conversations and updates need room to grow, "
         "so 20 GB or more is better."}},
       "Ubuntu 24.04 LTS \u00b7 3.8 GiB memory \u00b7 5.0 GiB free", true},
      {"a full disk on an installed server", [](ScriptedConnection& c) { c.On(kDisk, Df("0")); },
       {{"Storage", "blocked", "The filesystem containing /var/lib is full."}}, "Ubuntu 24.04 LTS \u00b7 3.8 GiB memory",
       true},
      {"df wraps a long device name",
       [](ScriptedConnection& c) {
         // Wrapped output has three lines where a header and one record are expected. Reading it
         // anyway would be off by one column: the fourth field of the last line is "27%", not the
         // free space. The check therefore reports an unreadable value.
         c.On(kDisk, std::string("Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                                 "/dev/mapper/a-very-long-volume-name\n 102687672 26170652 75917312 27% /\n"));
       },
       {{"Storage", "blocked", "Could not read free space on the filesystem containing /var/lib."}},
       "Ubuntu 24.04 LTS \u00b7 3.8 GiB memory"},
      {"df fails", [](ScriptedConnection& c) { c.On(kDisk, base::Fail(Exit(1))); },
       {{"Storage", "blocked", "Could not read free space on the filesystem containing /var/lib."}},
       "Ubuntu 24.04 LTS \u00b7 3.8 GiB memory"},
      // Docker.
      {"no Docker", [](ScriptedConnection& c) { c.On(kDocker, base::Fail(Exit(1))); },
       {{"Docker", "action", "Docker needs to be installed during setup."}}, kReadySummary},
      {"the Docker probe outlives its limit",
       [](ScriptedConnection& c) { c.On(kDocker, base::Fail(base::DeadlineExceeded())); },
       {{"Docker", "blocked", "Could not check whether Docker is installed. Check the connection and try again."}},
       kReadySummary},
      {"the Docker probe ends with another status", [](ScriptedConnection& c) { c.On(kDocker, base::Fail(Exit(2))); },
       {{"Docker", "blocked", "Could not check whether Docker is installed. Check the connection and try again."}},
       kReadySummary},
      {"engine 27", [](ScriptedConnection& c) { c.On(kEngine, EngineInfo("27.5.1")); },
       {{"Docker", "blocked", "Docker Engine 28 or newer running Linux containers is required."}}, kReadySummary},
      {"Windows containers", [](ScriptedConnection& c) { c.On(kEngine, EngineInfo("28.1.1", "windows")); },
       {{"Docker", "blocked", "Docker Engine 28 or newer running Linux containers is required."}}, kReadySummary},
      {"keys in another case, the later one winning",
       [](ScriptedConnection& c) {
         // Keys match whatever their case, and the last one counts. The first version, 20.10.24,
         // would be blocked as older than 28; the second passes on its major number 29, and its
         // "-rc.1" ending is kept in the message.
         c.On(kEngine, std::string(R"({"serverversion":"20.10.24","SERVERVERSION":"29.0.1-rc.1","ostype":"linux"})"));
       },
       {{"Docker", "passed", "Docker Engine 29.0.1-rc.1 is available."}}, kReadySummary},
      {"the engine does not answer", [](ScriptedConnection& c) { c.On(kEngine, base::Fail(Exit(1))); },
       {{"Docker", "blocked", "Docker is installed, but its engine could not be checked. Start it and check again."}},
       kReadySummary},
      {"engine output is not JSON", [](ScriptedConnection& c) { c.On(kEngine, std::string("Client: Docker\n")); },
       {{"Docker", "blocked", "Docker is installed, but its engine could not be checked. Start it and check again."}},
       kReadySummary},
      {"a version that is no number",
       [](ScriptedConnection& c) { c.On(kEngine, std::string(R"({"ServerVersion":"dev","OSType":"linux"})")); },
       {{"Docker", "blocked", "Docker is installed, but its engine could not be checked. Start it and check again."}},
       kReadySummary},
      {"a version that is not a text",
       [](ScriptedConnection& c) { c.On(kEngine, std::string(R"({"ServerVersion":28,"OSType":"linux"})")); },
       {{"Docker", "blocked", "Docker is installed, but its engine could not be checked. Start it and check again."}},
       kReadySummary},
      // The summary keeps what passed.
      {"system and memory blocked",
       [](ScriptedConnection& c) {
         // Two answers change at once, to show that one blocked check does not stop the later
         // ones. With system and memory gone, the summary is the storage part alone, without a
         // leading separator.
         c.On(kOsRelease, std::string("ID=fedora\nVERSION_ID=41\n"));
         c.On(kMemory, std::string("1048576\n"));
       },
       {{"Operating system", "blocked", "Ubuntu Server 24.04 or 26.04 LTS is required. Found fedora 41."},
        {"Memory", "blocked", "Wintrope needs a server with at least 2 GB of memory. This one has 1.0 GiB."}},
       "72.4 GiB free"},
      {"all three blocked",
       [](ScriptedConnection& c) {
         // Here the commands succeed but print nothing, and the findings are the same as for
         // commands that fail. With no part left, the summary is an empty text.
         c.On(kOsRelease, std::string(""));
         c.On(kMemory, std::string(""));
         c.On(kDisk, std::string(""));
       },
       {{"Operating system", "blocked", "Could not identify the operating system."},
        {"Memory", "blocked", "Could not read the server's memory capacity."},
        {"Storage", "blocked", "Could not read free space on the filesystem containing /var/lib."}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each row keeps one row's answers and recorded commands out of the next.
    ScriptedConnection conn;
    ScriptReadyServer(conn);
    // This has to follow ScriptReadyServer: the row sets its own answer for a command already
    // scripted, and the later answer must be the one that holds.
    c.script(conn);
    Inspection want{.ready = true, .summary = c.summary, .checks = kReadyChecks};
    for (const Check& change : c.changed) {
      for (Check& check : want.checks) {
        if (check.name == change.name) check = change;
      }
    }
    // Readiness is worked out after the replacements, so rows need not state it. Just "blocked"
    // clears it: the row without Docker has the status "action" and still expects ready to be
    // true.
    for (const Check& check : want.checks) want.ready = want.ready && check.status != "blocked";
    EXPECT_EQ(MustInspect(conn, "", c.installed), want);
  }
}

TEST(Inspect, SudoGetsThePasswordOnlyOnStandardInput) {
  // The quote and the space would break a command line that the password was pasted into, so a
  // slip in that direction is likely to show up.
  const std::string password = "s3cr'et pw";
  struct Case {
    std::string name;
    std::string sudo_password;
    // With -n sudo fails at once instead of asking, which suits a session that has no password to
    // give. With -S it reads the password from standard input, ended by a newline, and -p '' keeps
    // the prompt out of the output.
    std::string prefix, input;
  } cases[] = {
      {"no sudo password", "", "sudo -n -- ", ""},
      {"a sudo password", password, "sudo -S -p '' -- ", password + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedConnection conn;
    ScriptReadyServer(conn);
    // A user id other than 0 is what makes Inspect turn to sudo.
    conn.On(kWho, std::string("1000\n"));
    // Administrative access is proved by running "id -u" again under sudo and getting 0, not by
    // sudo merely succeeding.
    conn.On(c.prefix + "sh -c 'id -u'", std::string("0\n"), c.input);
    conn.On(c.prefix + kEngine, EngineInfo("28.0.0"), c.input);
    // Without this, an engine probe sent without the sudo prefix would still get the ready
    // server's answer, and the test would pass for the wrong reason.
    conn.Drop(kEngine);
    EXPECT_EQ(MustInspect(conn, c.sudo_password),
              (Inspection{.ready = true, .summary = kReadySummary, .checks = kReadyChecks}));
    for (const auto& ran : conn.ran()) {
      // The searched text stops before the password's quote, so it is found even if the quote was
      // escaped on the way into a command.
      EXPECT_THAT(ran.command, Not(HasSubstr("s3cr")));
      if (!ran.command.starts_with("sudo")) {
        // Commands run without sudo, such as "uname -m", must not receive the password either, as
        // they have no use for it.
        EXPECT_EQ(ran.standard_input, "") << ran.command;
      }
    }
  }
}

TEST(Inspect, WithoutAdministrativeAccess) {
  const Check kNoAccess{"Administrative access", "blocked",
                        "Root or sudo access is required. Check the user and, if needed, enter a separate sudo "
                        "password."};
  {
    // sudo needs a password that was not given: Docker is found but not
    // asked.
    ScriptedConnection conn;
    ScriptReadyServer(conn);
    conn.Drop(kEngine);
    conn.On(kWho, std::string("1000\n"));
    conn.On("sudo -n -- sh -c 'id -u'", base::Fail(Exit(1)));
    Inspection got = MustInspect(conn);
    EXPECT_FALSE(got.ready);
    // An ASSERT, because the lines below index positions 2 and 7 and must not run on a shorter
    // list.
    ASSERT_EQ(got.checks.size(), 8u);
    EXPECT_EQ(got.checks[2], kNoAccess);
    EXPECT_EQ(got.checks[7], (Check{"Docker", "blocked", "Docker could not be checked without administrative access."}));
  }
  {
    // sudo runs but not as root; and when "id -u" itself fails, sudo is not
    // tried at all (the strict connection would fail on it).
    ScriptedConnection conn;
    ScriptReadyServer(conn);
    conn.Drop(kEngine);
    conn.On(kWho, std::string("1000\n"));
    // The sudo command succeeds here, but its output is 1000, so the check has to read the number
    // and not just the exit status.
    conn.On("sudo -S -p '' -- sh -c 'id -u'", std::string("1000\n"), "pw\n");
    EXPECT_EQ(MustInspect(conn, "pw").checks[2], kNoAccess);
    ScriptedConnection failing;
    ScriptReadyServer(failing);
    failing.Drop(kEngine);
    failing.On(kWho, base::Fail("remote command did not complete"));
    EXPECT_EQ(MustInspect(failing, "pw").checks[2], kNoAccess);
  }
}

TEST(Inspect, OnlyTheCallersEndIsAnError) {
  ScriptedConnection conn;
  ScriptReadyServer(conn);
  base::ScopedContext ctx = base::WithCancel(base::Context::Background());
  // The context is canceled before Inspect starts, so the first probe already runs under an ended
  // context. Inspect must not return early on it.
  ctx.Cancel();
  base::Result<Inspection> got = Inspect(ctx.ctx(), conn, "", false);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::Canceled())) << got.error().Text();
  // A probe's own time limit is a finding (above); every probe still ran.
  EXPECT_EQ(conn.ran().size(), 9u);
}

// The page reading this JSON gets an empty list rather than null when there are no checks.
// OrderedJson keeps the keys in the record's order, which is what allows a comparison with one
// fixed string.
TEST(Inspect, InspectionRecordKeepsChecksAList) {
  base::OrderedJson j = shell::ToJson<Inspection, base::OrderedJson>(Inspection{.ready = false, .summary = "", .checks = {}});
  EXPECT_EQ(j.dump(), R"({"ready":false,"summary":"","checks":[]})");
}

TEST(ReleaseValues, KeysAsTheyStandValuesTrimmedAndUnquoted) {
  // NAME loses its leading spaces while " ID_LIKE " keeps its own, which fits trimming the whole
  // text once and then leaving keys alone. Lines without an equals sign are skipped, the first
  // equals sign splits, so the URL keeps its second one, and the later ID replaces the earlier.
  // Trimming the value also removes the carriage return.
  std::map<std::string, std::string> got =
      ReleaseValues("\n  NAME=\"Ubuntu\"\nID=debian\nno equals here\n ID_LIKE = 'debian' \nVERSION_ID=\"'24.04'\"\n"
                    "ID=ubuntu\r\nEMPTY=\nURL=https://x/?a=b\n\n");
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"NAME", "Ubuntu"},
                                                      {"ID", "ubuntu"},
                                                      {" ID_LIKE ", "debian"},
                                                      {"VERSION_ID", "24.04"},
                                                      {"EMPTY", ""},
                                                      {"URL", "https://x/?a=b"}}));
  EXPECT_EQ(ReleaseValues(""), (std::map<std::string, std::string>{}));
  // A value made of three quotes comes out empty: quotes are stripped from the ends one by one,
  // not as matching pairs.
  EXPECT_EQ(ReleaseValues("Q=\"\"\"\n"), (std::map<std::string, std::string>{{"Q", ""}}));
}

TEST(AvailableDisk, TheFourthFieldOfTheOneLine) {
  struct Case {
    std::string text;
    // No value means the text must be refused. The record needs at least six fields, so a mount
    // point with a space passes and a line without one does not. The last row is 2 to the 64th,
    // one more than uint64_t holds, and must fail rather than wrap to 0.
    std::optional<uint64_t> kib;
  } cases[] = {
      {Df("75917312"), 75917312},
      {"\n\n" + Df("0") + "\n", 0},
      {"Filesystem 1024-blocks Used Available Capacity Mounted on\nd 1 2 3 4% /mnt/with space", 3},
      {Df("75917312") + "tmpfs 1 1 1 1% /run\n", std::nullopt},
      {"only one line", std::nullopt},
      {"header\nd 1 2 3 4%", std::nullopt},
      {Df("-1"), std::nullopt},
      {Df("12k"), std::nullopt},
      {Df("18446744073709551616"), std::nullopt},
  };
  for (const Case& c : cases) {
    base::Result<uint64_t> got = AvailableDisk(c.text);
    // This asks whether a number is expected, not whether it is nonzero, so the row with 0 free
    // KiB takes this branch.
    if (c.kib) {
      EXPECT_EQ(got, base::Result<uint64_t>(*c.kib)) << c.text;
    } else {
      // Reading the error of a successful result has to be avoided, so a wrong success ends the
      // test here.
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Text(), "unexpected disk capacity output");
    }
  }
}

}  // namespace
}  // namespace wl::remotedeployment
