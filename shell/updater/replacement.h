// The replacement process of the self-updater: the staged new build, started
// by the old one with an argument of the shell's own, waits for the old
// process to end, puts its own verified file in place of the installed
// program and starts that program again, detached.
//
// The old process hands over a pidfd of itself (kernel 5.3), which becomes
// readable once it has ended and closed its files, its single-instance lock
// among them. The marker is an argument, not an environment variable, so no
// program the launcher later starts inherits it. Any failure leaves the
// installed program as it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace wl::base {
class FileCalls;
}

namespace wl::shell::updater {

inline constexpr std::string_view kReplaceArgument = "--wintrope-shell-replace";
// The hidden copy beside the installed program, renamed over it once whole.
inline constexpr std::string_view kCopyPrefix = ".wintrope-launcher.update-";
// The file in the staging folder that tells the next start why a
// replacement was not applied.
inline constexpr std::string_view kNotAppliedName = "not-applied";
inline constexpr std::chrono::milliseconds kDefaultReplacementTimeout = std::chrono::seconds(60);

struct Replacement {
  // The installed program to replace. Required.
  std::string target;
  // The staged file the replacement was started from, as the old process
  // named it: for the log line and the staging folder, where the note of a
  // failure goes. Never read: its name may have changed since its check.
  // Optional, since builds before it did not pass it.
  std::string staged;
  // The staged file's digest, checked again before it is copied: "sha256"
  // or "sha512" and lower-case hexadecimal.
  std::string digest_algo;
  std::string digest_hex;
  // How long to wait for the old process. Default 60 seconds.
  std::chrono::milliseconds timeout = kDefaultReplacementTimeout;
  // The copy's file calls (a test's, to watch their order); not an
  // argument. Default: the system's.
  base::FileCalls* calls = nullptr;
  // Called once the staged bytes are checked, before the copy is made (a
  // test's, to change the staged file then); not an argument.
  std::function<void()> checked;

  // The arguments after the program's name, the marker first. wait names
  // what the replacement waits on: a descriptor number, or on Windows the
  // value of an inherited process handle.
  std::vector<std::string> Arguments(int64_t wait) const;
  // Reads them back; nullopt when args do not start with the marker.
  static std::optional<base::Result<Replacement>> Parse(const std::vector<std::string>& args, int64_t* wait);
};

// The staged build, held open from its check to its start, so that the
// program started is the one whose digest was checked, whatever becomes of
// its name meanwhile (on Windows, no one can write or remove it while it is
// held). Closed when destroyed. Move-only.
class ProgramFile {
 public:
  static base::Result<ProgramFile> Open(const std::string& path);
  // The program this process runs from, as the system holds it: the bytes
  // that were checked and started, though its name was removed or given to
  // another file since. path() is the name it was started under.
  static base::Result<ProgramFile> OpenRunning();
  ProgramFile(ProgramFile&& other) noexcept;
  ProgramFile& operator=(ProgramFile&&) = delete;
  ProgramFile(const ProgramFile&) = delete;
  ~ProgramFile();

  const std::string& path() const { return path_; }
  // The digest of the whole file as it is held: "sha256" or "sha512".
  base::Result<std::string> Digest(std::string_view algo) const;
  // All of it, at most max bytes.
  base::Result<std::string> ReadAll(size_t max) const;

 private:
  friend base::Error StartReplacement(const ProgramFile& program, const Replacement& r);
  ProgramFile(std::string path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  // Reads up to size bytes at offset into buf: how many, 0 at the end.
  base::Result<size_t> ReadAt(int64_t offset, char* buf, size_t size) const;
  // Calls take with each block of the file in order, until it says false.
  base::Error EachBlock(const std::function<bool(std::string_view)>& take) const;
  std::string path_;
  intptr_t handle_;
};

// Starts program (the staged build) as the replacement process, with a pidfd
// of this process as its descriptor 3 and no other descriptor of ours (on
// Windows: a SYNCHRONIZE handle of this process, the one handle inherited).
base::Error StartReplacement(const ProgramFile& program, const Replacement& r);

// The staged build's bytes, read once, when they have the digest r names:
// what is checked is what is copied.
base::Result<std::string> CheckedProgram(const Replacement& r, const ProgramFile& program);

// Waits until the old process that wait names has ended: at most limit, or
// for as long as it takes when limit is nullopt. A time-out fails.
base::Error AwaitOldProcess(int64_t wait, std::optional<std::chrono::milliseconds> limit);

// The new process's part: waits on wait until the old process has ended
// (a time-out fails), checks the digest of program (its own, held), holds
// the target's folder, removes copies that earlier attempts left, copies the
// bytes checked beside the target under a hidden temporary name with the
// target's mode, syncs it and renames it over the target, then syncs the
// folder.
base::Error ApplyReplacement(const Replacement& r, int64_t wait, const ProgramFile& program);

// Removes the hidden copies (kCopyPrefix) that an interrupted replacement
// left in folder: this user's regular files only, never another user's, a
// link or anything else of that name. Nothing while a replacement holds the
// folder (an flock on it, from before its copy is made until it is renamed).
void RemoveStaleCopies(const std::string& folder);

// What ApplyReplacement's errors are recognised by: the old process did not
// end within the time limit; the staged build's bytes are not the ones
// checked.
const base::Error& OldLauncherStillRuns();
const base::Error& StagedLauncherChanged();

// Why a replacement was not applied, as the user reads it after "could not
// install the update: ": a short cause they can act on, without paths or
// the error's chain (which goes to the log).
std::string NotAppliedCause(const base::Error& err);

// The note of a replacement that was not applied, in the staging folder:
// written by the replacement (its cause), taken (read and removed) by the
// next start. A folder removed meanwhile is made again (0700), since the
// next start looks for the note there.
base::Error LeaveNotApplied(const std::string& staging_dir, std::string_view why);
// "" when there is none.
std::string TakeNotApplied(const std::string& staging_dir);

// Starts program with no arguments in a session of its own, standard input
// from /dev/null, with this process's environment; the child is not waited for.
base::Error StartDetached(const std::string& program);

// Called by the launcher right after "launcher: started" is logged: nullopt
// when this run is no replacement; otherwise the replacement was attempted,
// logged, and the run ends with the returned status (0 applied and started).
// A replacement that fails once its target is known leaves the note of why
// beside its own program and starts the installed program again, unchanged,
// so the user is never left without a launcher: only once the old process
// has ended, however long that takes, since until then it holds the
// single-instance lock and the started program would hand over to it.
std::optional<int> HandleReplacement(const std::vector<std::string>& args);

}  // namespace wl::shell::updater
