/*
 * Reads the time through one replaceable clock pointer and turns it into local calendar fields or
 * whole seconds. While no test clock is installed, GetClock falls back to the real one.
 */
#include "platform/clock.h"

#include <ctime>

#include <atomic>

namespace {

class RealClock : public IClock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
};

RealClock g_realClock;
std::atomic<IClock*> g_testClock{nullptr};

}  // namespace

IClock& GetClock() {
  // Acquire pairs with the release store in SetClockForTest, so a thread that sees the pointer
  // also sees the finished clock object.
  IClock* c = g_testClock.load(std::memory_order_acquire);
  return c != nullptr ? *c : g_realClock;
}

void SetClockForTest(IClock* clock) { g_testClock.store(clock, std::memory_order_release); }

SYSTEMTIME GetLocalTime() {
  using namespace std::chrono;
  const auto now = GetClock().Now();
  // floor, so times before 1970 keep a non-negative millisecond part
  const auto secs = floor<seconds>(now);
  // For a time 250 ms before 1970, secs is -1 and this gives 750.
  const auto ms = duration_cast<milliseconds>(now - secs).count();
  const time_t t = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  localtime_r(&t, &tm);
  SYSTEMTIME st;
  st.wYear = static_cast<uint16_t>(tm.tm_year + 1900);
  st.wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
  st.wDayOfWeek = static_cast<uint16_t>(tm.tm_wday);
  st.wDay = static_cast<uint16_t>(tm.tm_mday);
  st.wHour = static_cast<uint16_t>(tm.tm_hour);
  st.wMinute = static_cast<uint16_t>(tm.tm_min);
  // A leap second can arrive as 60 and is held at 59.
  st.wSecond = static_cast<uint16_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
  st.wMilliseconds = static_cast<uint16_t>(ms);
  return st;
}

int64_t GetUnixTime() {
  using namespace std::chrono;
  return floor<seconds>(GetClock().Now()).time_since_epoch().count();
}
