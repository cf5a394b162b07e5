#include "launcher/state_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/file_error.h"
#include "base/files.h"
#include "base/log.h"
#include "base/staged_file.h"
#include "base/text.h"

namespace wl::launcher {
namespace {

// Left in the new folder once every file has moved: from then on nothing at
// the old place is the launcher's.
constexpr char kMovedMark[] = ".moved-from-data-folder";
// The copies of the move are staged under this prefix, so that a start
// after a kill finds and removes its own leftovers.
constexpr char kStagePrefix[] = ".state-move-";
// The temporary files that earlier launchers staged their writes under in
// the old folder; one left by a kill mid-write holds a whole state file.
constexpr std::string_view kOldStagePrefixes[] = {".server-auth-", ".provider-"};
// The largest state file the move takes, as the sign-in file's reader.
constexpr size_t kMaxStateBytes = 256 << 20;
// A kill mid-write leaves one leftover, so a few are all an earlier launcher
// can have left; thousands are someone else's, and looking at them all would
// cost every start.
constexpr size_t kMaxNamesLookedAt = 4096;
constexpr int kMaxLeftoversRemoved = 64;

// The new folder is the launcher's own, which no container mounts.
void RemoveStaleCopies(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with(kStagePrefix)) (void)::unlinkat(dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

// 0 for a regular file at path, ENOENT when there is none, EINVAL for
// anything else (a link not followed), or lstat's errno.
int Probe(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno;
  return S_ISREG(st.st_mode) ? 0 : EINVAL;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether an open at the old place was refused for what it found there (a
// link, a FIFO, a folder, a device, another user's file): that is not the
// launcher's and stays for good. Any other failure (no access, no
// descriptors) may hide the user's own file: it stays too, and the move is
// tried again at the next start.
bool NotOurs(const base::Error& err) {
  switch (base::Errno(err)) {
    case ELOOP:
    case EINVAL:
    case EPERM:
    case ENXIO:
    case EISDIR:
    case ENOTDIR:
    case EWOULDBLOCK:
      return true;
    default:
      return false;
  }
}

// The old folder lies in the data folder, which the local container writes:
// it is held by descriptor, every file in it is opened without following a
// link or waiting on a FIFO, and only the bytes read from the descriptor
// opened are taken. Nothing planted there is a reason to refuse the start
// or to change anything at the new place.
class Mover {
 public:
  Mover(const MoveStateOptions& o, const base::Folder& old) : o_(o), old_(old) {}

  base::Error Move(const std::string& name) {
    const std::string from = old_.PathOf(name), to = base::JoinPath(o_.to, name);
    auto failed = [&](const base::Error& cause) {
      return base::Wrap(cause, fmt::format("move launcher state from {} to {}", base::Quote(from), base::Quote(to)));
    };
    At("moving", name);
    base::Result<base::Fd> fd = old_.OpenFile(name, O_RDONLY);
    if (!fd) {
      if (base::IsNotExist(fd.error())) return base::Error();
      Left(from, fd.error(), !NotOurs(fd.error()));
      return base::Error();
    }
    struct stat held;
    if (::fstat(fd->Get(), &held) != 0) return failed(base::SystemError("stat " + from, errno));
    At("opened", name);

    struct stat there;
    if (::lstat(to.c_str(), &there) == 0) {
      if (!S_ISREG(there.st_mode)) return failed(base::New(to + " is not a regular file"));
      // The new place's file is the launcher's: the old one is an older copy.
      // A name at the old place that leads to the new file is never removed.
      if (SameFile(there, held)) {
        Left(from, base::New("it is " + to + " itself"));
        return base::Error();
      }
      At("removing-older", name);
      if (base::Error e = old_.RemoveIfSame(name, held)) {
        Left(from, e);
        return base::Error();
      }
      old_.Sync();
      Log(fmt::format("launcher: state kept={} removed={}", base::Quote(to), base::Quote(from)));
      return base::Error();
    }
    if (errno != ENOENT) return failed(base::SystemError("look at " + to, errno));

    // Copied, never renamed: a renamed file would keep its inode, which a
    // process in the container may hold open for writing.
    base::Result<std::string> bytes = base::ReadOpenFile(*fd, from, kMaxStateBytes);
    if (!bytes) {
      Left(from, bytes.error(), true);
      return base::Error();
    }
    base::Result<base::StagedFile> staged = base::StagedFile::Stage(to, {.prefix = kStagePrefix});
    if (!staged) return failed(staged.error());
    if (base::Error err = staged->Write(*bytes)) return failed(err);
    if (base::Error err = staged->Finish()) return failed(err);
    At("staged", name);
    if (base::Error err = staged->Commit()) return failed(err);
    At("copied", name);
    if (base::Error e = old_.RemoveIfSame(name, held)) {
      Left(from, e);
    } else {
      old_.Sync();
      At("removed", name);
    }
    Log(fmt::format("launcher: state moved from={} to={}", base::Quote(from), base::Quote(to)));
    return base::Error();
  }

  // Removes the temporary files that earlier launchers left in the old
  // folder, regular files of the user's only, without opening any; a
  // bounded number, with one line for them all.
  void RemoveOldLeftovers() {
    base::Result<std::vector<std::string>> names = old_.Names(kMaxNamesLookedAt);
    if (!names) return;
    int removed = 0, left = 0;
    for (const std::string& name : *names) {
      bool staged = false;
      for (std::string_view prefix : kOldStagePrefixes) staged = staged || name.starts_with(prefix);
      if (!staged) continue;
      if (removed == kMaxLeftoversRemoved) {
        ++left;
        continue;
      }
      base::Result<struct stat> st = old_.Look(name);
      if (st && S_ISREG(st->st_mode) && st->st_uid == ::geteuid() && !old_.RemoveIfSame(name, *st)) {
        ++removed;
      } else if (st || !base::IsNotExist(st.error())) {
        ++left;
      }
    }
    if (removed == 0 && left == 0) return;
    if (removed > 0) old_.Sync();
    Log(fmt::format("launcher: state leftovers removed={} left={} in={}{}", removed, left, base::Quote(old_.path()),
                    names->size() == kMaxNamesLookedAt ? fmt::format(" (only {} names looked at)", kMaxNamesLookedAt)
                                                       : ""));
  }

  // Whether something that may be the user's own could not be taken: the
  // move is then tried again at the next start.
  bool again() const { return again_; }

  void At(std::string_view step, std::string_view name) const {
    if (o_.at) o_.at(step, name);
  }
  void Log(std::string_view line) const {
    if (o_.log) {
      o_.log(line);
    } else {
      base::LogLine(line);
    }
  }
  void Left(const std::string& path, const base::Error& why, bool again = false) {
    Log(fmt::format("launcher: state left={}: {}{}", base::Quote(path), base::EscapeForLog(why.Text()),
                    again ? "; tried again at the next start" : ""));
    again_ = again_ || again;
  }

 private:
  const MoveStateOptions& o_;
  const base::Folder& old_;
  bool again_ = false;
};

}  // namespace

std::string StateFolder(std::string_view settings_dir) { return base::JoinPath(settings_dir, "state"); }

const std::vector<std::string>& StateFileNames() {
  static const std::vector<std::string> names = {"server_auth.json", "server_setup.json", "hetzner.json",
                                                 "digitalocean.json"};
  return names;
}

base::Error MoveStateFiles(const MoveStateOptions& options) {
  if (options.from.empty() || options.to.empty()) return base::New("move launcher state: both folders are required");
  if (base::Error err = base::MakeDirs(options.to, 0700))
    return base::InFile(base::Wrap(err, "make the launcher's state folder " + base::Quote(options.to)), options.to);
  // A folder made by someone else, or earlier with a looser mode: the files
  // in it hold private keys.
  if (::chmod(options.to.c_str(), 0700) != 0)
    return base::InFile(base::SystemError("protect the launcher's state folder " + base::Quote(options.to), errno),
                        options.to);
  RemoveStaleCopies(options.to);
  auto log = [&](std::string_view line) {
    if (options.log) {
      options.log(line);
    } else {
      base::LogLine(line);
    }
  };
  const std::string mark = base::JoinPath(options.to, kMovedMark);
  // Once moved, nothing at the old place is the launcher's: it is not even
  // looked at, whoever wrote it.
  if (Probe(mark) == 0) return base::Error();

  // The data folder is the user's own (and may be a link); its "state" is
  // the container's to write, and a link there is not followed. Nothing
  // found there stops the start.
  bool again = false;
  auto left = [&](const std::string& path, const base::Error& why, bool retry) {
    log(fmt::format("launcher: state left={}: {}{}", base::Quote(path), base::EscapeForLog(why.Text()),
                    retry ? "; tried again at the next start" : ""));
    again = again || retry;
  };
  const std::string name = base::BaseName(options.from);
  base::Result<base::Folder> data = base::Folder::Open(base::DirName(options.from));
  base::Result<struct stat> st = data ? data->Look(name) : base::Result<struct stat>(base::Fail(data.error()));
  if (!st) {
    if (!base::IsNotExist(st.error())) left(options.from, st.error(), true);
  } else if (!S_ISDIR(st->st_mode) || st->st_uid != ::geteuid()) {
    left(options.from,
         base::New(S_ISDIR(st->st_mode)   ? "a folder of another user's"
                   : S_ISLNK(st->st_mode) ? "not a folder (a symbolic link)"
                                          : "not a folder"),
         false);
  } else if (base::Result<base::Folder> old = data->Sub(name); !old) {
    left(options.from, old.error(), !NotOurs(old.error()));
  } else {
    Mover mover(options, *old);
    mover.RemoveOldLeftovers();
    for (const std::string& file : StateFileNames()) {
      if (base::Error err = mover.Move(file)) return err;
    }
    again = again || mover.again();
  }
  if (again) return base::Error();
  if (options.at) options.at("marking", "");
  if (base::Error err = base::WriteFileAtomic(mark, "", kStagePrefix))
    return base::Wrap(err, "mark the launcher's state as moved");
  return base::Error();
}

}  // namespace wl::launcher
