#include "testing/support/descriptors.h"

#include <fcntl.h>

#include <filesystem>

namespace wl::test {

std::vector<OpenDescriptor> DescriptorsOpenOn(const std::string& path) {
  std::vector<OpenDescriptor> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    // The iterator's own descriptor is listed too, and is gone by now.
    std::error_code link_ec;
    std::filesystem::path target = std::filesystem::read_symlink(it->path(), link_ec);
    if (link_ec || target != path) continue;
    int fd = std::stoi(it->path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) out.push_back({fd, (flags & FD_CLOEXEC) != 0});
  }
  return out;
}

}  // namespace wl::test
