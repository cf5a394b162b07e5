/*
 * Runs the replacement side of an update: it recognises the replacement's arguments, has the held
 * program's bytes put over the installed one, and starts that again. HandleReplacement drives it,
 * from Parse through WaitHandle and OpenRunning to ApplyReplacement. CheckedProgram supplies bytes
 * only once their digest matches. On failure the error takes two routes: its full text to the log,
 * and a short cause from NotAppliedCause to a note in the staging folder, which TakeNotApplied
 * reads and removes. The installed program is started only after the wait for the old process,
 * where its handle can be waited on.
 */
#include "shell/updater/replacement.h"

#include <cerrno>
#include <charconv>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "shell/updater/digest.h"
#include "shell/updater/platform.h"
#include "shell/updater/updater.h"

namespace wl::shell::updater {
namespace {

// Arguments writes these prefixes and Parse matches them, so the two stay in step. The value is
// everything after the first "=", so a path may itself hold "=" or spaces.
constexpr std::string_view kTarget = "--target=";
constexpr std::string_view kStaged = "--staged=";
constexpr std::string_view kDigest = "--digest=";
constexpr std::string_view kWaitFd = "--wait-fd=";
constexpr std::string_view kTimeout = "--timeout-ms=";

// The whole text must be a number: "", "12x", "+5" and a value beyond 64 bits fail, while "-5"
// passes and is left to the caller to judge. After "12x" *out already holds 12, so it must not be
// used when this returns false.
bool ReadInt(std::string_view text, int64_t* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The Windows codes the short causes name (winerror.h), here so that the
// mapping is the same on every build.
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorWriteProtect = 19;
constexpr uint32_t kErrorHandleDiskFull = 39;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorDiskQuotaExceeded = 1295;

constexpr char kFull[] = "the disk that holds Wintrope Launcher is full, so free up some space";
constexpr char kReadOnly[] = "Wintrope Launcher’s folder can’t be changed, so check that you may write to it";

}  // namespace

std::vector<std::string> Replacement::Arguments(int64_t wait_fd) const {
  std::vector<std::string> args = {std::string(kReplaceArgument), std::string(kTarget) + target};
  if (!staged.empty()) args.push_back(std::string(kStaged) + staged);
  // The time limit travels in milliseconds. With target /opt/w, no staged file, digest ab and
  // descriptor 3, the list is the marker, --target=/opt/w, --digest=sha256:ab, --wait-fd=3 and
  // --timeout-ms=60000.
  args.insert(args.end(), {std::string(kDigest) + digest_algo + ":" + digest_hex,
                           std::string(kWaitFd) + std::to_string(wait_fd),
                           std::string(kTimeout) + std::to_string(timeout.count())});
  return args;
}

// After the marker the arguments may come in any order, and a repeated one overrides the earlier.
// nullopt means an ordinary start, while an error means a replacement that must not go on.
// *wait_fd is written only on success.
std::optional<base::Result<Replacement>> Replacement::Parse(const std::vector<std::string>& args, int64_t* wait_fd) {
  if (args.empty() || args[0] != kReplaceArgument) return std::nullopt;
  Replacement r;
  // -1 stands for "not given": a missing descriptor is then refused below, and a missing time
  // limit leaves the default.
  int64_t fd = -1, timeout = -1;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.starts_with(kTarget)) {
      r.target = a.substr(kTarget.size());
    } else if (a.starts_with(kStaged)) {
      r.staged = a.substr(kStaged.size());
    } else if (a.starts_with(kDigest)) {
      std::string_view d = a.substr(kDigest.size());
      // "sha256:ab12" splits into "sha256" and "ab12". The algorithm's name is not judged here;
      // Hasher::New refuses an unknown one later.
      size_t colon = d.find(':');
      if (colon == std::string_view::npos) return base::Fail("replacement: malformed digest");
      r.digest_algo = d.substr(0, colon);
      r.digest_hex = d.substr(colon + 1);
    } else if (a.starts_with(kWaitFd)) {
      if (!ReadInt(a.substr(kWaitFd.size()), &fd)) return base::Fail("replacement: malformed wait descriptor");
    } else if (a.starts_with(kTimeout)) {
      if (!ReadInt(a.substr(kTimeout.size()), &timeout)) return base::Fail("replacement: malformed time limit");
    } else {
      return base::Fail("replacement: unknown argument " + base::Quote(a));
    }
  }
  // A relative path would depend on the folder this process happens to run in.
  if (r.target.empty() || r.target[0] != '/') return base::Fail("replacement: the target must be an absolute path");
  if (!r.staged.empty() && r.staged[0] != '/') {
    return base::Fail("replacement: the staged file must be an absolute path");
  }
  if (r.digest_hex.empty()) return base::Fail("replacement: no digest");
  if (fd < 0) return base::Fail("replacement: no wait descriptor");
  // Zero or a negative limit is not an error: the 60 seconds stay.
  if (timeout > 0) r.timeout = std::chrono::milliseconds(timeout);
  *wait_fd = fd;
  return r;
}

