// The launcher's own log: "launcher.log" in the "logs" folder of the settings
// folder, with one older generation beside it ("launcher.log.1"). A write that
// would take the file past the limit first moves it to the older generation,
// so a line is never split between the two files.
//
// It lies beside the settings, not in the data folder: the local container
// mounts that one, and whatever runs there could read the log (every server
// address and user) or write lines into it in the launcher's name. An older
// launcher's log there is left alone and never read.
//
// Several launcher processes may write one log (a second start writes its own
// lines before it hands over). Each write first makes sure the name still
// leads to the file held: a file removed meanwhile (or its folder) is made
// again, and a rotation another process made is followed, not repeated. A
// rotation is made under an advisory lock on the folder.
//
// File is thread-safe: one lock covers the size test, the rotation, the write
// and the size update, so lines from the standard log and from the shell's
// logger never interleave. Nothing else is done under it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/log.h"

namespace wl::logging {

inline constexpr std::string_view kLogFolder = "logs";
inline constexpr std::string_view kLogName = "launcher.log";
// 5 MiB. The older generation gets the same name with ".1" added.
inline constexpr int64_t kLogLimit = 5'242'880;

// The path of the current log file for the settings folder: <folder>/logs/launcher.log.
std::string LogPath(std::string_view settings_folder);

class File final : public base::Writer {
 public:
  // Creates "logs" (0700) in the settings folder and opens "launcher.log" in
  // it for appending (0600 when created). The size counts what earlier runs
  // wrote. Anything but a folder at "logs" or a regular file of the user's at
  // "launcher.log" is an error.
  static base::Result<std::unique_ptr<File>> Open(const std::string& settings_folder);

  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Rotates first when the file is not empty and the bytes would take it past
  // the limit (landing exactly on it does not rotate); then writes the bytes.
  // Returns the file write's count and error.
  base::WriteResult Write(std::string_view bytes) override;

  // A writer that writes to this file and then the same bytes to console,
  // whose result is ignored. Both must outlive it.
  std::unique_ptr<base::Writer> AlsoTo(base::Writer& console);

  // Closes the file. Later writes fail (the console copy still gets them).
  base::Error Close();

 private:
  File(std::string parent, base::Folder folder, base::Fd fd, int64_t size)
      : parent_(std::move(parent)),
        folder_(std::move(folder)),
        path_(folder_.PathOf(kLogName)),
        file_(std::move(fd)),
        size_(size) {}
  void Follow();
  bool Reopen();
  base::Error StartAgain();

  std::mutex mu_;
  const std::string parent_;  // the settings folder
  base::Folder folder_;       // "logs"
  const std::string path_;
  base::Fd file_;
  bool closed_ = false;  // Close was called: nothing opens again
  int64_t size_;
  const int64_t limit_ = kLogLimit;
};

}  // namespace wl::logging
