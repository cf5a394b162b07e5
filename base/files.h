// Files written whole. State files are replaced atomically: a reader, or a
// crash at any point, sees either the old content or the new, never a mix.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/fd.h"

namespace wl::base {

struct StageOptions;  // staged_file.h

// Creates the file's folder (0700) when missing, writes the bytes to a
// temporary file (0600) in that folder ("<name>.tmp-" and ten random letters),
// flushes it to disk, renames it over path and flushes the folder: a staged
// file (staged_file.h). On failure the old file is untouched and the
// temporary file is removed.
Error WriteFileAtomic(const std::string& path, std::string_view bytes);
// The same with the temporary file named stage_prefix followed by a random
// part, for owners that find and remove their own stale ones.
Error WriteFileAtomic(const std::string& path, std::string_view bytes, std::string_view stage_prefix);
// The same with the options of the staged file: its name, and the file calls
// (a test's, to watch their order).
Error WriteFileAtomic(const std::string& path, std::string_view bytes, const StageOptions& options);

// The whole file. A missing file gives an error whose errno is ENOENT (see
// IsNotExist).
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = 64 << 20);
bool IsNotExist(const Error& err);
// Whether an open follows a symbolic link at the file's own name. The
// launcher's own state files refuse one: a link that got there is not ours.
enum class Links { kFollow, kRefuse };

// Opens path (open(2) flags; O_CREAT with mode) and checks that it is a
// regular file. The open does not wait, so a FIFO in its place cannot hold
// the caller; a FIFO, device or folder is refused with "open <path>: not a
// regular file (<what it is>)", and so is a link when links are refused. O_NONBLOCK is cleared
// again once the file is known to be regular.
Result<Fd> OpenRegularFile(const std::string& path, int flags, mode_t mode = 0, Links links = Links::kFollow);
// The whole of such a file; one larger than max_bytes is refused before it
// is read (path names it in errors).
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes, Links links = Links::kFollow);
// The rest of an open file, the same way.
Result<std::string> ReadOpenFile(const Fd& fd, const std::string& path, size_t max_bytes);

// A folder held by its descriptor, for work inside a folder whose content
// someone else may write (the data folder, which the local container
// mounts): every call acts relative to the descriptor, follows no link at
// the names it is given and waits on no FIFO, and a file it opens must be a
// regular one of this process's user. Paths serve the error texts only.
class Folder {
 public:
  // The folder at path; links within path are followed (it is the user's
  // own), a missing one is an error whose errno is ENOENT.
  static Result<Folder> Open(const std::string& path);

  // The folder name in this one, never through a link. make_mode, when not
  // 0, makes it with that mode when it is missing.
  Result<Folder> Sub(std::string_view name, mode_t make_mode = 0) const;
  // Opens the file name (flags and mode as open(2); O_NOFOLLOW, O_NONBLOCK,
  // O_NOCTTY and O_CLOEXEC added) and checks that it is a regular file of this
  // process's user; anything else is closed again and refused, as by
  // OpenRegularFile or with "open <path>: not a file of this user's" (errno
  // EPERM). O_NONBLOCK is cleared once it is known to be regular.
  Result<Fd> OpenFile(std::string_view name, int flags, mode_t mode = 0) const;
  // The whole of such a file (see ReadRegularFile).
  Result<std::string> ReadFile(std::string_view name, size_t max_bytes) const;
  // The entry at name itself (lstat): ENOENT when there is none.
  Result<struct stat> Look(std::string_view name) const;
  // Renames from to to, both in this folder (replacing to).
  Error Rename(std::string_view from, std::string_view to) const;
  // Removes the file name only while it is still the file held (the same
  // device and inode): a name swapped meanwhile is left alone, with an error
  // whose errno is ESTALE. A name already gone is no error.
  Error RemoveIfSame(std::string_view name, const struct stat& held) const;
  // The names in the folder, "." and ".." left out, sorted; only the first
  // max found when there are more.
  Result<std::vector<std::string>> Names(size_t max = SIZE_MAX) const;
  // Flushes the folder, so that a rename or removal in it lasts.
  void Sync() const;

  const std::string& path() const { return path_; }
  std::string PathOf(std::string_view name) const;
  int fd() const { return fd_.Get(); }

 private:
  Folder(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Fd fd_;
  std::string path_;
};

// mkdir -p with the given mode for the folders it creates. A link that leads
// nowhere above path is an error marked with its path (file_error.h); one at
// path itself is the caller's to look at.
Error MakeDirs(const std::string& path, unsigned mode = 0700);
// The deepest part of path that exists but is not a folder (a file made where
// a folder of the path belongs), if any: what to name when a path fails with
// ENOTDIR.
std::optional<std::string> FileInTheWay(const std::string& path);

// What kind of entry st is, in words, for one that is not a regular file
// ("a FIFO", "a symbolic link", …).
std::string_view KindOf(const struct stat& st);

// The error of a failed system call: "<what>: <strerror>", keeping errno.
Error SystemError(std::string_view what, int err);
// The errno of the first system error in the chain, or 0.
int Errno(const Error& err);

std::string JoinPath(std::string_view a, std::string_view b);
std::string DirName(std::string_view path);
// The last name of path ("state" of "/a/state").
std::string BaseName(std::string_view path);

}  // namespace wl::base
