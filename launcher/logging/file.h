// The launcher's own log: "launcher.log" in the "logs" folder of the data
// folder, with one older generation beside it ("launcher.log.1"). A write that
// would take the file past the limit first moves it to the older generation,
// so a line is never split between the two files.
//
// The data folder is mounted into the local container, whose code may put
// anything at these names: the log is opened relative to the folders'
// descriptors, and a link, FIFO or folder at any of them is refused, never
// followed or waited on (base::Folder).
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

class File final : public base::Writer {
 public:
  // Creates "logs" (0700) in the data folder and opens "launcher.log" in it for
  // appending (0600 when created). The size counts what earlier runs wrote.
  // Anything but a folder at "logs" or a regular file of the user's at
  // "launcher.log" is an error.
  static base::Result<std::unique_ptr<File>> Open(const std::string& data_folder);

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
  File(base::Folder folder, base::Fd fd, int64_t size)
      : folder_(std::move(folder)), path_(folder_.PathOf(kLogName)), file_(std::move(fd)), size_(size) {}
  base::Error StartAgain();

  std::mutex mu_;
  const base::Folder folder_;  // "logs"
  const std::string path_;
  base::Fd file_;  // closed once Close was called
  int64_t size_;
  const int64_t limit_ = kLogLimit;
};

}  // namespace wl::logging
