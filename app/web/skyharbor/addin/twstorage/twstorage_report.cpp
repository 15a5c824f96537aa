// Speed samples and usage reports. Reports are built where they happen and
// handed to one background sender with a bounded queue, so no report ever
// waits on the network under the API lock or on a transfer worker.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <algorithm>

#include "hardwareid.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "regvalues.h"
#include "skyhaven/settings.h"
#include "skyhaven/writelog.h"
#include "twstorage.h"
#include "twstorage_reportcalc.h"

namespace {

constexpr int kSendSeconds = 10;
constexpr size_t kMaxQueued = 64;
constexpr int64_t kMaxReplyBytes = 64 * 1024;
constexpr int kDefaultDrainMs = 2000;

std::mutex g_randomLock;  // guards the two below
LcgRandom15 g_builtInRandom;
IRandom15* g_pRandom = &g_builtInRandom;
NormalDeviate g_normal;

double DrawNormal(uint32_t seed) {
  std::lock_guard<std::mutex> lock(g_randomLock);
  g_pRandom->Seed(seed);
  return g_normal.Draw(*g_pRandom);
}

const std::vector<std::pair<std::wstring, std::wstring>> CommonPairs(const wchar_t* dm, const std::wstring& un) {
  return {{L"dm", dm}, {L"un", un}, {L"cl", L"shtwstg"}, {L"clv", L"1.1"}};
}

}  // namespace

void SetReportRandomForTest(IRandom15* random) {
  std::lock_guard<std::mutex> lock(g_randomLock);
  g_pRandom = random ? random : &g_builtInRandom;
  g_normal = NormalDeviate();
}

// One thread that sends queued report addresses in order. Stop() lets it
// finish the queue within a time limit, then aborts what is left.
class CReportSender {
 public:
  CReportSender() : m_thread([this] { Run(); }) {}
  ~CReportSender() { Stop(0); }

  void Enqueue(std::wstring url) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_bStopping) return;
    if (m_queue.size() >= kMaxQueued) {
      // The endpoint is slow or gone: the newest report is the one lost.
      WriteLog(5, __FILE__, __LINE__, L"%s", L"Report queue full, report dropped.");
      return;
    }
    m_queue.push_back(std::move(url));
    m_wake.notify_all();
  }

  void Stop(int drainMs) {
    {
      std::unique_lock<std::mutex> lock(m_lock);
      m_bStopping = true;
      m_wake.notify_all();
      m_idle.wait_for(lock, std::chrono::milliseconds(drainMs), [this] { return m_queue.empty() && !m_bBusy; });
      if (!m_queue.empty() || m_bBusy)
        WriteLog(5, __FILE__, __LINE__, L"Reports not sent at shutdown: %d", static_cast<int>(m_queue.size() + m_bBusy));
      m_queue.clear();
      m_bAbort = true;
    }
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(m_lock);
    while (true) {
      m_wake.wait(lock, [this] { return m_bStopping || !m_queue.empty(); });
      if (m_queue.empty()) return;
      std::wstring url = std::move(m_queue.front());
      m_queue.pop_front();
      m_bBusy = true;
      lock.unlock();
      Send(url);
      lock.lock();
      m_bBusy = false;
      if (m_queue.empty()) m_idle.notify_all();
    }
  }

  void Send(const std::wstring& url) {
    try {
      CCurlHelper curl;
      if (!curl.Init()) return;
      AbortGuard guard(&curl, &m_bAbort, kMaxReplyBytes);
      curl.Request_URL_GET(url.c_str(), kSendSeconds);  // the reply is not read
    } catch (...) {
    }
  }

  std::mutex m_lock;
  std::condition_variable m_wake, m_idle;
  std::deque<std::wstring> m_queue;
  bool m_bStopping = false;
  bool m_bBusy = false;
  std::atomic<bool> m_bAbort{false};
  std::thread m_thread;  // last: starts after the members above exist
};

void CTwStorage::InitReports() {
  if (m_pReportSender == nullptr) m_pReportSender = new CReportSender();
}

