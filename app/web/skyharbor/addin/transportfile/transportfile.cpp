#include "transportfile.h"

#include <algorithm>
#include <cwchar>
#include <new>

#include "addin/netdisktray/inetdisktray.h"
#include "app/web/skyharbor/websvrfrmimpl/webtext.h"
#include "platform/files.h"
#include "platform/text.h"
#include "skyhaven/settings.h"
#include "skyhaven/skyhaven_hlp.h"
#include "skyhaven/writelog.h"
#include "transfer_text.h"
#include "transfer_worker.h"

namespace {

// The mirror addresses of a Download or Upload url.
HRESULT MakeMirrorList(const wchar_t* szURL, std::vector<std::wstring>* pUrls) {
  HRESULT hr = S_OK;
  {
    ERROR_CHECK_BOOLEX(szURL && wcslen(szURL) > 0);
    // Only "vector:" followed by nothing but separators fails here.
    ERROR_CHECK_BOOLEX(SUCCEEDED(AppendMirrorUrls(szURL, pUrls)));
  }
Exit0:
  return hr;
}

bool IsPartialDownloadName(std::string_view name) { return EndsWithTempSuffix(name, kPartialDownloadMarker); }

void AppendHeaderItems(std::string* pHeaders, const wchar_t* szHeader) {
  if (!pHeaders->empty()) *pHeaders += '&';
  *pHeaders += WideToUtf8(szHeader);
}

}  // namespace

HRESULT CreateTransportFile(IAddinModule** out) {
  if (out == nullptr) return E_POINTER;
  CTransportFile* pObject = new (std::nothrow) CTransportFile();
  if (pObject == nullptr) return E_FAIL;
  pObject->AddRef();
  *out = static_cast<IAddinModule*>(pObject);
  return S_OK;
}

CTransportFile::CTransportFile() = default;

CTransportFile::~CTransportFile() {
  // Uninit has normally ended every worker; a host that skipped it must
  // still not leave threads running on freed tasks.
  CancelAndJoinAll();
  if (m_pTray) m_pTray->Release();
}

// ---------------------------------------------------------------------------
// IAddinModule

HRESULT CTransportFile::GetName(BSTR* name) {
  if (name == nullptr) return E_POINTER;
  *name = SysAllocString(L"AddinModule_TransportFile");
  return *name ? S_OK : E_OUTOFMEMORY;
}

HRESULT CTransportFile::Init(IWebSvrFrm* frame, IAddinMgr* manager) {
  HRESULT hr = S_OK;
  {
    static const struct {
      const char* uri;
      WebSvrHandler handler;
    } kRoutes[] = {
        {"/transportfile/start_task", &CTransportFile::OnStartTask},
        {"/transportfile/cancel_task", &CTransportFile::OnCancelTask},
        {"/transportfile/finish_task", &CTransportFile::OnFinishTask},
        {"/transportfile/httprequest", &CTransportFile::OnHttpRequest},
        {"/transportfile/download", &CTransportFile::OnDownload},
        {"/transportfile/upload", &CTransportFile::OnUpload},
        {"/transportfile/get_tasks", &CTransportFile::OnGetTasks},
        {"/transportfile/get_taskstate", &CTransportFile::OnGetTaskState},
        // Last: it takes only the paths of this module no route above took.
        {"/transportfile/*", &CTransportFile::OnOther},
    };
    CComPtr<IAddinModule> spModule;
    CComBSTR bstrTrayName(L"AddinModule_NetDiskTray");
    CComBSTR bstrRoot;
    INetDiskTray* pTray = nullptr;

    ERROR_CHECK_BOOLEX(frame != nullptr && manager != nullptr);
    m_bStopping = false;
    m_nMaxTasks = std::max(1, GetSettingInt(L"MaxTransferTasks", "SKYHARBOR_MAX_TASKS", kDefaultMaxTasks));
    hr = manager->FindModule(bstrTrayName, &spModule);
    ERROR_CHECK_COM(hr);
    hr = spModule->QueryInterface(INetDiskTray::iid, reinterpret_cast<void**>(&pTray));
    ERROR_CHECK_COM(hr);
    {
      std::lock_guard<std::mutex> guard(m_trayMutex);
      if (m_pTray) m_pTray->Release();
      m_pTray = pTray;
    }

    m_strDownloadDir.clear();
    if (SUCCEEDED(frame->GetRootPath(&bstrRoot)) && bstrRoot.Length() > 0) {
      std::wstring strRoot = bstrRoot.str();
      if (strRoot.back() != L'/') strRoot += L'/';
      m_strDownloadDir = strRoot + L"FileCache/";
      CreateDir(m_strDownloadDir.c_str());
      // No transfer runs yet: every partial download there was left by a
      // run that ended without cleaning up, and nothing else will.
      const int nRemoved = DeleteMatchingFiles(m_strDownloadDir, IsPartialDownloadName);
      if (nRemoved > 0) SH_LOG(4, L"CTransportFile Module:%d partial downloads of an earlier run removed", nRemoved);
    }

    for (const auto& route : kRoutes) {
      hr = frame->RegisterHandler(route.uri, route.handler, this);
      ERROR_CHECK_COM(hr);
    }
  }
Exit0:
  return hr;
}

