#include "launcher/remotedeployment/ssh_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace wl::remotedeployment {
namespace {

TEST(BoundedOutput, KeepsTheLimitAndNotesMore) {
  BoundedOutput exact;
  EXPECT_EQ(exact.Write(std::string(65000, 'a')), 65000u);
  EXPECT_EQ(exact.Write(std::string(536, 'b')), 536u);
  EXPECT_EQ(exact.buffer().size(), 65536u);
  EXPECT_FALSE(exact.exceeded());
  EXPECT_EQ(exact.Write("c"), 1u);
  EXPECT_TRUE(exact.exceeded());
  EXPECT_EQ(exact.buffer().size(), 65536u);
  EXPECT_EQ(exact.buffer().back(), 'b');
}

}  // namespace
}  // namespace wl::remotedeployment
