/*
 * Tests how a raw machine identity becomes canonical, and how that record reaches the file that
 * the container reads. The platform is a parameter of the functions under test, so the Windows
 * rules are checked on Linux too, with readers that return fixed records. The PrepareIdentity
 * fixture gives each test its own temporary folder and covers rewriting, modes, refusal while
 * running, and obstacles at the path. Two tests depend on the real machine: ReadHostIdentity needs
 * systemd-id128, and CurrentHostUser follows the user who runs it.
 */
#include "launcher/deployment/hostuser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/text.h"
#include "system/process/process.h"
#include "testing/support/planted.h"
#include "testing/support/temp_dir.h"

namespace wl::deployment {
namespace {

using test::TempDir;

// A copy of the text in hostuser.cc, where it is private to the file; a change of wording there
// must be made here too.
const std::string kUnverified =
    "Wintrope couldn’t verify this computer. Please contact support if the problem persists.";
// Has 32 lower-case digits, the Linux form. The same digits with hyphens make the Windows rows
// below, so a refusal there is due to the form and not to the digits.
const std::string kMachineID = "4c4c4544003957108052b4c04f384e32";

base::Context Bg() { return base::Context::Background(); }

// The two platforms differ on case: Windows text is lower-cased before the check, Linux text is
// refused if it has capitals. All f is refused for Windows alone. An unknown platform is refused
// even with an identifier that Linux would accept.
TEST(CanonicalIdentity, Table) {
  struct Case {
    std::string platform, raw, want;  // want "" for refused
  } cases[] = {
      {"windows", "4C4C4544-0039-5710-8052-B4C04F384E32\r\n", "4c4c4544-0039-5710-8052-b4c04f384e32"},
      {"windows", "  4c4c4544-0039-5710-8052-b4c04f384e32 ", "4c4c4544-0039-5710-8052-b4c04f384e32"},
      {"windows", "00000000-0000-0000-0000-000000000000", ""},
      {"windows", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", ""},
      {"windows", "ffffffff-ffff-ffff-ffff-ffffffffffff", ""},
      {"windows", "4c4c4544003957108052b4c04f384e32", ""},
      {"windows", "4c4c4544-0039-5710-8052-b4c04f384e3g", ""},
      {"windows", "", ""},
      {"linux", kMachineID + "\n", kMachineID},
      {"linux", "4C4C4544003957108052B4C04F384E32", ""},  // upper case is not the file's form
      {"linux", std::string(32, '0'), ""},
      {"linux", kMachineID.substr(1), ""},
      {"linux", "4c4c4544-0039-5710-8052-b4c04f384e32", ""},
      {"macos", kMachineID, ""},
  };
  for (const Case& c : cases) {
    base::Result<HostIdentity> got = CanonicalIdentity(c.platform, c.raw);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.platform << " " << c.raw;
      EXPECT_EQ(got.error().Text(), kUnverified);
    } else {
      ASSERT_TRUE(got) << c.platform << " " << c.raw;
      EXPECT_EQ(got->version, 1);
      EXPECT_EQ(got->platform, c.platform);
      EXPECT_EQ(got->identifier, c.want);
    }
  }
}

TEST(ReadMachineIDFile, ReadsAndRefuses) {
  TempDir dir;
  base::Result<HostIdentity> got = ReadMachineIdFile(dir.Write("machine-id", kMachineID + "\n"));
  ASSERT_TRUE(got) << got.error().Text();
  // The exact bytes matter, key order and lack of spaces included, because the file is later
  // compared as text and not as parsed JSON.
  EXPECT_EQ(EncodeIdentity(*got), R"({"version":1,"platform":"linux","identifier":")" + kMachineID + R"("})");

  base::Result<HostIdentity> missing = ReadMachineIdFile(dir.Join("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::HasPrefix(missing.error().Text(), "read host computer identity: "));
  // The prefix is added by wrapping, so the cause must still be recognisable underneath it.
  EXPECT_TRUE(base::IsNotExist(missing.error()));

  base::Result<HostIdentity> zeros = ReadMachineIdFile(dir.Write("zeros", std::string(32, '0') + "\n"));
  ASSERT_FALSE(zeros);
  // The file was read without trouble, so the refusal comes from CanonicalIdentity and carries no
  // "read host computer identity" prefix.
  EXPECT_EQ(zeros.error().Text(), kUnverified);
}

TEST(ReadHostIdentity, ThisMachine) {
  // The identity as another program than the launcher reads it.
  base::Result<system::ProcessResult> systemd =
      system::RunProcess(Bg(), {.program = "/usr/bin/systemd-id128", .args = {"machine-id"}});
  // A run can fail in two ways: there is no result at all, or the result carries an error. The
  // message takes its text from whichever applies.
  ASSERT_TRUE(systemd && !systemd->error) << (systemd ? systemd->stderr_bytes : systemd.error().Text());
  base::Result<HostIdentity> got = ReadHostIdentity(Bg());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->version, 1);
  EXPECT_EQ(got->platform, "linux");
  EXPECT_EQ(got->identifier, std::string(base::TrimSpace(systemd->stdout_bytes)));
}

TEST(CurrentHostUser, LinuxRules) {
  base::Result<HostUser> user = CurrentHostUser();
  ASSERT_TRUE(user) << user.error().Text();
  EXPECT_EQ(user->platform, "linux");
  EXPECT_FALSE(user->home.empty());
  // Root would be refused by the container; it is handed over as 1000.
  if (::getuid() == 0) {
    EXPECT_EQ(user->uid, 1000);
    EXPECT_EQ(user->gid, 1000);
  } else {
    EXPECT_EQ(user->uid, static_cast<int64_t>(::getuid()));
    // The user number alone decides the replacement: an ordinary user whose group is 0 keeps group
    // 0.
    EXPECT_EQ(user->gid, static_cast<int64_t>(::getgid()));
  }
}

// Members are initialised in the order they are declared, so dir_ must stay above path_, which is
// built from it.
class PrepareIdentity : public ::testing::Test {
 protected:
  // Returns the record exactly as given, without making it canonical. That lets a test hand over a
  // wrong version or a raw identifier, which PrepareIdentityFile must then refuse or convert
  // itself.
  IdentityReader Reader(std::string platform, std::string raw, int version = 1) {
    return [=](const base::Context&) -> base::Result<HostIdentity> { return HostIdentity{version, platform, raw}; };
  }
  std::string Read() {
    base::Result<std::string> got = base::ReadFile(path_);
    // An error comes back as text in angle brackets, so a failed read shows its reason in the
    // comparison instead of passing for an empty file.
    return got ? *got : "<" + got.error().Text() + ">";
  }

  TempDir dir_;
  std::string path_ = dir_.Join("cfg/wintrope-launcher/host-identity.json");
  const std::string kLine = R"({"version":1,"platform":"windows","identifier":"4c4c4544-0039-5710-8052-b4c04f384e32"})";
  // Capitals and a CRLF, so a match with kLine also proves that the identifier was converted
  // before it was written.
  IdentityReader windows_ = Reader("windows", "4C4C4544-0039-5710-8052-B4C04F384E32\r\n");
};

TEST_F(PrepareIdentity, WritesTheFileWithItsModes) {
  // Neither the file nor its folder exists yet, so this covers creation, and the modes below are
  // those given to new entries. A base::Error is true when it holds a failure, hence ASSERT_FALSE
  // for success.
  ASSERT_FALSE(PrepareIdentityFile(Bg(), windows_, "windows", path_, false));
  EXPECT_EQ(Read(), kLine + "\n");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(base::DirName(path_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PrepareIdentity, ARewrittenFileIsTheOwnersAlone) {
  // Left readable by others, by hand or by an older launcher.
  for (mode_t mode : {0644, 0666}) {
    SCOPED_TRACE(mode);
    // The content must differ from the record: an equal file returns early, before the mode is
    // touched. Writing it again in the second round restores that difference.
    ASSERT_FALSE(base::WriteFileAtomic(path_, "{}"));
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
    struct stat before;
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);
    ASSERT_FALSE(PrepareIdentityFile(Bg(), windows_, "windows", path_, false));
    EXPECT_EQ(Read(), kLine + "\n");
    struct stat st;
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_ino, before.st_ino) << "written in place: the container's bind mount sees the same file";
  }
}

TEST_F(PrepareIdentity, LeavesAnEqualFileAlone) {
  ASSERT_FALSE(base::MakeDirs(base::DirName(path_)));
  // Trailing blank lines do not make it different; it is not rewritten.
  ASSERT_FALSE(base::WriteFileAtomic(path_, kLine + "\n\n\n"));
  struct stat before;
  ASSERT_EQ(::stat(path_.c_str(), &before), 0);
  // Equality is tested before the running flag, so a running container with the right file is no
  // error. A rewrite would show in the content, since it leaves one line feed and not three.
  for (bool running : {false, true}) {
    EXPECT_FALSE(PrepareIdentityFile(Bg(), windows_, "windows", path_, running)) << running;
    EXPECT_EQ(Read(), kLine + "\n\n\n");
  }
}

TEST_F(PrepareIdentity, ADifferentFileIsRewrittenOnlyWhileStopped) {
  const std::string kRunning =
      "host identity changed or is missing; stop Wintrope before starting it with this computer's identity";
  // The first two hold the same JSON values in another key order or spacing and still count as
  // different. The third has another identifier, and the last is an empty file.
  const std::string others[] = {
      R"({"platform":"windows","version":1,"identifier":"4c4c4544-0039-5710-8052-b4c04f384e32"})",
      R"({"version": 1, "platform": "windows", "identifier": "4c4c4544-0039-5710-8052-b4c04f384e32"})",
      R"({"version":1,"platform":"windows","identifier":"11111111-0039-5710-8052-b4c04f384e32"})",
      "",
  };
  for (const std::string& other : others) {
    ASSERT_FALSE(base::WriteFileAtomic(path_, other));
    // The running call comes first and must leave the content alone, so that the stopped call
    // after it still finds a difference to repair.
    base::Error refused = PrepareIdentityFile(Bg(), windows_, "windows", path_, true);
    EXPECT_EQ(refused.Text(), kRunning);
    EXPECT_EQ(Read(), other);
    EXPECT_FALSE(PrepareIdentityFile(Bg(), windows_, "windows", path_, false));
    EXPECT_EQ(Read(), kLine + "\n");
  }
  // Missing while running: refused, and no file is made.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  // A file that cannot be read counts as different, so its absence takes the same path as changed
  // content.
  EXPECT_EQ(PrepareIdentityFile(Bg(), windows_, "windows", path_, true).Text(), kRunning);
  EXPECT_TRUE(base::IsNotExist(base::ReadFile(path_).error()));
}

TEST_F(PrepareIdentity, RefusesTheWrongRecordAndPassesTheReadersError) {
  const std::string kPlatform = "host identity does not match this computer's platform";
  EXPECT_EQ(PrepareIdentityFile(Bg(), Reader("linux", kMachineID), "windows", path_, false).Text(), kPlatform);
  // The identifier and platform are right here, so the version 2 alone causes the refusal.
  EXPECT_EQ(
      PrepareIdentityFile(Bg(), Reader("windows", "4c4c4544-0039-5710-8052-b4c04f384e32", 2), "windows", path_, false)
          .Text(),
      kPlatform);
  // Version and platform pass, so the record gets as far as CanonicalIdentity, which refuses the
  // zeros with its own text.
  EXPECT_EQ(PrepareIdentityFile(Bg(), Reader("windows", "00000000-0000-0000-0000-000000000000"), "windows", path_, false)
                .Text(),
            kUnverified);
  base::Error own = base::New("read host computer identity: exit status 1");
  IdentityReader failing = [&](const base::Context&) -> base::Result<HostIdentity> { return base::Fail(own); };
  // Compared as an error and not by text: the reader's failure must come back without a second
  // wrapping.
  EXPECT_EQ(PrepareIdentityFile(Bg(), failing, "windows", path_, false), own);
  // Holds for all four calls above: each fails before the folder or file is made.
  EXPECT_TRUE(base::IsNotExist(base::ReadFile(path_).error()));
}

TEST_F(PrepareIdentity, TheReaderRunsUnderTenSeconds) {
  IdentityReader check = [](const base::Context& ctx) -> base::Result<HostIdentity> {
    auto deadline = ctx.Deadline();
    EXPECT_TRUE(deadline.has_value());
    if (deadline) {
      EXPECT_LE(*deadline - base::Clock::now(), std::chrono::seconds(10));
      // The lower bound catches a limit that was made shorter, and leaves a second for a slow
      // machine between setting the deadline and this check.
      EXPECT_GT(*deadline - base::Clock::now(), std::chrono::seconds(9));
    }
    // A valid record, so that the call as a whole succeeds and a failure can only point to the
    // deadline.
    return HostIdentity{1, "linux", kMachineID};
  };
  EXPECT_FALSE(PrepareIdentityFile(Bg(), check, "linux", path_, false));
}

// A FIFO in the file's place, whether someone holds it open or not: the
// preparation neither waits on it nor writes into it.
TEST_F(PrepareIdentity, AFifoInPlaceOfTheFileHoldsNothing) {
  for (test::Plant kind : {test::Plant::kFifo, test::Plant::kFifoWithReader}) {
    for (bool running : {false, true}) {
      SCOPED_TRACE(std::string(test::PlantName(kind)) + (running ? ", running" : ", stopped"));
      // A fresh folder for each combination, hiding nothing of the fixture's but dir_, so no FIFO
      // is left over from the round before.
      TempDir dir;
      const std::string path = dir.Join("host-identity.json");
      test::Planted fifo(kind, path, "");
      base::Error err;
      EXPECT_TRUE(test::ReturnsWithoutWaiting(
          [&] { err = PrepareIdentityFile(Bg(), windows_, "windows", path, running); }, path));
      EXPECT_TRUE(err);
      // While running, the unreadable FIFO counts as a difference and is refused with the running
      // text before the path is opened for writing. Only the stopped case gets to that open, which
      // names the FIFO.
      if (!running) {
        EXPECT_THAT(err.Text(), ::testing::HasSubstr("not a regular file (a FIFO)"));
      }
    }
  }
}

TEST_F(PrepareIdentity, FolderAndWriteErrorsComeBackAsTheSystemGaveThem) {
  // A file where the folder should be.
  dir_.Write("cfg", "x");
  base::Error err = PrepareIdentityFile(Bg(), windows_, "windows", path_, false);
  // Reading the current file fails first, but that failure is not returned; this error is the one
  // from making the folder.
  EXPECT_EQ(base::Errno(err), ENOTDIR) << err.Text();
  // A planted link is not followed.
  std::string link = dir_.Join("link.json");
  ASSERT_EQ(::symlink(dir_.Join("elsewhere").c_str(), link.c_str()), 0);
  err = PrepareIdentityFile(Bg(), windows_, "windows", link, false);
  EXPECT_EQ(base::Errno(err), ELOOP) << err.Text();
  // The link's target does not exist, so opening through it with O_CREAT would have created it.
  // Its absence shows that the link was not followed.
  EXPECT_TRUE(base::IsNotExist(base::ReadFile(dir_.Join("elsewhere")).error()));
}

}  // namespace
}  // namespace wl::deployment
