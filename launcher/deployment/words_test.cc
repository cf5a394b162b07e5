/*
 * Checks that one error serves both as the user's field-error list and as a wrapper of its
 * technical cause, also after further wrapping, and that its text splits back into those two
 * parts.
 */
#include "launcher/deployment/words.h"

#include <gtest/gtest.h>

#include "launcher/docker/unavailable.h"
#include "common/formerrors/formerrors.h"

namespace wl::deployment {
namespace {

TEST(ProblemWith, IsAListAndAWrapperOfTheCause) {
  // An error with a sentinel and a cause of its own, so the checks below can tell apart matching
  // the sentinel and matching this very error.
  base::Error engine = docker::EngineUnavailable("default", "unix:///x.sock", base::New("connection refused"));
  base::Error err = ProblemWith("Start Docker, then try again.", engine);
  EXPECT_EQ(err.Text(), "Start Docker, then try again.: Docker is not available: connection refused");
  EXPECT_EQ(LauncherWords(err), "Start Docker, then try again.");
  EXPECT_EQ(RawError(err), engine.Text());
  // The cause's identity survives: as the sentinel it matches, and itself.
  EXPECT_TRUE(base::Is(err, docker::ErrUnavailable()));
  EXPECT_TRUE(base::Is(err, engine));
  EXPECT_EQ(ProblemCause(err), engine);
  // The window's error form sees the list.
  EXPECT_EQ(formerrors::Marshal(err), R"({"errors":[{"message":"Start Docker, then try again."}]})");
  // Wrapped again, the words are still found.
  base::Error wrapped = base::Wrap(err, "start Wintrope");
  EXPECT_EQ(LauncherWords(wrapped), "Start Docker, then try again.");
  EXPECT_EQ(ProblemCause(wrapped), engine);
}

// The cases cover no list, a list alone, a list with a cause, and a list wrapped from outside.
// Only words at the start are cut, and "cause: deeper" keeps its own colon.
TEST(RawError, StripsTheWordsAndOneSeparator) {
  struct Case {
    base::Error err;
    std::string words, raw;
  } cases[] = {
      {base::New("plain failure: with a cause"), "", "plain failure: with a cause"},
      {Problem("Only words."), "Only words.", ""},
      {ProblemWith("Words.", base::New("cause: deeper")), "Words.", "cause: deeper"},
      {base::Wrap(Problem("Inner words."), "outer"), "Inner words.", "outer: Inner words."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LauncherWords(c.err), c.words) << c.err.Text();
    EXPECT_EQ(RawError(c.err), c.raw) << c.err.Text();
  }
}

}  // namespace
}  // namespace wl::deployment