HRESULT CTransportFile::Uninit() {
  m_bStopping = true;
  std::vector<int> vecIds;
  {
    CAutoLock lock(m_csTable);
    vecIds.reserve(m_vecTasks.size());
    for (const auto& task : m_vecTasks) vecIds.push_back(task->m_nId);
  }
  for (int nId : vecIds) CancelTask(nId, TRUE);
  ReapEndedWorkers();
  INetDiskTray* pTray = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_trayMutex);
    pTray = m_pTray;
    m_pTray = nullptr;
  }
  if (pTray) pTray->Release();
  return S_OK;
}

HRESULT CTransportFile::IsBusy(int* busy) {
  if (busy == nullptr) return E_POINTER;
  *busy = 0;
  ReapEndedWorkers();
  if (m_nRunning.load() == 0) return S_OK;
  ForEachTaskNewestFirst([busy](TransferTask* pTask) {
    if (pTask->Use() == TransferTask::ClientUse::kTransfer && pTask->IsInProgress()) *busy = 1;
    return *busy == 0;
  });
  return S_OK;
}

// ---------------------------------------------------------------------------
// ITransportFile

HRESULT CTransportFile::CreateTask(const wchar_t* name, const wchar_t* taskcoreid, const wchar_t* descript,
                                   int* taskid, int flags, TaskCallback callback, void* user) {
  ReapEndedWorkers();
  // The libcurl handle comes with the first request or transfer (made by
  // the first claim): thousands of tasks that never move a byte hold none.
  auto pTask = std::make_unique<TransferTask>(-1, name, taskcoreid, descript, flags, callback, user);
  int nId;
  {
    CAutoLock lock(m_csTable);
    nId = static_cast<int>(m_vecTasks.size());
    if (nId >= m_nMaxTasks.load()) {
      SH_LOG(4, L"CTransportFile Module:%d tasks, the most there may be: CreateTask refused", nId);
      return E_FAIL;
    }
    pTask->m_nId = nId;
    m_vecTasks.push_back(std::move(pTask));
  }
  if (taskid) *taskid = nId;
  return S_OK;
}

HRESULT CTransportFile::HttpRequest(int taskid, const wchar_t* url, const wchar_t* header, const wchar_t* postfield,
                                    const wchar_t* method) {
  HRESULT hr = E_FAIL;
  TransferTask* pTask = FindTask(taskid);
  bool bClaimed = false;
  {
    ERROR_CHECK_BOOL(pTask);
    // One thread at a time on a libcurl handle: not while the transfer or
    // another request runs, and not after the transfer released it.
    bClaimed = pTask->ClaimClient(TransferTask::ClientUse::kRequest);
    ERROR_CHECK_BOOL(bClaimed);
    CCurlHelper& curl = pTask->m_curl;
    // The helper logs "ERROR_CHECK_BOOL:m_hCURL" when no handle can be made.
    if (!curl.m_hCURL) curl.Init();
    ERROR_CHECK_BOOL(curl.m_hCURL);
    if (header) AppendHeaderItems(&curl.m_strHttpHeaders, header);
    if (postfield) {
      if (!curl.m_strPostFields.empty()) curl.m_strPostFields += '&';
      curl.m_strPostFields += WideToUtf8(postfield);
    }
    if (method && EqualsNoCaseAscii(method, L"POST")) {
      hr = curl.Request_URL_POST(url, kRequestLimitSeconds);
    } else {
      hr = curl.Request_URL_GET(url, kRequestLimitSeconds);
    }
    ERROR_CHECK_COM(hr);
  }
Exit0:
  if (bClaimed) pTask->ReleaseClient();
  return hr;
}

