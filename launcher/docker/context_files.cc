/*
 * Builds texts from file metadata that callers compare to notice a change in the client's
 * configuration, its contexts or an engine's socket. All three fingerprints are made of the lines
 * AddFile writes, one for each file, and only equality of the whole text has a meaning.
 */
#include "launcher/docker/context_files.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"

namespace wl::docker {
namespace {

// A line reads "path device:inode size mtime ctime". The nanoseconds are not padded, so 5 ns
// prints as ".5"; that suits comparing but not reading as a decimal.
void AddFile(std::string& out, const std::string& path) {
  struct stat st;
  out += path;
  if (::stat(path.c_str(), &st) != 0) {
    out += fmt::format(" errno={}\n", errno);
    return;
  }
  out += fmt::format(" {}:{} {} {}.{} {}.{}\n", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// The entries of a folder, sorted; the reason it could not be read otherwise.
std::vector<std::string> Entries(const std::string& folder, int* err) {
  std::vector<std::string> names;
  *err = 0;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    *err = errno;
    return names;
  }
  while (const dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  // readdir promises no order; unsorted, an unchanged folder could give two different texts.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::string FilesFingerprint(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& path : paths) AddFile(out, path);
  return out;
}

std::string ClientConfigFolder(const Environ& env) {
  // A DOCKER_CONFIG that is set but empty counts as not set.
  std::string set = Getenv(env, "DOCKER_CONFIG");
  if (!set.empty()) return set;
  std::string home = HomeFolder(env);
  return home.empty() ? "" : base::JoinPath(home, ".docker");
}

std::string ContextFilesFingerprint(const std::string& folder) {
  std::string out;
  if (folder.empty()) return out;
  AddFile(out, base::JoinPath(folder, "config.json"));
  const std::string meta = base::JoinPath(base::JoinPath(folder, "contexts"), "meta");
  int err = 0;
  for (const std::string& name : Entries(meta, &err)) {
    AddFile(out, base::JoinPath(base::JoinPath(meta, name), "meta.json"));
  }
  // Tells a folder that could not be opened from one that is empty.
  if (err) out += fmt::format("{} errno={}\n", meta, err);
  return out;
}

std::string EndpointFingerprint(const std::string& endpoint) {
  constexpr std::string_view kUnix = "unix://";
  if (!base::HasPrefix(endpoint, kUnix)) return "";
  std::string out;
  AddFile(out, endpoint.substr(kUnix.size()));
  return out;
}

}  // namespace wl::docker
