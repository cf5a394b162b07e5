#include "base/errors.h"

#include <gtest/gtest.h>

namespace base {
namespace {

class Marked final : public ErrorNode {
 public:
  std::string Text() const override { return "marked"; }
};

TEST(Errors, WrapKeepsTextAndIdentityThroughTwoLayers) {
  Error inner(std::make_shared<Marked>());
  Error outer = Wrap(Wrap(inner, "save server setup"), "apply");
  EXPECT_EQ(outer.Text(), "apply: save server setup: marked");
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_EQ(As<Marked>(outer), inner.node());
  EXPECT_EQ(AsShared<Marked>(outer).get(), inner.node());
  // A second error with the same text is another error.
  Error twin(std::make_shared<Marked>());
  EXPECT_FALSE(Is(outer, twin));
}

TEST(Errors, WrapOfNoErrorIsNoError) {
  EXPECT_FALSE(Wrap(Error(), "x"));
  EXPECT_EQ(Error().Text(), "");
  EXPECT_EQ(As<Marked>(Error()), nullptr);
}

TEST(Errors, WithTextUnwrapsToCause) {
  Error e = WithText(Canceled(), "stopped early (context canceled)");
  EXPECT_EQ(e.Text(), "stopped early (context canceled)");
  EXPECT_TRUE(Is(e, Canceled()));
  EXPECT_FALSE(Is(e, DeadlineExceeded()));
}

TEST(Errors, ResultCarriesError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail("nope");
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_EQ(f(false).error().Text(), "nope");
}

}  // namespace
}  // namespace base
