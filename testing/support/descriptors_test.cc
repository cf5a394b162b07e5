#include "testing/support/descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "testing/support/temp_dir.h"

namespace wl::test {
namespace {

// The checks of close-on-exec that build on this would pass on nothing found
// or on a flag misread, so both answers are tried on real descriptors.
TEST(DescriptorsOpenOn, FindsEachDescriptorWithItsFlag) {
  TempDir dir;
  std::string path = dir.Write("file", "x");
  EXPECT_TRUE(DescriptorsOpenOn(path).empty());

  base::Fd inherited_fd(::open(path.c_str(), O_RDONLY));
  base::Result<base::Fd> closed_on_exec_fd = base::OpenFile(path, O_RDONLY);
  ASSERT_TRUE(inherited_fd.IsOpen());
  ASSERT_TRUE(closed_on_exec_fd) << closed_on_exec_fd.error().Text();
  const int inherited = inherited_fd.Get(), closed_on_exec = closed_on_exec_fd->Get();
  std::vector<OpenDescriptor> found = DescriptorsOpenOn(path);
  inherited_fd.Reset();
  closed_on_exec_fd->Reset();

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
