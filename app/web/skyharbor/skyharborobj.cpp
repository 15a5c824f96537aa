#include "skyharborobj.h"

#include <system_error>

#include <csignal>

#include "platform/folders.h"
#include "skyhaven/writelog.h"

namespace {

void ConsoleCtrlHandler(int) {
  // Only an atomic store: the rest of the host notices it within a poll.
  InterlockedExchange(&CSkyharborObj::Instance().m_lExit, 1);
}

}  // namespace

void InstallConsoleCtrlHandler() {
  struct sigaction sa {};
  sa.sa_handler = &ConsoleCtrlHandler;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

CSkyharborObj& CSkyharborObj::Instance() {
  // Never destroyed: a signal or a late worker may still reach it while
  // the process ends.
  static CSkyharborObj* obj = new CSkyharborObj;
  return *obj;
}

void CSkyharborObj::RequestExit() {
  InterlockedExchange(&m_lExit, 1);
  std::lock_guard<std::mutex> lock(m_wakeMutex);
  m_wakeCv.notify_all();
}

bool CSkyharborObj::ExitRequested() const { return InterlockedRead(&m_lExit) != 0; }

HRESULT CSkyharborObj::Init(const HostOptions& options) {
  HRESULT hr = S_OK;
  {
    m_nWatcherPeriodMs = options.watcherPeriodMs;
    m_hInstanceMutex = NamedMutex::Create(kInstanceMutexName, true);
    ERROR_CHECK_BOOLEX(NULL != m_hInstanceMutex);
    ERROR_CHECK_BOOLEX_MSG(ERROR_ALREADY_EXISTS != GetLastError(), 4, L"Skyharbor Instance Has Exists.");

    InstallConsoleCtrlHandler();

    WebSvrFrmOptions frameOptions = options.frame;
    frameOptions.exitFlag = &m_lExit;
    hr = CreateWebSvrFrm(frameOptions, &m_spWebSvrFrm);
    ERROR_CHECK_COM(hr);

    hr = CreateAddinMgr(m_spWebSvrFrm, options.factories, &m_spAddinMgr);
    ERROR_CHECK_COM(hr);

    hr = m_spWebSvrFrm->RegisterHandler("/skyharbor/exit", &CSkyharborObj::OnExit, this);
    ERROR_CHECK_COM(hr);
    for (const HostRoute& route : options.routes) {
      hr = m_spWebSvrFrm->RegisterHandler(route.pattern, route.handler, this);
      ERROR_CHECK_COM(hr);
    }

    m_hStartEvent = NamedEvent::Open(kStartEventName);
    if (m_hStartEvent) m_hStartEvent->Set();

    if (!options.alone) {
      // A thread that cannot start is a failed start, not std::terminate.
      try {
        m_hCheckRefThread = std::make_unique<std::thread>(&CSkyharborObj::CheckRefThreadProc, this);
      } catch (const std::system_error&) {
        m_hCheckRefThread.reset();
      }
      ERROR_CHECK_BOOLEX(NULL != m_hCheckRefThread);
    }
  }
Exit0:
  WriteLog(4, __FILE__, __LINE__, L"Skyharbor Init. Code=%x, ModuleFileName=%s", hr, GetModuleFileName().c_str());
  if (FAILED(hr)) StopAfterFailedStart();
  return hr;
}

void CSkyharborObj::StopAfterFailedStart() {
  // A second instance has started nothing; anything else may have a
  // listening server or running add-ins that must not outlive the failure.
  StopServing();
  m_hInstanceMutex.reset();
}

HRESULT CSkyharborObj::StopServing() {
  RequestExit();
  HRESULT hr = S_OK;
  if (m_spWebSvrFrm) hr = m_spWebSvrFrm->Uninit();
  if (m_hCheckRefThread) {
    m_hCheckRefThread->join();
    m_hCheckRefThread.reset();
  }
  if (m_spAddinMgr) m_spAddinMgr->Uninit();
  m_spAddinMgr.Release();
  m_spWebSvrFrm.Release();
  return hr;
}

void CSkyharborObj::RunPollLoop() {
  while (!ExitRequested()) m_spWebSvrFrm->Poll(1000);
}

HRESULT CSkyharborObj::UnInit() {
  // The frame first: once it returns no handler can reach an add-in, and
  // the watcher is gone before the add-ins go.
  HRESULT hr = StopServing();
  WriteLog(4, __FILE__, __LINE__, L"Skyharbor UnInit. Code=%x", hr);
  return hr;
}

void CSkyharborObj::CheckRefThreadProc() {
  while (!ExitRequested()) {
    {
      std::unique_lock<std::mutex> lock(m_wakeMutex);
      m_wakeCv.wait_for(lock, std::chrono::milliseconds(m_nWatcherPeriodMs), [this] { return ExitRequested(); });
    }
    if (ExitRequested()) break;
    if (NamedMutex::Exists(kRefMutexName)) continue;
    int busy = 0;
    HRESULT hr = m_spAddinMgr ? m_spAddinMgr->IsBusy(&busy) : E_FAIL;
    if (hr != S_OK || !busy) {
      RequestExit();
      break;
    }
  }
}

HRESULT CSkyharborObj::OnExit(IWebSvrOperator* op, void* context) {
  op->Write(nullptr);
  static_cast<CSkyharborObj*>(context)->RequestExit();
  op->End();
  return S_OK;
}
