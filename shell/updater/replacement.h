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
  // The staged file's digest, checked again before it is copied: "sha256"
  // or "sha512" and lower-case hexadecimal.
  std::string digest_algo;
  std::string digest_hex;
  // How long to wait for the old process. Default 60 seconds.
  std::chrono::milliseconds timeout = kDefaultReplacementTimeout;
  // The copy's file calls (a test's, to watch their order); not an
  // argument. Default: the system's.
  base::FileCalls* calls = nullptr;

  // The arguments after the program's name, the marker first. wait names
  // what the replacement waits on: a descriptor number, or on Windows the
  // value of an inherited process handle.
  std::vector<std::string> Arguments(int64_t wait) const;
  // Reads them back; nullopt when args do not start with the marker.
  static std::optional<base::Result<Replacement>> Parse(const std::vector<std::string>& args, int64_t* wait);
};

// Starts program (the staged build) as the replacement process, with a pidfd
// of this process as its descriptor 3 and no other descriptor of ours (on
// Windows: a SYNCHRONIZE handle of this process, the one handle inherited).
base::Error StartReplacement(const std::string& program, const Replacement& r);

// Waits until the old process that wait names has ended: at most limit, or
// for as long as it takes when limit is nullopt. A time-out fails.
base::Error AwaitOldProcess(int64_t wait, std::optional<std::chrono::milliseconds> limit);

// The new process's part: waits on wait until the old process has ended
// (a time-out fails), checks source's digest, holds the target's folder,
// removes copies that earlier attempts left, copies it beside the target
// under a hidden temporary name with the target's mode, syncs it and renames
// it over the target, then syncs the folder.
base::Error ApplyReplacement(const Replacement& r, int64_t wait, const std::string& source);

// Removes the hidden copies (kCopyPrefix) that an interrupted replacement
// left in folder: this user's regular files only, never another user's, a
// link or anything else of that name. Nothing while a replacement holds the
// folder (an flock on it, from before its copy is made until it is renamed).
void RemoveStaleCopies(const std::string& folder);

// The note of a replacement that was not applied, in the staging folder:
// written by the replacement, taken (read and removed) by the next start.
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
