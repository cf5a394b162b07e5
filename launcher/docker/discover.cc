/*
 * Finds the Docker client and the Desktop program on this computer. Executable tries the list from
 * Candidates in order and, when none is found, looks beside the program that DesktopExecutable
 * reports; Discover wraps the resulting path in a Command. ClientFingerprint walks the same list
 * without choosing, and describes the files so that a caller can tell when a new search might end
 * differently. A place added to the search therefore belongs in the fingerprint as well.
 */
#include "launcher/docker/discover.h"

#include <sys/stat.h>

#include <cerrno>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "launcher/docker/context_files.h"
#include "system/process/process.h"

namespace wl::docker {
namespace {

// Relative to a registry root: DesktopExecutable looks for it under the current user and under the
// local machine.
constexpr std::string_view kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Docker Desktop";

std::string Join(std::string_view first, std::initializer_list<std::string_view> rest) {
  std::string path(first);
  for (std::string_view part : rest) path = base::JoinPath(path, part);
  return path;
}

constexpr std::string_view kBareName = "docker";

// The files a program's name stands for, as the command search of the
// system takes it: on Windows a name without ".exe" or ".com" is the name
// with either (so ~/.docker/bin/docker finds docker.exe); Linux programs
// carry no extension, so there is none to try.
std::vector<std::string> ProgramFiles(const std::string& name) {
#ifdef _WIN32
  // Lowered only for the test, so "Docker.EXE" counts as having its extension; the names returned
  // keep their case.
  const std::string lower = base::AsciiLower(name);
  if (!lower.ends_with(".exe") && !lower.ends_with(".com")) return {name + ".exe", name + ".com"};
#endif
  return {name};
}

// The command search of the system: a bare name along PATH (the search adds
// the extensions itself), a path as it is or with an extension.
bool Found(const Environ& env, const std::string& candidate, std::string* path) {
  const std::vector<std::string> names =
      candidate == kBareName ? std::vector<std::string>{candidate} : ProgramFiles(candidate);
  for (const std::string& name : names) {
    // Searches the PATH of env, which may differ from that of this process. A failure of any kind
    // only moves on to the next name.
    base::Result<std::string> found = system::LookPath(name, Getenv(env, "PATH"));
    if (!found) continue;
    *path = std::move(*found);
    return true;
  }
  return false;
}

// Executable's candidates in its order: a bare name, then full paths.
std::vector<std::string> Candidates(const Environ& env) {
  // The bare name comes first, so a client on PATH wins over the usual install folders. A folder
  // whose variable is empty is left out.
  std::vector<std::string> candidates = {std::string(kBareName)};
  if (std::string home = HomeFolder(env); !home.empty()) candidates.push_back(Join(home, {".docker", "bin", "docker"}));
  if (std::string local = Getenv(env, "LOCALAPPDATA"); !local.empty()) {
    candidates.push_back(Join(local, {"Programs", "DockerDesktop", "resources", "bin", "docker.exe"}));
  }
  if (std::string program_files = Getenv(env, "ProgramFiles"); !program_files.empty()) {
    candidates.push_back(Join(program_files, {"Docker", "Docker", "resources", "bin", "docker.exe"}));
  }
  return candidates;
}

}  // namespace

base::Result<Command> Discover(const Environ& env) {
  base::Result<std::string> path = Executable(env);
  if (!path) return base::Fail(path.error());
  return ClientCommand(std::move(*path), env);
}

base::Result<std::string> Executable(const Environ& env) {
  std::string path;
  for (const std::string& c : Candidates(env)) {
    if (Found(env, c, &path)) return path;
  }

  base::Result<std::string> desktop = DesktopExecutable(env);
  // A registry or stat failure is returned as it is, since it does not show that Docker is
  // missing.
  if (!desktop) return base::Fail(desktop.error());
  // An empty path means no Desktop program was found, so there is no folder to look in.
  if (!desktop->empty() && Found(env, Join(base::DirName(*desktop), {"resources", "bin", "docker.exe"}), &path)) {
    return path;
  }
  return base::Fail(base::WithText(ErrNotFound(), ErrNotFound().Text() + ". Install Docker Desktop, then check again"));
}

base::Result<std::string> DesktopExecutable(const Environ& env) {
  const registry::Registry& reg = env.registry ? *env.registry : registry::System();
  std::vector<std::string> candidates;
  // The order decides: an install recorded for the user is tried before one for the machine, and
  // both before the default folders below.
  for (registry::Root root : {registry::Root::kCurrentUser, registry::Root::kLocalMachine}) {
    base::Result<registry::Value> v = reg.Query(root, std::string(kUninstallKey), "InstallLocation");
    if (!v) {
      // No key or no value is the normal state without an install. Other registry errors end the
      // search, even if a later candidate exists.
      if (base::Is(v.error(), registry::KeyNotFound()) || base::Is(v.error(), registry::ValueNotFound())) continue;
      return base::Fail(v.error());
    }
    bool text = v->type == registry::ValueType::kString || v->type == registry::ValueType::kExpandString;
    if (text && !v->data.empty()) candidates.push_back(Join(v->data, {"Docker Desktop.exe"}));
  }
  if (std::string local = Getenv(env, "LOCALAPPDATA"); !local.empty()) {
    candidates.push_back(Join(local, {"Programs", "DockerDesktop", "Docker Desktop.exe"}));
  }
  if (std::string program_files = Getenv(env, "ProgramFiles"); !program_files.empty()) {
    candidates.push_back(Join(program_files, {"Docker", "Docker", "Docker Desktop.exe"}));
  }
  for (const std::string& c : candidates) {
    struct stat st;
    if (::stat(c.c_str(), &st) != 0) {
      // Only a missing file is passed over; a file that cannot be examined, as with EACCES, is an
      // error.
      if (errno == ENOENT) continue;
      return base::Fail(base::SystemError("stat " + c, errno));
    }
    // A folder of that name is not the program, so the search goes on.
    if (!S_ISDIR(st.st_mode)) return c;
  }
  // Success with an empty text means not installed; callers have to test for it.
  return std::string();
}

// Lists every place, not just the first hit. A missing file gets a line with its errno, so a
// client installed later in an earlier folder of PATH changes the text.
std::string ClientFingerprint(const Environ& env) {
  const std::string path_list = Getenv(env, "PATH");
  std::vector<std::string> files;
  auto add = [&](const std::string& name) {
    for (std::string& f : ProgramFiles(name)) files.push_back(std::move(f));
  };
  for (const std::string& c : Candidates(env)) {
    if (c != kBareName) {
      add(c);
      continue;
    }
    // The bare name in every folder of PATH.
#ifdef _WIN32
    constexpr char kListSeparator = ';';
#else
    constexpr char kListSeparator = ':';
#endif
    // Cuts one folder off the front each time: "/a::/b" gives "/a", an empty part that is skipped,
    // and "/b".
    for (std::string_view rest = path_list; !rest.empty();) {
      size_t end = rest.find(kListSeparator);
      std::string_view folder = rest.substr(0, end);
      // The last folder needs its own case: npos + 1 wraps to 0, and rest would stay the same
      // forever.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!folder.empty()) add(base::JoinPath(folder, c));
    }
  }
  // The Desktop program counts too, because Executable falls back to the folder it is in.
  if (std::string local = Getenv(env, "LOCALAPPDATA"); !local.empty()) {
    files.push_back(Join(local, {"Programs", "DockerDesktop", "Docker Desktop.exe"}));
  }
  if (std::string program_files = Getenv(env, "ProgramFiles"); !program_files.empty()) {
    files.push_back(Join(program_files, {"Docker", "Docker", "Docker Desktop.exe"}));
  }
  return "PATH=" + path_list + "\n" + FilesFingerprint(files);
}

}  // namespace wl::docker
