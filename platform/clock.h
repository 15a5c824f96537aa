// Injectable clock. Production code asks GetClock() for the time so that
// tests can set the date (log file names, retention, cache time stamps)
// without waiting or changing the machine's clock.
#pragma once

#include <chrono>
#include <cstdint>

struct SYSTEMTIME {
  uint16_t wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};

class IClock {
 public:
  virtual ~IClock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
};

// The process-wide clock; the real one unless a test installed another.
IClock& GetClock();
// Installs `clock` (not owned; null restores the real clock). Tests only.
void SetClockForTest(IClock* clock);

// The clock's time as local calendar time.
SYSTEMTIME GetLocalTime();
// Seconds since 1970 of the clock's time.
int64_t GetUnixTime();

// A clock that stands still until a test moves it.
class ManualClock : public IClock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point t) : m_now(t) {}
  std::chrono::system_clock::time_point Now() override { return m_now; }
  void Set(std::chrono::system_clock::time_point t) { m_now = t; }
  void Advance(std::chrono::seconds s) { m_now += s; }

 private:
  std::chrono::system_clock::time_point m_now;
};
