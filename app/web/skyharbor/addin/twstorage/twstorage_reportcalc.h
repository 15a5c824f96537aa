// The parts of the usage reports that need no add-in: the 15-bit random
// generator and the normal deviate drawn from it, the speed samples and the
// bandwidth estimate, the report address, and a guard that bounds a report
// or site request (reply size, abort on shutdown).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "httpclient/curl_helper.h"

class CStorageTask;

// Values 0 .. 32767, as the C library's rand gives them; ours, so that the
// sequence is the same everywhere and tests can put their own in place.
class IRandom15 {
 public:
  virtual ~IRandom15() = default;
  virtual void Seed(uint32_t seed) = 0;
  virtual int Next() = 0;
};

class LcgRandom15 : public IRandom15 {
 public:
  void Seed(uint32_t seed) override { m_state = seed; }
  int Next() override {
    m_state = m_state * 214013u + 2531011u;
    return static_cast<int>((m_state >> 16) & 0x7FFF);
  }

 private:
  uint32_t m_state = 1;
};

// Standard normal deviates by the polar method; every second draw uses the
// other half of the pair kept from the draw before.
class NormalDeviate {
 public:
  double Draw(IRandom15& random);

 private:
  bool m_bHavePair = false;
  double m_v2 = 0, m_factor = 0;
};

// One progress event's byte count at `now` (seconds): appends a sample of
// bytes per second at most once a second. A count below the last one (a
// retry started over) only restarts the measurement.
void TakeSpeedSample(CStorageTask& task, double bytesDone, uint32_t now);
// Mean + fourth root of the variance * z * 0.95 of the samples; the file
// size when there is none.
double EstimateBandwidth(const std::vector<double>& samples, int fileSize, double z);

// "http://<host>/nrvv6internet/infos.ads?v=D1S1E2&d=<text>" for the pairs,
// or empty when they cannot be encoded ("=" or "&" in a key or value).
std::wstring BuildReportUrl(const std::wstring& host, const std::vector<std::pair<std::wstring, std::wstring>>& pairs);

// While it lives, the helper's transfers stop (result 3) when `abort` is
// set or when more than `maxBytes` arrive.
class AbortGuard {
 public:
  AbortGuard(CCurlHelper* curl, const std::atomic<bool>* abort, int64_t maxBytes);
  ~AbortGuard();
  AbortGuard(const AbortGuard&) = delete;
  AbortGuard& operator=(const AbortGuard&) = delete;
  bool Installed() const { return m_bInstalled; }

 private:
  CCurlHelper* m_pCurl;
  const std::atomic<bool>* m_pAbort;
  int64_t m_nMaxBytes;
  bool m_bInstalled = false;
};

// Tests only: the generator of the transfer reports (null: the built-in one).
void SetReportRandomForTest(IRandom15* random);
