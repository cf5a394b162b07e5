// A file put in place whole. It is staged under a temporary name in its
// target's folder, written, flushed to disk, and then renamed over the target,
// so that a reader, or a crash at any point, finds the old content or the new
// one, never a mix or an empty file. A staged file that is not committed is
// removed when it goes out of scope.
//
// Not thread-safe: one owner writes and commits.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/fd.h"

namespace wl::base {

// The system calls a staged file makes, as one seam, so that a test can see
// their order or make one fail. Each returns 0 or the errno of its failure.
class FileCalls {
 public:
  virtual ~FileCalls() = default;
  // Creates path for writing (0600); fails when it exists.
  virtual int Create(const std::string& path, Fd* fd) = 0;
  // Writes all of bytes.
  virtual int Write(const Fd& fd, std::string_view bytes) = 0;
  // Flushes the file's data to disk.
  virtual int Sync(const Fd& fd) = 0;
  virtual int Close(Fd& fd) = 0;
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  virtual int Remove(const std::string& path) = 0;
  // Flushes the folder, so that a rename in it reaches the disk.
  virtual int SyncFolder(const std::string& folder) = 0;
};

// The real calls.
FileCalls& SystemFileCalls();

struct StageOptions {
  // The temporary file's name in the target's folder: prefix, ten random
  // letters, suffix. Default: the target's own name followed by ".tmp-".
  std::string prefix;
  // Default "".
  std::string suffix;
  // Default: SystemFileCalls().
  FileCalls* calls = nullptr;
};

class StagedFile {
 public:
  // Creates the target's folder (0700) when missing and the temporary file
  // (0600) in it. Fails with "create <temporary path>: <reason>".
  static Result<StagedFile> Stage(std::string target, const StageOptions& options = {});

  StagedFile(StagedFile&& other) noexcept;
  // Discards the file this one held first.
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // Discards an uncommitted file; a caller that wants to hear of a failed
  // removal calls Discard itself.
  ~StagedFile();

  const std::string& target() const { return target_; }
  // The temporary file; "" once committed or discarded.
  const std::string& path() const { return path_; }

  Error Write(std::string_view bytes);
  // Flushes what was written to disk and closes the file. Commit does this
  // when it has not been done; a caller that must know the bytes are safe
  // before it changes anything else calls it first. A failed write or flush
  // makes the file one that is never committed.
  Error Finish();
  // Renames the file over the target, then flushes the folder so that the
  // rename lasts. On failure the target keeps its old content and the file
  // stays staged until it is discarded.
  Error Commit();
  // Removes the file unless it was committed. A file that is gone already is
  // no error.
  Error Discard();

 private:
  StagedFile(std::string target, std::string path, Fd fd, FileCalls* calls)
      : target_(std::move(target)), path_(std::move(path)), fd_(std::move(fd)), calls_(calls) {}

  std::string target_;
  std::string path_;
  Fd fd_;         // open until Finish
  Error failure_;  // the write or flush that failed; such a file is never committed
  FileCalls* calls_;
};

}  // namespace wl::base
