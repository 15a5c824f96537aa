// TransferTask: the record of one transfer task, owned by the add-in's task
// table and never removed while the add-in lives.
//
// Who touches what:
//  - id, name, taskcoreid and descript never change after creation;
//  - state, subcode, data, the byte counts, the flags and the client's use
//    are guarded by the task lock, which is held only while copying them;
//  - the URL list, target, attempt budget, callback and the HTTP client's
//    request texts are written by the one caller that holds the client
//    (see ClaimClient), before the worker starts, and afterwards read only
//    by the worker;
//  - the cancel flag (inside the client) and the speed limits are atomic
//    and may be written from any thread at any time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httpclient/curl_helper.h"
#include "itransportfile.h"
#include "platform/bstr.h"
#include "platform/sync.h"

class TransferTask {
 public:
  // Who holds the task's HTTP client. A libcurl handle must never be used
  // by two threads, so each use claims it first.
  enum class ClientUse {
    kIdle,      // nobody: a request or a transfer may begin
    kRequest,   // a synchronous HttpRequest runs on some caller's thread
    kTransfer,  // the worker owns it until it ends
    kEnded,     // the worker has ended and released the handle
  };

  TransferTask(int id, const wchar_t* name, const wchar_t* taskcoreid, const wchar_t* descript, int flags,
               TaskCallback callback, void* user);
  ~TransferTask();
  TransferTask(const TransferTask&) = delete;
  TransferTask& operator=(const TransferTask&) = delete;

  // State, under the task lock. Null subcode or data keep the old value.
  void SetState(const wchar_t* state, const wchar_t* subcode, const wchar_t* data);
  void SetProgress(const wchar_t* data, double current, double total);
  void GetState(BSTR* state, BSTR* subcode, BSTR* data, double* current, double* total, int* flags);
  bool IsInProgress();  // state "progress" in any case
  int Flags();

  // Takes the client for `use` (kRequest or kTransfer) when nobody holds
  // it; a transfer also adds `addFlags`. False when refused.
  bool ClaimClient(ClientUse use, int addFlags = 0);
  // Gives a request's claim back; a transfer that never started gives its
  // claim back as well (the flags it added stay).
  void ReleaseClient();
  // The worker's last word: the handle is gone, nothing may use it again.
  void MarkEnded();
  ClientUse Use();

  // Sets the cancel flag and wakes the pause between attempts.
  void Cancel();
  bool IsCancelled() const { return m_curl.m_bCancel.load() != 0; }
  // Sleeps up to `milliseconds`; a cancel ends the pause at once. True when
  // the pause ran its course, false when it was cancelled.
  bool PauseBeforeRetry(uint32_t milliseconds);

  // Runs `proc` on the task's worker thread. False when no thread could be
  // made (the claim is then given back).
  template <class Proc>
  bool StartWorker(Proc proc) {
    std::lock_guard<std::mutex> guard(m_joinMutex);
    try {
      m_worker = std::thread(proc);
      m_workerId = m_worker.get_id();
    } catch (...) {
      return false;
    }
    return true;
  }
  // Waits for the worker to end and frees its thread. Does nothing when
  // there is none, or when called on the worker itself (a callback that
  // cancels its own task must not wait for itself).
  void JoinWorker();

  int m_nId;  // given under the table lock before the task is published
  const std::wstring m_strName;
  const std::wstring m_strTaskCoreId;
  const std::wstring m_strDescript;

  CCurlHelper m_curl;

  // Written by the claim holder before the worker starts.
  std::vector<std::wstring> m_vecUrls;
  std::wstring m_strTarget;  // full path a download writes; empty otherwise
  std::wstring m_strFileId;  // the download's file name in the cache folder
  int m_nAttemptsLeft = 1;
  TaskCallback m_pfnCallback;
  void* m_pUser;

  // Bytes per second; 0 leaves the limit in force as it is. The client's
  // pacers keep the limits and hold them from the next bytes on; any thread.
  void SetSpeedLimits(uint32_t maxSend, uint32_t maxRecv) {
    if (maxSend != 0) m_curl.m_sendPacer.SetLimit(maxSend);
    if (maxRecv != 0) m_curl.m_recvPacer.SetLimit(maxRecv);
  }

 private:
  CCriticalSection m_csTask;
  std::wstring m_strState;
  std::wstring m_strSubcode;
  std::wstring m_strData;
  double m_dCurrent = 0;
  double m_dTotal = 0;
  int m_nFlags;
  ClientUse m_eUse = ClientUse::kIdle;

  std::mutex m_pauseMutex;
  std::condition_variable m_pauseCv;

  std::mutex m_joinMutex;
  std::thread m_worker;
  // Read without m_joinMutex: a callback on the worker that cancels its own
  // task must not wait for that lock while another canceller holds it
  // across the join.
  std::atomic<std::thread::id> m_workerId{};
};
