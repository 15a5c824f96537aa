/*
 * Checks that the time functions read from one replaceable clock. Tests install a ManualClock
 * through SetClockForTest, and both GetUnixTime and GetLocalTime then follow it. Local time also
 * depends on the process-wide TZ setting, so tzset has to follow each change of that variable.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <ctime>

#include "platform_test_util.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Puts the real clock back even when a test ends early. Declare it after the clock it installs, so
// that it is destroyed first and no dangling pointer stays behind.
struct ClockGuard {
  explicit ClockGuard(IClock* c) { SetClockForTest(c); }
  ~ClockGuard() { SetClockForTest(nullptr); }
};

}  // namespace

TEST(Clock, RealByDefault) {
  const int64_t before = static_cast<int64_t>(time(nullptr));
  const int64_t now = GetUnixTime();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 5);
}

// 29 June 2009 12:34:56.789 UTC was a Monday.
TEST(Clock, ManualClockDrivesLocalTime) {
  const auto t = system_clock::time_point(seconds(1246278896)) + milliseconds(789);
  ManualClock manual(t);
  ClockGuard guard(&manual);
  // POSIX TZ offsets count westward: "CST-8" is 8 hours ahead of UTC, giving 20:34, and "XST+13"
  // is 13 behind, giving 23:34 on Sunday the 28th. The third field is the weekday, with Sunday as
  // 0.
  const struct {
    const char* tz;
    SYSTEMTIME expected;
  } cases[] = {
      {"UTC0", {2009, 6, 1, 29, 12, 34, 56, 789}},
      {"CST-8", {2009, 6, 1, 29, 20, 34, 56, 789}},
      {"XST+13", {2009, 6, 0, 28, 23, 34, 56, 789}},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"TZ", std::string(c.tz)}};
    tzset();
    const SYSTEMTIME st = GetLocalTime();
    const SYSTEMTIME& e = c.expected;
    EXPECT_EQ(st.wYear, e.wYear) << c.tz;
    EXPECT_EQ(st.wMonth, e.wMonth) << c.tz;
    EXPECT_EQ(st.wDayOfWeek, e.wDayOfWeek) << c.tz;
    EXPECT_EQ(st.wDay, e.wDay) << c.tz;
    EXPECT_EQ(st.wHour, e.wHour) << c.tz;
    EXPECT_EQ(st.wMinute, e.wMinute) << c.tz;
    EXPECT_EQ(st.wSecond, e.wSecond) << c.tz;
    EXPECT_EQ(st.wMilliseconds, e.wMilliseconds) << c.tz;
  }
  // The last ScopedEnv is gone by now, so the C library must read TZ again.
  tzset();
  EXPECT_EQ(GetUnixTime(), 1246278896);
  manual.Advance(seconds(86400));
  EXPECT_EQ(GetUnixTime(), 1246278896 + 86400);

  // Before 1970 the seconds round down, the milliseconds stay positive.
  manual.Set(system_clock::time_point(milliseconds(-1500)));
  // -1500 ms is -2 s plus 500 ms; rounding toward zero would give -1.
  EXPECT_EQ(GetUnixTime(), -2);
  ScopedEnv env{{"TZ", std::string("UTC0")}};
  tzset();
  const SYSTEMTIME st = GetLocalTime();
  EXPECT_EQ(st.wYear, 1969);
  EXPECT_EQ(st.wSecond, 58);
  EXPECT_EQ(st.wMilliseconds, 500);
}

TEST(Clock, NullRestoresTheRealClock) {
  ManualClock manual(system_clock::time_point(seconds(5)));
  SetClockForTest(&manual);
  EXPECT_EQ(&GetClock(), &manual);
  SetClockForTest(nullptr);
  EXPECT_NE(&GetClock(), &manual);
  EXPECT_GT(GetUnixTime(), 1600000000);
}
