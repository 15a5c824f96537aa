#include "transfer_worker.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "platform/text.h"
#include "skyhaven/skyhaven_hlp.h"
#include "skyhaven/writelog.h"
#include "transfer_task.h"
#include "transportfile.h"

namespace {

// Buffers. The limits are held between libcurl's reads and sends, so a
// receive buffer is the largest step a limited download takes: with a limit
// known at the start of an attempt it holds limit/256 (at least libcurl's
// minimum); otherwise it stays small enough that a limit set later holds
// over a couple of seconds from the start. An upload's file is read in steps
// of kLimitedSendStep while a limit is in force, whatever the buffer, so a
// free upload gets a large buffer: loopback moved about half as much again
// per second with 1 MiB than with libcurl's 64 KiB (fewer calls per byte).
constexpr long kMinRecvBuffer = 1024;
constexpr long kRecvBuffer = 16384;
constexpr long kLimitedSendBuffer = static_cast<long>(kLimitedSendStep);
constexpr long kSendBuffer = 1 << 20;

void LogSetoptFailure() { SH_LOG(5, L"%s", L"ERROR_CHECK_BOOL:curlRet == CURLE_OK"); }

// At the start of an attempt the buffers are sized for the limits then in
// force (libcurl takes buffer sizes only between transfers).
void SizeBuffers(TransferTask* pTask) {
  CURL* hCurl = pTask->m_curl.m_hCURL;
  if (hCurl == nullptr) return;
  const uint32_t nRecvLimit = pTask->m_curl.m_recvPacer.Limit();
  long nRecvBuffer = kRecvBuffer;
  if (nRecvLimit != 0) nRecvBuffer = std::clamp(static_cast<long>(nRecvLimit / 256), kMinRecvBuffer, kRecvBuffer);
  long nSendBuffer = pTask->m_curl.m_sendPacer.Limit() != 0 ? kLimitedSendBuffer : kSendBuffer;
  if (curl_easy_setopt(hCurl, CURLOPT_BUFFERSIZE, nRecvBuffer) != CURLE_OK) LogSetoptFailure();
  if (curl_easy_setopt(hCurl, CURLOPT_UPLOAD_BUFFERSIZE, nSendBuffer) != CURLE_OK) LogSetoptFailure();
}

int Percentage(double current, double total) {
  if (!(total > 0) || !(current > 0)) return 0;
  double value = std::trunc(current * 100.0 / total);
  if (value > static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  return static_cast<int>(value);
}

// The attempt loop; answers the last attempt's result (0, 2, 3 or a
// failure) and leaves in *pnAttempts how many attempts were made.
int RunAttempts(CTransportFile* pOwner, TransferTask* pTask, bool bUpload, int* pnAttempts) {
  const std::vector<std::wstring>& vecUrls = pTask->m_vecUrls;
  const size_t nUrls = vecUrls.size();
  const uint32_t nPauseMs = pOwner->RetryPauseMs();
  const int nLimitSeconds = pOwner->AttemptLimitSeconds();
  CCurlHelper& curl = pTask->m_curl;
  int& n = *pnAttempts;
  int nResult = E_FAIL;
  for (;;) {
    // A cancel that came during the pause (or before the first attempt)
    // ends the transfer without opening another connection.
    if (pTask->IsCancelled()) {
      nResult = 3;
      break;
    }
    const std::wstring& strUrl = vecUrls[static_cast<size_t>(n) % nUrls];
    ++n;
    if (curl.m_hCURL) {
      CURLcode curlRet = curl_easy_setopt(curl.m_hCURL, CURLOPT_URL, WideToUtf8(strUrl).c_str());
      if (curlRet != CURLE_OK) SH_LOG(5, L"%s", L"ERROR_CHECK_BOOL:curlRet == CURLE_OK");
    }
    // The attempt's first progress report, made before the connection opens
    // so that an owner that sets limits from its progress callback has
    // them (and buffers to fit) in force from the attempt's first byte.
    OnTaskProgress(pTask, 0, 0, 0, 0);
    SizeBuffers(pTask);
    if (bUpload) {
      nResult = curl.PostMutiForm(nullptr, nullptr, nLimitSeconds);
    } else {
      nResult = curl.SimpleDownLoadFile(nullptr, pTask->m_strTarget.c_str(), nLimitSeconds);
    }
    if (nResult == 0 || nResult == 3) break;
    if (--pTask->m_nAttemptsLeft == 0) break;

    if (bUpload && (n == 3 || pTask->m_nAttemptsLeft == 1)) pOwner->QueueRetryNotice(pTask->m_strName);
    // Logged without user name, password or query values.
    const std::wstring strNext = LoggableUrl(vecUrls[static_cast<size_t>(n) % nUrls].c_str());
    if (bUpload) {
      SH_LOG(4, L"CTransportFile Module:Upload Retry(%d time), File=%s, URL=%s", n, pTask->m_strName.c_str(),
             strNext.c_str());
    } else {
      SH_LOG(4, L"CTransportFile Module:Download Retry(%d time), File=%s, URL=%s", n, pTask->m_strName.c_str(),
             strNext.c_str());
    }
    pTask->SetState(L"progress", L"retry", L"0");
    pTask->PauseBeforeRetry(nPauseMs);
  }
  return nResult;
}

void RunTransfer(CTransportFile* pOwner, TransferTask* pTask, bool bUpload) {
  if (!bUpload) CreateDir(pTask->m_strTarget.c_str());
  int n = 0;
  int nResult = RunAttempts(pOwner, pTask, bUpload, &n);

  if (nResult == 0) {
    if (bUpload) {
      // The owner writes the final state once its own last step is done.
      pTask->SetState(L"progress", nullptr, L"100");
    } else {
      std::wstring strData = L"\\FileCache\\" + pTask->m_strFileId;
      pTask->SetState(L"finish", nullptr, strData.c_str());
    }
  } else if (nResult == 3) {
    pTask->SetState(L"cancel", nullptr, nullptr);
  } else if (nResult == 2) {
    pTask->SetState(L"timeout", nullptr, nullptr);
  } else {
    pTask->SetState(L"error", nullptr, L"未知错误");
  }

  CCurlHelper& curl = pTask->m_curl;
  if (pTask->m_pfnCallback) {
    const size_t nUrls = pTask->m_vecUrls.size();
    const std::wstring& strLast = pTask->m_vecUrls[n > 0 ? static_cast<size_t>(n - 1) % nUrls : 0];
    pTask->m_pfnCallback(TRANSFER_EVENT_FINISHED, pTask->m_pUser, pTask->m_nId,
                         const_cast<wchar_t*>(strLast.c_str()), curl.m_strBody.c_str(), -1);
  }

  if (curl.m_hCURL) {
    curl_easy_cleanup(curl.m_hCURL);
    curl.m_hCURL = nullptr;
  }
  // Nothing reads them any more; thousands of ended tasks keep no bodies.
  std::string().swap(curl.m_strBody);
  curl.m_lstFormParts.clear();
  curl.m_spDownloadObserver.Release();
  pTask->m_pfnCallback = nullptr;
  pTask->m_pUser = nullptr;
  pTask->MarkEnded();
  pOwner->OnWorkerEnded(pTask);
}

}  // namespace

void UploadThreadProc(CTransportFile* pOwner, TransferTask* pTask) { RunTransfer(pOwner, pTask, true); }

void DownloadThreadProc(CTransportFile* pOwner, TransferTask* pTask) { RunTransfer(pOwner, pTask, false); }

int OnTaskProgress(void* param, double dlTotal, double dlNow, double ulTotal, double ulNow) {
  TransferTask* pTask = static_cast<TransferTask*>(param);
  const bool bUpload = (pTask->Flags() & TRANSFER_FLAG_UPLOAD) != 0;
  double dCurrent = bUpload ? ulNow : dlNow;
  double dTotal = bUpload ? ulTotal : dlTotal;
  if (pTask->m_pfnCallback) {
    pTask->m_pfnCallback(TRANSFER_EVENT_PROGRESS, pTask->m_pUser, pTask->m_nId, &dCurrent, nullptr, -1);
  }
  pTask->SetProgress(std::to_wstring(Percentage(dCurrent, dTotal)).c_str(), dCurrent, dTotal);
  return 0;
}
