// What the self-updater needs of the system, in a Linux and a Windows form:
// the staged download's file, the install folder's write test, the running
// program's path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"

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

}  // namespace wl::shell::updater
