// Test program: replaces the file at argv[1] through WriteFileAtomic over and
// over, turn by turn with argv[2] bytes of 'a' and of 'b', until it is killed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/files.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: atomic_write_loop <file> <bytes>\n");
    return 2;
  }
  const std::string path = argv[1];
  const size_t size = std::strtoul(argv[2], nullptr, 10);
  const std::string contents[2] = {std::string(size, 'a'), std::string(size, 'b')};
  for (unsigned turn = 0;; ++turn) {
    if (wl::base::Error err = wl::base::WriteFileAtomic(path, contents[turn % 2])) {
      std::fprintf(stderr, "%s\n", err.Text().c_str());
      return 1;
    }
  }
}
