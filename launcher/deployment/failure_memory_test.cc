/*
 * Drives FailureMemory through its public calls and checks which action it still holds after each
 * outcome. One test walks a table of outcomes, one follows failures with ForgetFailedStart, and
 * one keeps a returned record while later outcomes replace and clear the stored one.
 */
#include "launcher/deployment/failure_memory.h"

#include <gtest/gtest.h>


namespace wl::deployment {
namespace {

TEST(ActionFailures, LaterOutcomesReplaceOrClearTheRecord) {
  FailureMemory m;
  const base::Error err = base::New("it broke");
  struct Step {
    const char* action;
    bool failed;
    const char* kept;  // the recorded action afterwards, "" for none
  } steps[] = {
      {"download", true, "download"},
      {"stop", false, "download"},      // another action's success keeps it
      {"download", false, ""},          // the same action's success clears it
      {"stop", true, "stop"},
      {"start", false, ""},             // a start clears any action's failure
      {"apply", true, "apply"},
      {"download", true, "download"},   // a failure replaces the last one
      {"setup", false, ""},             // so does a finished setup
      {"open", true, "open"},
      {"revert", false, ""},
  };
  // One memory serves the whole table, so each row starts from what the rows above it left, and
  // reordering them changes the expected results.
  for (const Step& s : steps) {
    m.RecordActionResult(s.action, std::chrono::system_clock::now(), s.failed ? err : base::Error());
    std::shared_ptr<const ActionFailure> last = m.LastFailure();
    EXPECT_EQ(last ? last->action : "", s.kept) << s.action << (s.failed ? " failed" : " succeeded");
  }
}

TEST(ActionFailures, AnAnsweringBrowserAddressForgetsOnlyAFailedStart) {
  FailureMemory m;
  m.RecordActionResult("download", std::chrono::system_clock::now(), base::New("no network"));
  m.ForgetFailedStart();
  // Stops the test on a null record, which the next line would dereference.
  ASSERT_TRUE(m.LastFailure());
  EXPECT_EQ(m.LastFailure()->action, "download");
  for (const char* start : {"apply", "start", "repair", "revert"}) {
    m.RecordActionResult(start, std::chrono::system_clock::now(), base::New("no luck"));
    m.ForgetFailedStart();
    EXPECT_FALSE(m.LastFailure()) << start;
  }
}

TEST(ActionFailures, TheRecordHandedOutNeverChanges) {
  FailureMemory m;
  m.RecordActionResult("stop", std::chrono::system_clock::now(), base::New("first"));
  std::shared_ptr<const ActionFailure> held = m.LastFailure();
  m.RecordActionResult("download", std::chrono::system_clock::now(), base::New("second"));
  // The failed download has replaced the stored pointer and this success clears it; held still
  // owns the first record, so its texts must read as before.
  m.RecordActionResult("start", std::chrono::system_clock::now(), base::Error());
  ASSERT_TRUE(held);
  EXPECT_EQ(held->action, "stop");
  EXPECT_EQ(held->message, "first");
  EXPECT_FALSE(m.LastFailure());
}

}  // namespace
}  // namespace wl::deployment