// Success is returned both at the end of the file and when take stops early, so a caller that
// stops must remember why itself. An empty file never reaches take.
base::Error ProgramFile::EachBlock(const std::function<bool(std::string_view)>& take) const {
  std::string buf(1 << 16, '\0');
  for (int64_t offset = 0;;) {
    auto n = ReadAt(offset, buf.data(), buf.size());
    if (!n) return n.error();
    if (*n == 0 || !take(std::string_view(buf.data(), *n))) return base::Error();
    // A file of 150000 bytes, read in full blocks, comes as 65536, 65536 and 18928 bytes; the read
    // at offset 150000 then gives 0 and ends the loop.
    offset += static_cast<int64_t>(*n);
  }
}

base::Result<std::string> ProgramFile::Digest(std::string_view algo) const {
  auto hasher = Hasher::New(algo);
  if (!hasher) return base::Fail(hasher.error());
  base::Error err = EachBlock([&](std::string_view block) {
    hasher->Update(block);
    return true;
  });
  if (err) return base::Fail(err);
  return hasher->Finish();
}

base::Result<std::string> ProgramFile::ReadAll(size_t max) const {
  std::string bytes;
  bool too_large = false;
  base::Error err = EachBlock([&](std::string_view block) {
    // Tested before the append, so bytes never grows past max, and a file of exactly max bytes is
    // accepted. With max 100000 and full blocks, the second one would make 131072 and stops the
    // reading.
    too_large = bytes.size() + block.size() > max;
    if (!too_large) bytes.append(block);
    return !too_large;
  });
  if (err) return base::Fail(err);
  if (too_large) return base::Fail("read " + path_ + ": larger than " + std::to_string(max) + " bytes");
  return bytes;
}

// The file is read once into memory, at most 1 GiB, and those same bytes are hashed and returned.
// Hashing the file and then reading it again for the copy would let the two differ.
base::Result<std::string> CheckedProgram(const Replacement& r, const ProgramFile& program) {
  auto bytes = program.ReadAll(size_t{1} << 30);
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "read the staged launcher"));
  auto hasher = Hasher::New(r.digest_algo);
  if (!hasher) return base::Fail(base::Wrap(hasher.error(), "check the staged launcher"));
  hasher->Update(*bytes);
  // Hex writes lower case, so the expected text is lowered too and a digest passed in capitals
  // still matches.
  if (Hex(hasher->Finish()) != base::AsciiLower(r.digest_hex)) return base::Fail(StagedLauncherChanged());
  // Calling an empty std::function throws, and outside a test nothing sets this one.
  if (r.checked) r.checked();
  return bytes;
}

const base::Error& OldLauncherStillRuns() {
  // Made on first use and shared by all callers, so the error that is returned and the one
  // NotAppliedCause looks for are the same object.
  static const base::Error err = base::New("the running launcher did not end in time");
  return err;
}

const base::Error& StagedLauncherChanged() {
  static const base::Error err = base::New("the staged launcher's digest changed");
  return err;
}

// The launcher's own two errors are tried first, then a Windows code, then errno. WindowsCode
// gives 0 when there is none, which falls through to the errno switch; a code of 112 gives the
// full-disk text without reaching it.
std::string NotAppliedCause(const base::Error& err) {
  if (base::Is(err, OldLauncherStillRuns())) return "the running Launcher didn’t close in time";
  if (base::Is(err, StagedLauncherChanged())) {
    return "the downloaded update changed before it was installed, so download it again";
  }
  // The Windows copy's errors carry a Windows code, not errno.
  switch (WindowsCode(err)) {
    case kErrorDiskFull:
    case kErrorHandleDiskFull:
    case kErrorDiskQuotaExceeded:
      return kFull;
    case kErrorAccessDenied:
    case kErrorWriteProtect:
      return kReadOnly;
    default:
      break;
  }
  switch (base::Errno(err)) {
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return kFull;
    case EACCES:
    case EPERM:
    case EROFS:
      return kReadOnly;
    default:
      return "something unexpected stopped it; the launcher log has the details";
  }
}

