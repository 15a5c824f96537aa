/*
 * Turns progress events into speed samples, reduces those to one bandwidth figure shifted by the
 * caller's z, and packs key and value pairs into a report address. The guard hooks into a curl
 * helper and bounds its transfers for as long as it lives.
 */
#include "twstorage_reportcalc.h"

#include <cmath>

#include "app/web/reportcodec/payload_encoder.h"
#include "platform/text.h"
#include "twstorage.h"

double NormalDeviate::Draw(IRandom15& random) {
  if (m_bHavePair) {
    m_bHavePair = false;
    return m_v2 * m_factor;
  }
  double v1 = 0, v2 = 0, s = 0;
  // Redraws until the point lies inside the unit circle; s of 0 is refused too, since the
  // logarithm and the division below need a positive s.
  do {
    v1 = 2.0 * random.Next() / 32767.0 - 1.0;
    v2 = 2.0 * random.Next() / 32767.0 - 1.0;
    s = v1 * v1 + v2 * v2;
  } while (s >= 1.0 || s == 0.0);
  m_factor = std::sqrt(-2.0 * std::log(s) / s);
  m_v2 = v2;
  m_bHavePair = true;
  return v1 * m_factor;
}

void TakeSpeedSample(CStorageTask& task, double bytesDone, uint32_t now) {
  if (task.m_tLastSample == 0 || bytesDone < task.m_dLastBytes) {
    task.m_dLastBytes = bytesDone;
    task.m_tLastSample = now;
    return;
  }
  // The last count stays unchanged here, so bytes within the same second go into the next sample:
  // 1000 at second 10, 1500 at 10 and 3000 at 12 give (3000 - 1000) / 2 = 1000.
  if (now <= task.m_tLastSample) return;
  task.m_vecSpeedSamples.push_back((bytesDone - task.m_dLastBytes) / static_cast<double>(now - task.m_tLastSample));
  task.m_dLastBytes = bytesDone;
  task.m_tLastSample = now;
}

double EstimateBandwidth(const std::vector<double>& samples, int fileSize, double z) {
  if (samples.empty()) return fileSize;
  double sum = 0;
  for (double v : samples) sum += v;
  const double mean = sum / static_cast<double>(samples.size());
  double squares = 0;
  for (double v : samples) squares += (v - mean) * (v - mean);
  const double variance = squares / static_cast<double>(samples.size());
  // Samples 100 and 300 have mean 200 and variance 10000, whose fourth root is 10, so z = 1 gives
  // 209.5.
  return mean + std::sqrt(std::sqrt(variance)) * z * 0.95;
}

std::wstring BuildReportUrl(const std::wstring& host,
                            const std::vector<std::pair<std::wstring, std::wstring>>& pairs) {
  PayloadEncoder encoder(L"D1S1E2");
  DataContentRef* content = encoder.GetDataContent();
  if (content == nullptr) return std::wstring();
  for (const auto& [key, value] : pairs) {
    if (!content->Set(KeyInfo::Text(key.c_str()), ValueInfo::Text(value.c_str()))) return std::wstring();
  }
  if (!encoder.Encode() || encoder.GetOutput() == nullptr || encoder.GetOutput()->GetText() == nullptr)
    return std::wstring();
  return L"http://" + host + L"/nrvv6internet/infos.ads?v=D1S1E2&d=" + Utf8ToWide(encoder.GetOutput()->GetText());
}

AbortGuard::AbortGuard(CCurlHelper* curl, const std::atomic<bool>* abort, int64_t maxBytes)
    : m_pCurl(curl), m_pAbort(abort), m_nMaxBytes(maxBytes) {
  // The helper's own progress function of a GET asks this check, so the
  // stall watch and this guard both hold for the request.
  m_bInstalled = curl->m_hCURL != nullptr;
  // The lambda holds this guard's address, so the destructor must clear it, and the helper has to
  // outlive the guard.
  curl->m_fnAbortCheck = [this](curl_off_t dlNow) {
    if (m_pAbort != nullptr && m_pAbort->load()) return true;
    return dlNow > m_nMaxBytes;
  };
}

AbortGuard::~AbortGuard() { m_pCurl->m_fnAbortCheck = nullptr; }
