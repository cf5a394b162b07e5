/*
 * Checks how a failure record is put together, in memory and as JSON, and the sentence given for
 * each action. The fixed start time carries a fraction of a second, so that the cut to whole
 * seconds shows.
 */
#include "launcher/deployment/failures.h"

#include <gtest/gtest.h>

#include "launcher/deployment/words.h"

namespace wl::deployment {
namespace {

std::chrono::system_clock::time_point At(std::chrono::seconds since_epoch, std::chrono::milliseconds extra = {}) {
  return std::chrono::system_clock::time_point(since_epoch + extra);
}

TEST(ActionFailures, RecordTakesTheWordsTheSummaryAndTheStartInUtcSeconds) {
  // 2026-12-14T12:47:38.750Z
  auto started = At(std::chrono::seconds(1797252458), std::chrono::milliseconds(750));
  // ProblemWith supplies launcher words around a cause: the message joins the two with a colon,
  // while words and details each hold one part.
  ActionFailure f = NewActionFailure(
      "apply", started, ProblemWith("Finish setting up Wintrope first.", base::New("record says setup is running")));
  EXPECT_EQ(f.action, "apply");
  EXPECT_EQ(f.at, "2026-12-14T12:47:38Z");
  EXPECT_EQ(f.message, "Finish setting up Wintrope first.: record says setup is running");
  EXPECT_EQ(f.summary, "Wintrope couldn’t start");
  EXPECT_EQ(f.words, "Finish setting up Wintrope first.");
  EXPECT_EQ(f.details, "record says setup is running");
  // Compares the exact text, so it fixes the order of the keys as well as the absence of words and
  // details.
  EXPECT_EQ(base::Dump(base::OrderedJson(f)),
            R"({"action":"apply","at":"2026-12-14T12:47:38Z","message":"Finish setting up Wintrope first.: )"
            R"(record says setup is running","summary":"Wintrope couldn’t start"})");

  // A merely wrapped error has no launcher words, so words stays empty and details carries the
  // whole text, equal to the message.
  ActionFailure plain = NewActionFailure("stop", started, base::Wrap(base::New("exit status 1"), "stop container"));
  EXPECT_EQ(plain.words, "");
  EXPECT_EQ(plain.details, "stop container: exit status 1");
  EXPECT_EQ(plain.message, plain.details);
}

TEST(ActionFailures, Summaries) {
  const std::pair<const char*, const char*> cases[] = {
      {"apply", "Wintrope couldn’t start"},
      {"start", "Wintrope couldn’t start"},
      {"repair", "Wintrope couldn’t start"},
      {"revert", "Wintrope couldn’t start"},
      {"setup", "Wintrope setup couldn’t finish"},
      {"open", "Wintrope couldn’t be opened"},
      {"stop", "Stop didn’t complete. Try again."},
      {"download", "Download didn’t complete. Try again."},
      {"rebuild", "The last action didn’t complete. Try again."},
  };
  // "rebuild" is a name ActionSummary has no case for, so it reaches the general sentence.
  for (const auto& [action, summary] : cases) EXPECT_EQ(ActionSummary(action), summary) << action;
}

}  // namespace
}  // namespace wl::deployment
