#include "testing/support/descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/support/temp_dir.h"

namespace wl::test {
namespace {

// The checks of close-on-exec that build on this would pass on nothing found
// or on a flag misread, so both answers are tried on real descriptors.
TEST(DescriptorsOpenOn, FindsEachDescriptorWithItsFlag) {
  TempDir dir;
  std::string path = dir.Write("file", "x");
  EXPECT_TRUE(DescriptorsOpenOn(path).empty());

  int inherited = ::open(path.c_str(), O_RDONLY);
  int closed_on_exec = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(inherited, 0);
  ASSERT_GE(closed_on_exec, 0);
  std::vector<OpenDescriptor> found = DescriptorsOpenOn(path);
  ::close(inherited);
  ::close(closed_on_exec);

  ASSERT_EQ(found.size(), 2u);
  for (const OpenDescriptor& d : found) {
    if (d.fd == inherited) {
      EXPECT_FALSE(d.close_on_exec);
    } else {
      EXPECT_EQ(d.fd, closed_on_exec);
      EXPECT_TRUE(d.close_on_exec);
    }
  }
  EXPECT_TRUE(DescriptorsOpenOn(dir.Join("other")).empty());
}

}  // namespace
}  // namespace wl::test
