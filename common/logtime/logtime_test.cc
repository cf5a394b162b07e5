/*
 * Checks the stamping writer, and the Rfc3339Millis form it relies on, by recording what reaches
 * the writer below. Tests that compare exact stamps use TimeStampZone, which pins TZ and restores
 * it; the others run in the machine's zone and match or compute the stamp. Capture's take and fail
 * imitate a short or failed write.
 */
#include "common/logtime/logtime.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <ctime>
#include <optional>
#include <string>

#include "testing/support/env.h"

namespace wl::logtime {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Records each write; accepts at most `take` bytes of each when set.
class Capture final : public base::Writer {
 public:
  // Keeps the full bytes even when take claims fewer, so a test sees what was handed over apart
  // from what was accepted.
  base::WriteResult Write(std::string_view bytes) override {
    writes.emplace_back(bytes);
    size_t n = take ? std::min(*take, bytes.size()) : bytes.size();
    return {n, fail};
  }
  std::vector<std::string> writes;
  std::optional<size_t> take;
  base::Error fail;
};

// Sets TZ for one test and puts the old value back.
class TimeStampZone : public ::testing::Test {
 protected:
  // tzset makes the C library read TZ again; without it the restored value might not reach later
  // conversions.
  void TearDown() override {
    tz_.Restore();
    tzset();
  }
  void Zone(const char* tz) {
    tz_.Set(tz);
    tzset();
  }

 private:
  test::ScopedEnv tz_{"TZ"};
};

// 2026-01-15T12:00:00Z and 2026-07-15T12:00:00Z.
const system_clock::time_point kWinter = system_clock::time_point(seconds(1768478400));
// 181 days (15638400 seconds) after kWinter, so that daylight time moves the offset of
// America/St_Johns from -03:30 to -02:30.
const system_clock::time_point kSummer = system_clock::time_point(seconds(1784116800));

TEST_F(TimeStampZone, Rfc3339MillisOffsets) {
  struct Case {
    const char* zone;
    system_clock::time_point t;
    const char* want;
  } cases[] = {
      {"UTC", kWinter, "2026-01-15T12:00:00.000Z"},
      {"Asia/Kolkata", kWinter, "2026-01-15T17:30:00.000+05:30"},
      {"America/St_Johns", kWinter, "2026-01-15T08:30:00.000-03:30"},
      {"America/St_Johns", kSummer, "2026-07-15T09:30:00.000-02:30"},
      {"Europe/Berlin", kWinter + milliseconds(42), "2026-01-15T13:00:00.042+01:00"},
      // Milliseconds are cut, not rounded, so the stamp never runs ahead.
      {"UTC", kWinter + std::chrono::microseconds(999999), "2026-01-15T12:00:00.999Z"},
      {"UTC", kWinter - milliseconds(1), "2026-01-15T11:59:59.999Z"},
  };
  for (const auto& c : cases) {
    Zone(c.zone);
    EXPECT_EQ(base::Rfc3339Millis(c.t), c.want) << c.zone;
  }
}

TEST_F(TimeStampZone, WritesStampAndMessageInOneCall) {
  Zone("UTC");
  Capture out;
  auto w = NewWriter(out, [] { return kWinter; });
  std::string msg = "launcher: started...\n";
  // The literal has 21 characters; cutting it to 20 drops the newline, so the message ends without
  // one.
  msg.resize(20);
  auto [n, err] = w->Write(msg);
  EXPECT_EQ(n, 20u);
  EXPECT_FALSE(err);
  ASSERT_EQ(out.writes.size(), 1u);
  EXPECT_EQ(out.writes[0], "2026-01-15T12:00:00.000Z " + msg);
}

TEST(TimeStampWriter, DefaultClockStampsNow) {
  Capture out;
  auto w = NewWriter(out);
  (void)w->Write("launcher: stopped\n");
  ASSERT_EQ(out.writes.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(out.writes[0],
                             R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) launcher: stopped\n)"))
      << out.writes[0];
}

TEST(TimeStampWriter, CountLeavesOutStampAndKeepsError) {
  Capture out;
  auto w = NewWriter(out, [] { return kWinter; });
  // Computed because the zone is not pinned here: 24 characters with Z or 29 with an offset, plus
  // the blank. In UTC take is then 30, of which 5 belong to the message.
  size_t stamp = base::Rfc3339Millis(kWinter).size() + 1;

  out.take = stamp + 5;
  out.fail = base::New("short write");
  auto [n, err] = w->Write("0123456789");
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(err.Text(), "short write");

  // Not even the stamp got through: the count is 0, not an underflow.
  out.take = 3;
  auto [n2, err2] = w->Write("0123456789");
  EXPECT_EQ(n2, 0u);
  EXPECT_TRUE(err2);
}

}  // namespace
}  // namespace wl::logtime