void CTwStorage::UninitReports() {
  CReportSender* sender = std::exchange(m_pReportSender, nullptr);
  if (sender == nullptr) return;
  sender->Stop(std::max(0, GetSettingInt(L"ReportDrainMs", "SKYHARBOR_REPORT_DRAIN_MS", kDefaultDrainMs)));
  delete sender;
}

namespace {

// The address of a report, or empty when reports are off (no statistics
// host) or the pairs cannot be encoded.
std::wstring ReportUrl(const std::vector<std::pair<std::wstring, std::wstring>>& pairs) {
  const std::wstring host = StorageStatsHost();
  if (host.empty()) return std::wstring();
  return BuildReportUrl(host, pairs);
}

}  // namespace

void CTwStorage::AddSpeedSample(CStorageTask* task, double bytesDone) {
  if (task == nullptr) return;
  const uint32_t now = static_cast<uint32_t>(GetUnixTime());
  // The record in the list is the one that counts, also when the caller
  // holds a copy of it.
  CAutoLock lock(m_csTasks);
  if (CStorageTask* record = FindTaskLocked(task->m_nTaskId)) TakeSpeedSample(*record, bytesDone, now);
}

void CTwStorage::ReportTransfer(CStorageTask* task, bool upload) {
  if (task == nullptr) return;
  std::vector<double> samples = task->m_vecSpeedSamples;
  int fileSize = task->m_nFileSize;
  std::wstring passport = task->m_strPassport;
  {
    CAutoLock lock(m_csTasks);
    const CStorageTask* record = FindTaskLocked(task->m_nTaskId);
    if (record && record != task) {
      samples = record->m_vecSpeedSamples;
      fileSize = record->m_nFileSize;
      passport = record->m_strPassport;
    }
  }
  const double z = DrawNormal(static_cast<uint32_t>(GetUnixTime()));
  const double estimate = EstimateBandwidth(samples, fileSize, z);
  const std::wstring url = ReportUrl(
      [&] {
        auto pairs = CommonPairs(L"nrvonline/skyhost/report_transport", passport);
        pairs.emplace_back(L"t", upload ? L"u" : L"d");
        pairs.emplace_back(L"fs", std::to_wstring(fileSize));
        pairs.emplace_back(L"bw", std::to_wstring(static_cast<long long>(estimate)));
        return pairs;
      }());
  if (url.empty() || m_pReportSender == nullptr) return;
  m_pReportSender->Enqueue(url);
  WriteLog(9, __FILE__, __LINE__, L"Report Stat. %s, FileSize = %fK, Estimate BandWidth=%fK",
           upload ? L"Upload" : L"Download", fileSize / 1024.0, estimate / 1024.0);
}

void CTwStorage::ReportError(const wchar_t* word) {
  auto pairs = CommonPairs(L"nrvonline/skyhost/report_error", GetPassport());
  pairs.emplace_back(L"et", word ? word : L"");
  const std::wstring url = ReportUrl(pairs);
  if (!url.empty() && m_pReportSender != nullptr) m_pReportSender->Enqueue(url);
}

void CTwStorage::ReportLogin() {
  const std::string hwid = GetHardwareId();
  wchar_t distSrc[260] = {0};
  wchar_t infoGuid[260] = {0};
  ReadDistSrc(distSrc, 260);
  ReadInfoGuid(infoGuid, 260);
  auto pairs = CommonPairs(L"nrvonline/skyhost/login", GetPassport());
  pairs.emplace_back(L"hwid", Utf8ToWide(hwid));
  pairs.emplace_back(L"guid", infoGuid);
  pairs.emplace_back(L"chnid", distSrc);
  const std::wstring url = ReportUrl(pairs);
  if (url.empty() || m_pReportSender == nullptr) return;
  m_pReportSender->Enqueue(url);
  // The address carries the hardware id, which keys users.ini: the log
  // names only where the report goes.
  WriteLog(9, __FILE__, __LINE__, L"Report LogInfo. %s", (L"http://" + StorageStatsHost() + L"/nrvv6internet/infos.ads").c_str());
}
