#include "launcher/fatal_notice.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/file_error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"

namespace wl::launcher {
namespace {

constexpr char kHeading[] = "Wintrope Launcher cannot start";

// What is wrong with one of the launcher's own files, in words for its user:
// the file or folder to act on, what is wrong with it and what to do.
struct FileTrouble {
  std::string shown;   // the dialog's message
  std::string remedy;  // the same advice, for the log line
};

// The cause in the error's words, without the path the notice names
// already (a read failure or the settings' "read … at <path>: " repeat it).
std::string CauseWithoutPath(const std::string& text, const std::string& path) {
  size_t at = text.rfind(path + ": ");
  if (at != std::string::npos) return text.substr(at + path.size() + 2);
  std::string out = text;
  for (const std::string& part : {" at " + path, " " + path, path}) {
    for (size_t p; (p = out.find(part)) != std::string::npos;) out.erase(p, part.size());
  }
  return out;
}

// What is found in place of the file or folder at path, in words, when it is
// what the failure was about: something other than a file where a file
// belongs (a refused open), or a link that leads nowhere at path or at a
// folder above it (a folder cannot be made through it).
struct InPlace {
  std::string where;  // the entry found
  std::string what;   // "a FIFO", "a symbolic link that leads nowhere", …
  bool folder;        // in place of a folder of the launcher's
};

std::optional<InPlace> FoundInPlace(int err, const std::string& path) {
  struct stat st, target;
  // A link that leads nowhere, at the name or above it.
  for (std::string p = path; !p.empty() && p != "/" && p != "."; p = base::DirName(p)) {
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode) && ::stat(p.c_str(), &target) != 0) {
      // A refused link at the name is in place of a file; one a folder could
      // not be made through (ENOENT) is in place of a folder.
      return InPlace{.where = p, .what = "a symbolic link that leads nowhere", .folder = p != path || err != ELOOP};
    }
    break;
  }
  // An open refused for what it found (the kinds' errno, see base::Folder).
  if ((err == EINVAL || err == ELOOP || err == ENXIO || err == EISDIR || err == ENODEV || err == EWOULDBLOCK) &&
      ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return InPlace{.where = path, .what = std::string(base::KindOf(st)), .folder = false};
  }
  return std::nullopt;
}

FileTrouble Describe(const base::Error& err, const std::string& path) {
  const int e = base::Errno(err);
  if (std::optional<InPlace> found = FoundInPlace(e, path)) {
    if (found->folder) {
      return {.shown = "Wintrope Launcher keeps its files in the folder " + found->where + ", but " + found->what +
                       " is in its place.\n\nRemove it, or make the folder it leads to, then start Wintrope Launcher "
                       "again.",
              .remedy = base::Quote(found->where) + " is " + found->what +
                        " where the launcher keeps a folder: remove it, or make the folder it leads to, then start "
                        "Wintrope Launcher again"};
    }
    return {.shown = "Wintrope Launcher keeps its file " + found->where + ", but " + found->what +
                     " is in its place.\n\nMove it somewhere else, then start Wintrope Launcher again.",
            .remedy = base::Quote(found->where) + " is " + found->what +
                      " where the launcher keeps a file: move it somewhere else, then start Wintrope Launcher again"};
  }
  if (e == ENOTDIR) {
    // A file where a folder of the path belongs: that file is what to move,
    // not the one the launcher looked for.
    std::string blocking = base::FileInTheWay(path).value_or(base::DirName(path));
    return {.shown = "Wintrope Launcher keeps its files in the folder " + blocking +
                     ", but a file is in its place.\n\nMove that file somewhere else, then start Wintrope Launcher "
                     "again.",
            .remedy = base::Quote(blocking) + " is a file where the launcher keeps a folder: move it somewhere else, "
                      "then start Wintrope Launcher again"};
  }
  if (e != 0) {
    return {.shown = "Wintrope Launcher couldn’t use " + path + ": " + std::strerror(e) +
                     ".\n\nMake sure it is yours and can be read and written, or move it somewhere else, then start "
                     "Wintrope Launcher again.",
            .remedy = "make sure it is yours and can be read and written, or move it somewhere else, then start "
                      "Wintrope Launcher again"};
  }
  // The file was read but holds what the launcher cannot use.
  std::string what = base::As<base::JsonParseError>(err) ? std::string("its content is damaged (it is not valid JSON)")
                                                         : CauseWithoutPath(err.Text(), path);
  return {.shown = "Wintrope Launcher couldn’t use its file " + path + ": " + what +
                   ".\n\nMove this file somewhere else, or put back a good copy of it, then start Wintrope Launcher "
                   "again. Without the file it starts afresh, without what the file held; keep the moved file to "
                   "restore it later.",
          .remedy = "move the file somewhere else, or put back a good copy of it, then start Wintrope Launcher again"};
}

}  // namespace

FatalNotice DescribeFatal(const base::Error& err) {
  if (const base::FileError* file = base::As<base::FileError>(err)) {
    return {.heading = kHeading, .message = Describe(err, file->path()).shown};
  }
  return {.heading = kHeading, .message = err.Text()};
}

std::string FatalLine(const base::Error& err) {
  std::string line = base::EscapeForLog(err.Text());
  if (const base::FileError* file = base::As<base::FileError>(err)) {
    if (line.find(file->path()) == std::string::npos) line += " (" + base::Quote(file->path()) + ")";
    line += "; " + Describe(err, file->path()).remedy;
  }
  return line;
}

void ReportFatal(const base::Error& err, const std::function<void(const FatalNotice&)>& show) {
  base::LogLine(FatalLine(err));
  if (show) show(DescribeFatal(err));
}

}  // namespace wl::launcher
