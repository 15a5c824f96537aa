// The process-wide host object: decides when skyhost starts serving and
// when it stops. It owns the web service frame, the add-in manager, the
// instance mutex, the start event and the watcher thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "addin/addinmgr.h"
#include "platform/named_objects.h"
#include "skyhaven/addin.h"
#include "websvrfrmimpl/websvrfrm.h"

struct HostRoute {
  const char* pattern;
  WebSvrHandler handler;
};

struct HostOptions {
  bool alone = false;            // no watcher thread
  int watcherPeriodMs = 3000;
  WebSvrFrmOptions frame;
  std::vector<AddinFactory> factories;
  // Routes registered after "/skyharbor/exit", with the host as context.
  std::vector<HostRoute> routes;
};

class CSkyharborObj {
 public:
  static CSkyharborObj& Instance();

  HRESULT Init(const HostOptions& options);
  HRESULT UnInit();
  // Polls the frame until the exit flag is set.
  void RunPollLoop();
  void RequestExit();
  bool ExitRequested() const;

  static HRESULT OnExit(IWebSvrOperator* op, void* context);

  CComPtr<IWebSvrFrm> m_spWebSvrFrm;
  CComPtr<IAddinMgr> m_spAddinMgr;
  volatile LONG m_lExit = 0;
  std::unique_ptr<NamedMutex> m_hInstanceMutex;
  std::unique_ptr<NamedEvent> m_hStartEvent;
  std::unique_ptr<std::thread> m_hCheckRefThread;

 private:
  void CheckRefThreadProc();
  void StopAfterFailedStart();
  // Stops the frame, then the watcher, then the add-ins; answers the
  // frame's Uninit result.
  HRESULT StopServing();
  int m_nWatcherPeriodMs = 3000;
  std::mutex m_wakeMutex;
  std::condition_variable m_wakeCv;  // wakes the watcher's sleep at exit
};

// Installs the handler that turns SIGINT, SIGTERM and SIGHUP into an exit
// request, as the console control events did.
void InstallConsoleCtrlHandler();

constexpr wchar_t kInstanceMutexName[] = L"Tarnwell_Skyharbor_SkyLink_Mutex_ThisShouldBeUnique";
constexpr wchar_t kStartEventName[] = L"Tarnwell_Skyharbor_SkyLink_Event_ItShouldBeUnique";
constexpr wchar_t kRefMutexName[] = L"Tarnwell_Skyharbor_SkyLink_RefMutex_ThisShouldBeUnique";
