/*
 * Gives a test its own folder and helpers to fill and list it. The constructor makes the folder
 * and the destructor removes it, so paths handed out are good only while the object lives. Writing
 * helpers report errors as non-fatal test failures and still return the path.
 */
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/files.h"

namespace wl::test {

TempDir::TempDir() {
  // Always /tmp, whatever the caller's TMPDIR: Unix socket paths below the
  // folder must stay short.
  std::string pattern = "/tmp/wl-test-XXXXXX";
  // mkdtemp replaces the six X in place, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "make a temporary folder %s: %s\n", pattern.c_str(), std::strerror(errno));
    std::abort();
  }
  path_ = std::move(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form does not throw for file system errors, which matters in a destructor; a
  // failed removal passes silently.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view relative) const { return base::JoinPath(path_, relative); }

std::string TempDir::Write(std::string_view relative, std::string_view content, mode_t mode) const {
  std::string file = Join(relative);
  if (base::Error e = base::MakeDirs(base::DirName(file), 0755)) ADD_FAILURE() << e.Text();
  if (base::Error e = base::WriteFileAtomic(file, content)) ADD_FAILURE() << e.Text();
  // Set last and by chmod, so the umask does not cut the mode.
  if (::chmod(file.c_str(), mode) != 0) ADD_FAILURE() << "chmod " << file << ": " << std::strerror(errno);
  return file;
}

std::string TempDir::Script(std::string_view relative, std::string_view body) const {
  return Write(relative, "#!/bin/sh\n" + std::string(body) + "\n", 0755);
}

std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // An error midway ends the loop and keeps the names read so far.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace wl::test
