// What the self-updater needs of the system, in a Linux and a Windows form:
// the staged download's file, the install folder's write test, the running
// program's path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/wide.h"

namespace wl::shell::updater {

// The staged program's fixed name: never the manifest's file name.
#ifdef _WIN32
inline constexpr char kStagedProgramName[] = "Wintrope Launcher.exe";
#else
inline constexpr char kStagedProgramName[] = "wintrope-launcher";
#endif

// The file a download is written to, private to this user (0600 on Linux):
// removed when destroyed unless it was moved into place. Move-only.
class StagingFile {
 public:
  explicit StagingFile(std::string path) : path_(std::move(path)) {}
  ~StagingFile();
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;

  // Creates it anew; an older file of that name is removed first.
  base::Error Open();
  base::Error Write(std::string_view bytes);
  // Flushes it to the disk and closes it.
  base::Error Finish();
  base::Error MoveTo(const std::string& to);

 private:
  std::string path_;
  intptr_t handle_ = -1;
};

// Whether a new file can be made in folder: the true test for a folder that
// is read-only for reasons mode bits do not show (root, an immutable folder,
// a read-only mount, a per-machine install without elevation).
base::Error CanWriteIn(const std::string& folder);

// The program path, links resolved; "" names this process's own program.
base::Result<std::string> ProgramPath(const std::string& path);

// Lets this user run the staged program (0700); nothing to do on Windows.
base::Error MakeExecutable(const std::string& path);

// What the replacement waits on, as its argument names it: a descriptor, or
// on Windows a process handle. Taken over so that no program started later
// inherits it; closed when destroyed.
class WaitHandle {
 public:
  explicit WaitHandle(int64_t value);
  ~WaitHandle();
  WaitHandle(const WaitHandle&) = delete;
  WaitHandle& operator=(const WaitHandle&) = delete;
  // "" when it can be waited on, else why not.
  const std::string& problem() const { return problem_; }

 private:
  int64_t value_;
  std::string problem_;
};

// The error of a failed Windows call, "<what>: error <code>", keeping the
// code for whoever names its cause (NotAppliedCause).
base::Error WindowsError(std::string_view what, uint32_t code);
// The code of the first such error in the chain, or 0.
uint32_t WindowsCode(const base::Error& err);

#ifdef _WIN32
// UTF-8 to and from the wide text of the system's calls.
using base::Narrow;
using base::Wide;
// WindowsError of what with the calling thread's last error code.
base::Error LastError(std::string_view what);
#endif

}  // namespace wl::shell::updater
