// Files written whole. State files are replaced atomically: a reader, or a
// crash at any point, sees either the old content or the new, never a mix.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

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
// The whole file, which must be a regular one (symbolic links followed). The
// open does not wait, so a FIFO in its place cannot hold the reader; a FIFO,
// device or folder is refused.
Result<std::string> ReadRegularFile(const std::string& path, size_t max_bytes);

// mkdir -p with the given mode for the folders it creates.
Error MakeDirs(const std::string& path, unsigned mode = 0700);
// The deepest part of path that exists but is not a folder (a file made where
// a folder of the path belongs), if any: what to name when a path fails with
// ENOTDIR.
std::optional<std::string> FileInTheWay(const std::string& path);

// The error of a failed system call: "<what>: <strerror>", keeping errno.
Error SystemError(std::string_view what, int err);
// The errno of the first system error in the chain, or 0.
int Errno(const Error& err);

std::string JoinPath(std::string_view a, std::string_view b);
std::string DirName(std::string_view path);

}  // namespace wl::base
