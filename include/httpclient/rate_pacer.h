// CRatePacer: holds one direction of a transfer to a speed limit measured
// over a short stretch of time (a token bucket), so that a limit set or
// changed while the transfer runs holds from that moment on. libcurl's own
// limit averages over the whole transfer: a limit that comes late stops the
// transfer until the average has caught up.
//
// The limit may be set from any thread; Admit, Take and Wait belong to the
// transferring thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

class CRatePacer {
 public:
  using Clock = std::chrono::steady_clock;

  // Bytes per second; 0: no limit.
  void SetLimit(uint32_t bytesPerSecond) { m_nLimit.store(bytesPerSecond); }
  uint32_t Limit() const { return m_nLimit.load(); }

  // Whether bytes may move now (always without a limit).
  bool Admit(Clock::time_point now);
  // Counts `bytes` that moved.
  void Take(size_t bytes, Clock::time_point now);
  // Sleeps until bytes may move again, in short slices so that a set
  // `cancel` flag or a changed limit is seen at once. False when cancelled.
  bool Wait(const std::atomic<int32_t>& cancel);

 private:
  // Brings the bucket up to `now` for the limit in force; a new limit
  // starts from an empty bucket.
  void Refill(Clock::time_point now);

  std::atomic<uint32_t> m_nLimit{0};
  uint32_t m_nInForce = 0;
  double m_dTokens = 0;  // bytes that may move at once; below 0: owed
  Clock::time_point m_last;
};