base::Error LeaveNotApplied(const std::string& staging_dir, std::string_view why) {
  // Makes the folder again if it is gone and refuses one that is not this user's, so no note is
  // written there.
  if (base::Error err = PrivateFolder(staging_dir)) return err;
  return base::WriteFileAtomic(base::JoinPath(staging_dir, std::string(kNotAppliedName)), why);
}

std::string TakeNotApplied(const std::string& staging_dir) {
  const std::string path = base::JoinPath(staging_dir, std::string(kNotAppliedName));
  struct stat st;
  // lstat looks at the name itself, so a link put there is seen as a link and not as the file it
  // points to.
  if (::lstat(path.c_str(), &st) != 0) return {};
  std::error_code ignored;
  // Only what this user's replacement wrote: the text reaches the dialog.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return {};
  auto text = base::ReadRegularFile(path, 4096);
  // Removed even when the read failed, so a note that cannot be read does not come up again at
  // every start.
  std::filesystem::remove(path, ignored);
  return text ? std::string(base::TrimSpace(*text)) : std::string();
}

std::optional<int> HandleReplacement(const std::vector<std::string>& args) {
  int64_t wait = -1;
  std::optional<base::Result<Replacement>> parsed = Replacement::Parse(args, &wait);
  if (!parsed) return std::nullopt;
  // Without valid arguments no target can be relied on, so nothing is started again and no note is
  // left; the log line is the only trace.
  if (!*parsed) {
    base::Logf("launcher: update not applied: {}", parsed->error().Text());
    return 1;
  }
  const Replacement& r = **parsed;
  // Lives until the function returns, because the failure path below waits on the same descriptor
  // again.
  WaitHandle handle(wait);
  base::Error err;
  if (!handle.problem().empty()) err = base::New(handle.problem());
  // Its own bytes, from the program the system runs, never by name: the
  // staged file may have been renamed, replaced or its folder removed since
  // the old process checked and started it.
  auto self = ProgramFile::OpenRunning();
  // The first error is kept and later steps are skipped. The program is opened even after a bad
  // wait handle, since its path may be needed for the log and the note; ApplyReplacement is
  // reached only when self holds a file.
  if (!err && !self) err = self.error();
  if (!err) err = ApplyReplacement(r, wait, *self);
  if (err) {
    // The name the old process staged it under; a build before it passed
    // none, and then the name the system started it under stands in.
    const std::string staged = !r.staged.empty() ? r.staged : self ? self->path() : std::string();
    if (staged.empty()) {
      base::Logf("launcher: update not applied: {}", err.Text());
    } else {
      base::Logf("launcher: update not applied: {} (staged {})", err.Text(), base::Quote(staged));
    }
    // The note belongs in the staging folder, where the next start looks,
    // never beside the installed program. It holds the short cause the user
    // reads; the chain is in the log line above.
    if (!staged.empty() && base::DirName(staged) != base::DirName(r.target)) {
      if (base::Error noted = LeaveNotApplied(base::DirName(staged), NotAppliedCause(err))) {
        base::Logf("launcher: note the update not applied: {}", noted.Text());
      }
    }
    // Started while the old launcher still runs, the installed program would
    // hand over to it and end, and nothing would run once it has gone.
    if (handle.problem().empty()) {
      // A limit of zero only asks whether the old process has ended. An error here means the next
      // wait may be long, so the log says what this process is staying for.
      if (AwaitOldProcess(wait, std::chrono::milliseconds(0))) {
        base::Logf("launcher: the installed launcher starts again once the running one has ended");
      }
      // If this wait itself fails, the installed program is started all the same.
      if (base::Error waited = AwaitOldProcess(wait, std::nullopt)) {
        base::Logf("launcher: wait for the running launcher to end: {}", waited.Text());
      }
    }
    if (base::Error started = StartDetached(r.target)) {
      base::Logf("launcher: start the installed launcher again: {}", started.Text());
    }
    // The status tells whether the update was applied, so it is 1 even when the installed program
    // started again.
    return 1;
  }
  base::Logf("launcher: update applied to {}", base::Quote(r.target));
  // The new build is already in place here, so a failed start is logged and returned as 1 but
  // leaves no note of an update not applied.
  if (base::Error started = StartDetached(r.target)) {
    base::Logf("launcher: start the updated launcher: {}", started.Text());
    return 1;
  }
  return 0;
}

}  // namespace wl::shell::updater
