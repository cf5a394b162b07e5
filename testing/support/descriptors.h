// What a test can learn about this process's open descriptors.
#pragma once

#include <string>
#include <vector>

namespace wl::test {

struct OpenDescriptor {
  int fd = -1;
  bool close_on_exec = false;
};

// The descriptors this process holds open on the file at path (as
// /proc/self/fd names it), in no particular order.
std::vector<OpenDescriptor> DescriptorsOpenOn(const std::string& path);

}  // namespace wl::test
