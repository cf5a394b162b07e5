/*
 * Checks that wrapping changes an error's text but neither its identity nor its type, and that
 * sentinels are found both inside and outside the chain.
 */
#include "base/errors.h"

#include <gtest/gtest.h>

namespace wl::base {
namespace {

// Its text is fixed, so two instances can differ only in identity.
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
  // Found through the cause handle; the words in the text play no part.
  EXPECT_TRUE(Is(e, Canceled()));
  EXPECT_FALSE(Is(e, DeadlineExceeded()));
}

// A kind of a sentinel that wraps another cause answers for both, also when
// wrapped itself.
class KindOfCanceled final : public ErrorNode {
 public:
  explicit KindOfCanceled(Error cause) : cause_(std::move(cause)) {}
  std::string Text() const override { return "kind: " + cause_.Text(); }
  Error Cause() const override { return cause_; }
  // Canceled() is never a link of this chain, so Is can find it only through this override.
  bool Matches(const Error& target) const override { return target == Canceled(); }

 private:
  Error cause_;
};

TEST(Errors, MatchesAnswersForASentinelOutsideTheChain) {
  Error cause = New("refused");
  // The chain is the Wrap node, KindOfCanceled, then cause. Is finds Canceled() at the second link
  // through Matches, and cause at the third by identity.
  Error e = Wrap(Error(std::make_shared<KindOfCanceled>(cause)), "connect");
  EXPECT_TRUE(Is(e, Canceled()));
  EXPECT_TRUE(Is(e, cause));
  EXPECT_FALSE(Is(e, DeadlineExceeded()));
  EXPECT_FALSE(Is(cause, Canceled()));
}

TEST(Errors, ResultCarriesError) {
  // The return type must be spelled out, since the two returns have different types that both
  // convert to Result<int>.
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail("nope");
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_EQ(f(false).error().Text(), "nope");
}

}  // namespace
}  // namespace wl::base