HRESULT CTransportFile::Download(int taskid, const wchar_t* szURL, const wchar_t* szHeader,
                                 const wchar_t* szPostField, const wchar_t* szFileName, const wchar_t* szFileId,
                                 int retry) {
  HRESULT hr = E_FAIL;
  {
    ReapEndedWorkers();
    TransferTask* pTask = FindTask(taskid);
    std::vector<std::wstring> vecUrls;
    ERROR_CHECK_BOOL(pTask);
    ERROR_CHECK_BOOL(szFileName && wcslen(szFileName));
    // The file id names a file in the cache folder and nothing else: a
    // separator or a dot entry would let a client write anywhere.
    ERROR_CHECK_BOOL(IsPlainFileName(szFileId));
    // Nor may it pass for a partial download, which the next start deletes.
    ERROR_CHECK_BOOL(!IsPartialDownloadName(WideToUtf8(szFileId)));
    // Nor may it replace the session, the task list, the cache index or
    // the settings that share the folder.
    ERROR_CHECK_BOOL(!IsPrivateFileName(WideToUtf8(szFileId)));
    ERROR_CHECK_BOOL(!m_strDownloadDir.empty());
    hr = MakeMirrorList(szURL, &vecUrls);
    ERROR_CHECK_COM(hr);
    hr = PrepareTransfer(pTask, TRANSFER_FLAG_DOWNLOAD, vecUrls, szHeader, retry);
    ERROR_CHECK_COM(hr);
    pTask->m_strFileId = szFileId;
    pTask->m_strTarget = m_strDownloadDir + szFileId;
    if (szPostField && *szPostField) pTask->m_curl.AppendPostField(szPostField);
    hr = LaunchWorker(pTask, &DownloadThreadProc);
  }
Exit0:
  return hr;
}

HRESULT CTransportFile::SetDownloadObserver(int taskid, IDownloadObserver* observer) {
  TransferTask* pTask = FindTask(taskid);
  // The claim keeps the worker from starting while the observer is set.
  if (!pTask || !pTask->ClaimClient(TransferTask::ClientUse::kRequest)) return E_FAIL;
  pTask->m_curl.m_spDownloadObserver = observer;
  pTask->ReleaseClient();
  return S_OK;
}

HRESULT CTransportFile::Upload(int taskid, const wchar_t* szURL, const wchar_t* szHeader,
                               const wchar_t* szPostField, const wchar_t* szFileField, const wchar_t* szLocal,
                               const wchar_t* szFileId, int retry) {
  HRESULT hr = E_FAIL;
  {
    ReapEndedWorkers();
    TransferTask* pTask = FindTask(taskid);
    std::vector<std::wstring> vecUrls;
    ERROR_CHECK_BOOL(pTask);
    ERROR_CHECK_BOOL(szFileField && wcslen(szFileField));
    ERROR_CHECK_BOOL(szLocal && wcslen(szLocal));
    hr = MakeMirrorList(szURL, &vecUrls);
    ERROR_CHECK_COM(hr);
    hr = PrepareTransfer(pTask, TRANSFER_FLAG_UPLOAD, vecUrls, szHeader, retry);
    ERROR_CHECK_COM(hr);
    AppendUploadFormParts(szPostField, szFileField, szLocal, &pTask->m_curl.m_lstFormParts);
    hr = LaunchWorker(pTask, &UploadThreadProc);
  }
Exit0:
  return hr;
}

HRESULT CTransportFile::FinishTask(int) { return S_OK; }

