// Temporary folders for tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace wl::test {

// A new private folder (0700) under /tmp, removed with everything below it
// when the object goes. Each object has its own, so
// tests of several build folders that run at once never meet.
class TempDir {
 public:
  // Ends the program when no folder can be made: nothing a test writes
  // below path() may land elsewhere.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative path.
  std::string Join(std::string_view relative) const;

  // Writes content to relative below the folder, making its folders (0755)
  // as needed, and gives the file mode; returns the file's path. A failure
  // fails the running test.
  std::string Write(std::string_view relative, std::string_view content, mode_t mode = 0644) const;
  // An executable shell script: "#!/bin/sh", then body.
  std::string Script(std::string_view relative, std::string_view body) const;

 private:
  std::string path_;
};

// The names of folder's entries, sorted; none when it cannot be read.
std::vector<std::string> FolderNames(const std::string& folder);

}  // namespace wl::test
