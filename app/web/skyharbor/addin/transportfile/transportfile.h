// CTransportFile: the transfer add-in, "AddinModule_TransportFile".
//
// It keeps a table of transfer tasks (HTTP uploads and downloads with
// mirror lists, attempt budgets, pauses between attempts and speed
// limits), runs each transfer on a worker thread of its own, serves the
// routes under /transportfile/ and hands ITransportFile to the storage
// add-in.
//
// Locks: the table lock guards the task list only and is held to find,
// insert or walk tasks; a task lock may be taken under it, never the other
// way round. No lock of the add-in is held during a transfer, a wait or a
// callback.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "itransportfile.h"
#include "platform/sync.h"
#include "skyhaven/addin.h"
#include "skyhaven/websvr.h"
#include "transfer_task.h"

struct INetDiskTray;

class CTransportFile : public ComObject<IAddinModule, ITransportFile, ITransportFileObserve> {
 public:
  static constexpr uint32_t kRetryPauseMs = 1500;        // between attempts
  static constexpr int kAttemptLimitSeconds = 10800;     // one attempt at most
  static constexpr int kRequestLimitSeconds = 30;        // HttpRequest
  // Tasks stay for the add-in's life, so their number has a bound (setting
  // `MaxTransferTasks`); CreateTask past it fails.
  static constexpr int kDefaultMaxTasks = 20000;

  CTransportFile();
  ~CTransportFile() override;
  CTransportFile(const CTransportFile&) = delete;
  CTransportFile& operator=(const CTransportFile&) = delete;

  // IAddinModule
  HRESULT GetName(BSTR* name) override;
  HRESULT Init(IWebSvrFrm* frame, IAddinMgr* manager) override;
  HRESULT Uninit() override;
  // Busy while a transfer is under way (its worker has not ended) and its
  // state reads "progress". A task that never started, and one whose
  // transfer has ended, keep the host from nothing.
  HRESULT IsBusy(int* busy) override;

  // ITransportFile
  HRESULT CreateTask(const wchar_t* name, const wchar_t* taskcoreid, const wchar_t* descript, int* taskid, int flags,
                     TaskCallback callback, void* user) override;
  HRESULT HttpRequest(int taskid, const wchar_t* url, const wchar_t* header, const wchar_t* postfield,
                      const wchar_t* method) override;
  HRESULT Download(int taskid, const wchar_t* url, const wchar_t* header, const wchar_t* postfield,
                   const wchar_t* filename, const wchar_t* fileid, int retry) override;
  HRESULT Upload(int taskid, const wchar_t* url, const wchar_t* header, const wchar_t* postfield,
                 const wchar_t* filefield, const wchar_t* localpath, const wchar_t* fileid, int retry) override;
  HRESULT FinishTask(int taskid) override;
  HRESULT CancelTask(int taskid, BOOL wait) override;
  HRESULT SetTaskState(int taskid, const wchar_t* state, const wchar_t* subcode, const wchar_t* data) override;
  HRESULT GetTaskState(int taskid, BSTR* state, BSTR* subcode, BSTR* data, double* bytescurrent,
                       double* bytestotal, int* flags) override;
  HRESULT SetSpeedLimit(int taskid, int maxsend, int maxrecv) override;

  // ITransportFileObserve
  HRESULT SetDownloadObserver(int taskid, IDownloadObserver* observer) override;

  // Periods, shortened by tests. They apply to transfers started later.
  void SetRetryPause(uint32_t milliseconds) { m_nRetryPauseMs = milliseconds; }
  void SetAttemptLimit(int seconds) { m_nAttemptLimitSeconds = seconds; }
  void SetMaxTasks(int count) { m_nMaxTasks = count; }
  uint32_t RetryPauseMs() const { return m_nRetryPauseMs; }
  int AttemptLimitSeconds() const { return m_nAttemptLimitSeconds; }

  // The cache folder downloads go to ('/' separators, ending in '/').
  const std::wstring& DownloadDir() const { return m_strDownloadDir; }

  // Called by the workers.
  void QueueRetryNotice(const std::wstring& taskName);
  void OnWorkerEnded(TransferTask* task);

  // Route handlers; `context` is the CTransportFile.
  static HRESULT OnStartTask(IWebSvrOperator* op, void* context);
  static HRESULT OnCancelTask(IWebSvrOperator* op, void* context);
  static HRESULT OnFinishTask(IWebSvrOperator* op, void* context);
  static HRESULT OnHttpRequest(IWebSvrOperator* op, void* context);
  static HRESULT OnDownload(IWebSvrOperator* op, void* context);
  static HRESULT OnUpload(IWebSvrOperator* op, void* context);
  static HRESULT OnGetTasks(IWebSvrOperator* op, void* context);
  static HRESULT OnGetTaskState(IWebSvrOperator* op, void* context);
  static HRESULT OnOther(IWebSvrOperator* op, void* context);

  // The task of that id, or null. Tasks live as long as the add-in.
  TransferTask* FindTask(int taskid);
  // Calls `visit` for each task from the newest to the oldest, under the
  // table lock; `visit` answers false to stop.
  template <class Visit>
  void ForEachTaskNewestFirst(Visit visit) {
    CAutoLock lock(m_csTable);
    for (size_t i = m_vecTasks.size(); i-- > 0;)
      if (!visit(m_vecTasks[i].get())) break;
  }

 private:
  // Download and Upload, once their own checks passed: takes the task's
  // client for the transfer (refused when a request or transfer holds it
  // or held it) and fills what both kinds share.
  HRESULT PrepareTransfer(TransferTask* pTask, int addFlags, std::vector<std::wstring>& urls,
                          const wchar_t* szHeader, int retry);
  // Starts `proc` on the task's worker thread; gives the claim back when no
  // thread could be made.
  HRESULT LaunchWorker(TransferTask* pTask, void (*proc)(CTransportFile*, TransferTask*));
  // Joins the workers that have ended since the last call.
  void ReapEndedWorkers();
  void CancelAndJoinAll();

  CCriticalSection m_csTable;
  std::vector<std::unique_ptr<TransferTask>> m_vecTasks;  // index = id

  std::wstring m_strDownloadDir;

  std::mutex m_trayMutex;
  INetDiskTray* m_pTray = nullptr;  // one reference, from Init to Uninit

  std::mutex m_endedMutex;
  std::vector<TransferTask*> m_vecEnded;  // workers to join
  std::atomic<int> m_nRunning{0};         // transfers whose worker has not ended
  std::atomic<bool> m_bStopping{false};   // Uninit began: no new transfers

  std::atomic<uint32_t> m_nRetryPauseMs{kRetryPauseMs};
  std::atomic<int> m_nAttemptLimitSeconds{kAttemptLimitSeconds};
  std::atomic<int> m_nMaxTasks{kDefaultMaxTasks};
};

// Creates the add-in with one reference for the caller; E_FAIL when the
// object cannot be made.
HRESULT CreateTransportFile(IAddinModule** out);
