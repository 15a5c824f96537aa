/*
 * Paces a transfer with a token bucket that may run into debt: Take subtracts bytes that have
 * already moved, and Admit refuses until elapsed time has brought the balance back to zero. Wait
 * repeats Admit between sleeps, so a cancel flag or changed limit shows after one slice.
 */
#include "httpclient/rate_pacer.h"

#include <algorithm>
#include <thread>

namespace {

// The bucket holds a twentieth of a second's worth: bursts stay small
// beside the stretches a limit is judged over.
constexpr double kBurstSeconds = 0.05;
constexpr auto kLongestSlice = std::chrono::milliseconds(20);

}  // namespace

void CRatePacer::Refill(Clock::time_point now) {
  const uint32_t nLimit = m_nLimit.load();
  if (nLimit != m_nInForce) {
    m_nInForce = nLimit;
    m_dTokens = 0;
    m_last = now;
    return;
  }
  if (nLimit == 0) return;
  const double dSeconds = std::chrono::duration<double>(now - m_last).count();
  m_last = now;
  m_dTokens = std::min(m_dTokens + dSeconds * nLimit, nLimit * kBurstSeconds);
}

bool CRatePacer::Admit(Clock::time_point now) {
  Refill(now);
  return m_nInForce == 0 || m_dTokens >= 0;
}

void CRatePacer::Take(size_t bytes, Clock::time_point now) {
  Refill(now);
  if (m_nInForce != 0) m_dTokens -= static_cast<double>(bytes);
}

bool CRatePacer::Wait(const std::atomic<int32_t>& cancel) {
  for (;;) {
    if (cancel.load()) return false;
    if (Admit(Clock::now())) return true;
    // Admit refuses only under a limit, so the divisor is not 0: 16384 bytes owed at 100000 per
    // second give 0.16 s.
    auto owed = std::chrono::duration<double>(-m_dTokens / m_nInForce);
    auto slice = std::min<Clock::duration>(std::chrono::duration_cast<Clock::duration>(owed), kLongestSlice);
    std::this_thread::sleep_for(std::max<Clock::duration>(slice, std::chrono::milliseconds(1)));
  }
}