HRESULT CTransportFile::CancelTask(int taskid, BOOL wait) {
  HRESULT hr = E_FAIL;
  {
    TransferTask* pTask = FindTask(taskid);
    ERROR_CHECK_BOOL(pTask);
    pTask->Cancel();
    if (wait) pTask->JoinWorker();
    // Nothing to delete here: a download writes beside its target and puts
    // the file in place only when it succeeds, so the transfer this cancel
    // stopped leaves nothing behind, and a file from an earlier finished or
    // failed transfer stays for whoever relies on it.
    hr = GetTaskState(taskid, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ERROR_CHECK_COM(hr);
  }
Exit0:
  return hr;
}

HRESULT CTransportFile::SetTaskState(int taskid, const wchar_t* state, const wchar_t* subcode, const wchar_t* data) {
  HRESULT hr = E_FAIL;
  {
    TransferTask* pTask = FindTask(taskid);
    ERROR_CHECK_BOOL(pTask);
    pTask->SetState(state, subcode, data);
    hr = S_OK;
  }
Exit0:
  return hr;
}

HRESULT CTransportFile::GetTaskState(int taskid, BSTR* state, BSTR* subcode, BSTR* data, double* bytescurrent,
                                     double* bytestotal, int* flags) {
  HRESULT hr = E_FAIL;
  {
    TransferTask* pTask = FindTask(taskid);
    CHECK_BOOL(pTask);
    pTask->GetState(state, subcode, data, bytescurrent, bytestotal, flags);
    hr = S_OK;
  }
Exit0:
  return hr;
}

HRESULT CTransportFile::SetSpeedLimit(int taskid, int maxsend, int maxrecv) {
  TransferTask* pTask = FindTask(taskid);
  if (pTask == nullptr) return E_FAIL;
  // In force at once, not only from the next progress report: a transfer
  // waiting for a low limit must see a higher one while it waits.
  pTask->SetSpeedLimits(static_cast<uint32_t>(maxsend), static_cast<uint32_t>(maxrecv));
  return S_OK;
}

// ---------------------------------------------------------------------------
// Workers

HRESULT CTransportFile::PrepareTransfer(TransferTask* pTask, int addFlags, std::vector<std::wstring>& urls,
                                        const wchar_t* szHeader, int retry) {
  HRESULT hr = E_FAIL;
  bool bClaimed = false;
  {
    ERROR_CHECK_BOOL(!m_bStopping.load());
    // A task carries one transfer: a second Download or Upload, or one
    // while a request runs on the task's client, is refused.
    bClaimed = pTask->ClaimClient(TransferTask::ClientUse::kTransfer, addFlags);
    ERROR_CHECK_BOOL(bClaimed);
    CCurlHelper& curl = pTask->m_curl;
    if (!curl.m_hCURL) curl.Init();
    ERROR_CHECK_BOOL(curl.m_hCURL);
    pTask->m_nAttemptsLeft = retry;
    pTask->m_vecUrls.insert(pTask->m_vecUrls.end(), urls.begin(), urls.end());
    curl.m_pfnProgress = &OnTaskProgress;
    curl.m_pProgressParam = pTask;
    if (szHeader && *szHeader) AppendHeaderItems(&curl.m_strHttpHeaders, szHeader);
    hr = S_OK;
  }
Exit0:
  if (FAILED(hr) && bClaimed) pTask->ReleaseClient();
  return hr;
}

HRESULT CTransportFile::LaunchWorker(TransferTask* pTask, void (*proc)(CTransportFile*, TransferTask*)) {
  HRESULT hr = E_FAIL;
  {
    ++m_nRunning;
    bool bStarted = pTask->StartWorker([this, pTask, proc] { proc(this, pTask); });
    if (!bStarted) {
      --m_nRunning;
      pTask->ReleaseClient();
    }
    ERROR_CHECK_BOOL(bStarted);
    hr = S_OK;
  }
Exit0:
  if (FAILED(hr)) SH_LOG(5, L"%s", L"ERROR_CHECK_BOOL:pTask->hThread");
  return hr;
}

void CTransportFile::QueueRetryNotice(const std::wstring& taskName) {
  INetDiskTray* pTray = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_trayMutex);
    pTray = m_pTray;
    if (pTray) pTray->AddRef();
  }
  if (pTray == nullptr) return;
  CComBSTR bstrNotice(BuildRetryNotice(taskName).c_str());
  // Whether the queue took it changes nothing for the transfer.
  pTray->PushMessage(bstrNotice);
  pTray->Release();
}

void CTransportFile::OnWorkerEnded(TransferTask* task) {
  {
    std::lock_guard<std::mutex> guard(m_endedMutex);
    m_vecEnded.push_back(task);
  }
  --m_nRunning;
}

void CTransportFile::ReapEndedWorkers() {
  std::vector<TransferTask*> vecEnded;
  {
    std::lock_guard<std::mutex> guard(m_endedMutex);
    if (m_vecEnded.empty()) return;
    vecEnded.swap(m_vecEnded);
  }
  // Each has passed its last step; join only waits for the thread to return.
  for (TransferTask* pTask : vecEnded) pTask->JoinWorker();
}

void CTransportFile::CancelAndJoinAll() {
  // Not under the table lock: a callback still running may look tasks up.
  std::vector<TransferTask*> vecTasks;
  {
    CAutoLock lock(m_csTable);
    for (auto& task : m_vecTasks) vecTasks.push_back(task.get());
  }
  for (TransferTask* pTask : vecTasks) pTask->Cancel();
  for (TransferTask* pTask : vecTasks) pTask->JoinWorker();
}

TransferTask* CTransportFile::FindTask(int taskid) {
  CAutoLock lock(m_csTable);
  if (taskid < 0 || static_cast<size_t>(taskid) >= m_vecTasks.size()) return nullptr;
  return m_vecTasks[static_cast<size_t>(taskid)].get();
}
