/*
 * Checks which messages the filter drops, what it passes back from the wrapped handler, and that
 * handlers derived from it still filter. Written text is captured by a RecordingWriter behind a
 * real text handler; Refusing takes its place where the wrapped handler's own answers matter. An
 * Error is true when it holds a failure, so EXPECT_FALSE on Handle means success.
 */
#include "launcher/logging/quieter.h"

#include <gtest/gtest.h>

#include "testing/support/log_capture.h"

namespace wl::logging {
namespace {

// The filter would wrap the null from WithAttrs or WithGroup unchecked, so derive nothing from
// this handler in a test.
class Refusing final : public base::Handler {
 public:
  bool Enabled(base::Level level) const override { return level >= base::Level::kWarn; }
  base::Error Handle(const base::Record&) override { return base::New("sink full"); }
  std::shared_ptr<base::Handler> WithAttrs(std::vector<base::Attr>) override { return nullptr; }
  std::shared_ptr<base::Handler> WithGroup(std::string) override { return nullptr; }
};

base::Record Rec(std::string message) { return {std::chrono::system_clock::now(), base::Level::kError, std::move(message), {}}; }

TEST(Quieter, DropsOnlyFailedBoundCallRecords) {
  ASSERT_EQ(kCallFailurePrefix.size(), 51u);
  struct Case {
    std::string message;
    bool written;
  } cases[] = {
      {"Binding call failed: Bound method returned an error", false},
      {"Binding call failed: Bound method returned an error: open: Finish setting up Wintrope first.", false},
      {"Binding call failed: failed to call binding", true},
      {"Binding call failed", true},
      {"binding call failed: bound method returned an error", true},
      {"Window closed", true},
  };
  for (const auto& c : cases) {
    test::RecordingWriter out;
    auto h = WithoutCallFailures(base::NewTextHandler(out, base::Level::kInfo));
    // Success either way: only the captured text tells a dropped record from a written one.
    EXPECT_FALSE(h->Handle(Rec(c.message)));
    EXPECT_EQ(!out.Text().empty(), c.written) << c.message;
  }
}

TEST(Quieter, PassesTheWrappedHandlersAnswers) {
  auto h = WithoutCallFailures(std::make_shared<Refusing>());
  EXPECT_FALSE(h->Enabled(base::Level::kInfo));
  EXPECT_TRUE(h->Enabled(base::Level::kError));
  EXPECT_EQ(h->Handle(Rec("other")).Text(), "sink full");
  // The handler beneath fails every record, so success here proves it was not reached.
  EXPECT_FALSE(h->Handle(Rec(std::string(kCallFailurePrefix))));
}

TEST(Quieter, DerivedHandlersStayQuiet) {
  test::RecordingWriter out;
  auto h = WithoutCallFailures(base::NewTextHandler(out, base::Level::kInfo))
               ->WithAttrs({{"app", "launcher"}})
               ->WithGroup("call");
  base::Record failed = Rec(std::string(kCallFailurePrefix) + ": boom");
  failed.attrs = {{"method", "Open"}};
  EXPECT_FALSE(h->Handle(failed));
  EXPECT_EQ(out.Text(), "");

  // A record that passes shows the order of derivation: app was added before the group and stays
  // bare, while method gets the "call." prefix.
  base::Record other = Rec("Binding call failed: failed to call binding");
  other.attrs = {{"method", "Open"}};
  EXPECT_FALSE(h->Handle(other));
  EXPECT_NE(out.Text().find("app=launcher"), std::string::npos) << out.Text();
  EXPECT_NE(out.Text().find("call.method=Open"), std::string::npos) << out.Text();
}

}  // namespace
}  // namespace wl::logging
