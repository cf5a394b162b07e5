#include "launcher/state_files.h"

#include <dirent.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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
// The copies of a move across file systems are staged under this prefix, so
// that a start after a kill finds and removes its own leftovers.
constexpr char kStagePrefix[] = ".state-move-";

// 0 for a regular file, ENOENT when there is none, EINVAL for anything else
// (a link is not followed: its target is nobody's state), or lstat's errno.
int Probe(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno;
  return S_ISREG(st.st_mode) ? 0 : EINVAL;
}

void SyncFolder(const std::string& folder) {
  base::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() >= 0) (void)::fsync(fd.Get());
}

void RemoveStaleCopies(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with(kStagePrefix)) (void)::unlink(base::JoinPath(folder, e->d_name).c_str());
  }
  ::closedir(d);
}

class Mover {
 public:
  explicit Mover(const MoveStateOptions& o) : o_(o) {}

  base::Error Move(const std::string& name) {
    const std::string from = base::JoinPath(o_.from, name), to = base::JoinPath(o_.to, name);
    auto failed = [&](const base::Error& cause) {
      return base::Wrap(cause, fmt::format("move launcher state from {} to {}", base::Quote(from), base::Quote(to)));
    };
    int old_state = Probe(from);
    if (old_state == ENOENT) return base::Error();
    if (old_state == EINVAL) return failed(base::New("not a regular file"));
    if (old_state != 0) return failed(base::SystemError("look at " + from, old_state));
    int new_state = Probe(to);
    if (new_state == 0) {
      At("removing-older", name);
      if (::unlink(from.c_str()) != 0 && errno != ENOENT) return failed(base::SystemError("remove " + from, errno));
      SyncFolder(o_.from);
      Log(fmt::format("launcher: state kept={} removed={}", base::Quote(to), base::Quote(from)));
      return base::Error();
    }
    if (new_state == EINVAL) return failed(base::New(to + " is not a regular file"));
    if (new_state != ENOENT) return failed(base::SystemError("look at " + to, new_state));

    At("moving", name);
    // Tightened before the rename, so that the file is never looser at the
    // new place, whenever a kill comes.
    (void)::chmod(from.c_str(), 0600);
    int err = o_.rename ? o_.rename(from, to) : (::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno);
    if (err == 0) {
      At("renamed", name);
      SyncFolder(o_.to);
      SyncFolder(o_.from);
    } else if (err == EXDEV) {
      if (base::Error copied = Copy(name, from, to)) return failed(copied);
    } else {
      return failed(base::SystemError("rename", err));
    }
    Log(fmt::format("launcher: state moved from={} to={}", base::Quote(from), base::Quote(to)));
    return base::Error();
  }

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

 private:
  // Another file system: the copy is put in place whole, and only then is the
  // old file removed, so that one of them is always whole.
  base::Error Copy(const std::string& name, const std::string& from, const std::string& to) {
    base::Result<std::string> bytes = base::ReadRegularFile(from, 256 << 20);
    if (!bytes) return bytes.error();
    base::Result<base::StagedFile> staged = base::StagedFile::Stage(to, {.prefix = kStagePrefix});
    if (!staged) return staged.error();
    if (base::Error err = staged->Write(*bytes)) return err;
    if (base::Error err = staged->Finish()) return err;
    At("staged", name);
    if (base::Error err = staged->Commit()) return err;
    At("copied", name);
    if (::unlink(from.c_str()) != 0 && errno != ENOENT) return base::SystemError("remove " + from, errno);
    SyncFolder(o_.from);
    At("removed", name);
    return base::Error();
  }

  const MoveStateOptions& o_;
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
    return base::SystemError("protect the launcher's state folder " + base::Quote(options.to), errno);
  RemoveStaleCopies(options.to);

  Mover mover(options);
  const std::string mark = base::JoinPath(options.to, kMovedMark);
  if (Probe(mark) == 0) {
    // Not ours: whatever is there now was written by someone else (or by an
    // older launcher run since), and is neither read nor trusted.
    for (const std::string& name : StateFileNames()) {
      const std::string old = base::JoinPath(options.from, name);
      if (Probe(old) != ENOENT) {
        mover.Log(fmt::format("launcher: state ignored={} kept={}", base::Quote(old),
                              base::Quote(base::JoinPath(options.to, name))));
      }
    }
    return base::Error();
  }
  for (const std::string& name : StateFileNames()) {
    if (base::Error err = mover.Move(name)) return err;
  }
  mover.At("marking", "");
  if (base::Error err = base::WriteFileAtomic(mark, "", kStagePrefix))
    return base::Wrap(err, "mark the launcher's state as moved");
  return base::Error();
}

}  // namespace wl::launcher
