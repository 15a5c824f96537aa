/*
 * Decides when the tray animates, when it quits and how it answers the end of the session. The 3 s
 * timer refreshes the login kind while the tray mutex exists and otherwise quits once no transfer
 * is active; the 1 s timer switches the icon. Login queries run on the tray executor and hand
 * their result to a second callback. A refused session end leads to the dialog, whose choice is
 * carried out at once or kept in DeferredShutdown and DeferredFlags for the 3 s timer.
 */
#include "app/web/skytray/main_frm.h"

#include "app/web/skytray/comm_utils.h"
#include "app/web/skytray/task_info_collector.h"
#include "app/web/skytray/tray_executor.h"
#include "platform/named_objects.h"

const wchar_t kTrayMutexName[] = L"Tarnwell_Skyharbor_NetDiskTray_Mutex_ThisShouldBeUnique";

bool QueryLoginIsPublicOn(ISkyPort* root) {
  if (!root) return false;
  try {
    CComPtr<ISkyCaller> caller = SkyCreateCaller(root);
    CComPtr<ISkyParam> in = SkyCreateParam(root);
    CComPtr<ISkyParam> out = SkyCreateParam(root);
    SkyCall(caller, L"twstorage", L"get_logininfo", in, out, 100);
    // A reply that names the kind twice is not trusted to be PUBLIC.
    if (SkyValueCount(out, L"type") > 1) return false;
    return SkyGetValue(out, L"type") == L"PUBLIC";
  } catch (const std::exception&) {
    return false;
  }
}

TfrmMain::TfrmMain(TCollectMgr* mgr, TMainFormSeams seams) : m_mgr(mgr), m_seams(std::move(seams)) {
  // The factory receives a form whose timers do not exist yet. Without the seam m_trayIcon stays
  // null, so later uses check it.
  if (m_seams.MakeTrayIcon) m_trayIcon = m_seams.MakeTrayIcon(this);
  m_timer1 = TTimer::Create();
  m_timer1->SetInterval(3000);
  m_timer1->SetOnTimer(TNotifyEvent::Of<&TfrmMain::Timer1Timer>(this));
  m_timerTray = TTimer::Create();
  m_timerTray->SetInterval(1000);
  m_timerTray->SetOnTimer(TNotifyEvent::Of<&TfrmMain::TimerTrayTimer>(this));
  TntFormCreate();
}

// Callbacks still waiting hold their own reference to this flag; once it is false they return
// without touching the freed form.
TfrmMain::~TfrmMain() { *m_alive = false; }

void TfrmMain::TntFormCreate() { QueryLoginIsPublic(); }

void TfrmMain::QueryLoginIsPublic() {
  CComPtr<ISkyPort> live = m_mgr ? m_mgr->LivePort() : CComPtr<ISkyPort>();
  if (!live) {
    LoginIsPublic = false;
    return;
  }
  if (m_queryRunning) return;  // the answer on its way will do
  m_queryRunning = true;
  // Shared ownership keeps the result valid until both callbacks are done, even when the form goes
  // first.
  auto result = std::make_shared<bool>(false);
  std::shared_ptr<bool> alive = m_alive;
  GetTrayExecutor().Run([live, result] { *result = QueryLoginIsPublicOn(live); },
                        [this, alive, result] {
                          if (!*alive) return;
                          m_queryRunning = false;
                          LoginIsPublic = *result;
                        });
}

// The first collector of kind 2 decides. With no manager or no such collector the answer is false,
// which the callers treat as busy: the tray stays and its icon animates.
bool TfrmMain::NoActiveTransfers() const {
  if (!m_mgr) return false;
  for (int i = 0; i < m_mgr->Count(); ++i) {
    TCollector* c = m_mgr->GetCollector(i);
    if (c && c->Kind() == 2) return static_cast<TTaskInfoCollector*>(c)->ActiveCount() == 0;
  }
  return false;
}

void TfrmMain::ShowTransferInfo() {
  if (!m_mgr) return;
  for (int i = 0; i < m_mgr->Count(); ++i) {
    TCollector* c = m_mgr->GetCollector(i);
    if (c && c->Kind() == 2) static_cast<TTaskInfoCollector*>(c)->ShowTaskWindow(true);
  }
}

void TfrmMain::TrayIcon1Click() { ShowTransferInfo(); }
void TfrmMain::T1Click() { ShowTransferInfo(); }

void TfrmMain::X1Click() {
  if (Application) Application->Terminate();
}

void TfrmMain::Timer1Timer(TObject*) {
  if (NamedMutex::Exists(kTrayMutexName)) {
    QueryLoginIsPublic();
    return;
  }
  // A pending dialog holds the quit back until its choice is known.
  if (!DialogPending && NoActiveTransfers()) {
    if (Application) Application->Terminate();
    if (DeferredShutdown) {
      // Set before the call so that the session-end query it brings about passes
      // SessionEndAllowed.
      ShuttingDown = true;
      ExitWindowsWithPrivilege(DeferredFlags);
    }
  }
}

void TfrmMain::TimerTrayTimer(TObject*) {
  bool idle = NoActiveTransfers();
  // TrayAnimating remembers the last state, so the icon is touched only on a change.
  if (idle && TrayAnimating) {
    if (m_trayIcon) {
      m_trayIcon->SetCycleIcons(false);
      m_trayIcon->SetIconIndex(0);
    }
    TrayAnimating = false;
  } else if (!idle && !TrayAnimating) {
    if (m_trayIcon) m_trayIcon->SetCycleIcons(true);
    TrayAnimating = true;
  }
}

bool TfrmMain::WMQueryEndSession() {
  if (SessionEndAllowed()) return true;
  RefuseSessionEnd();
  return false;
}

bool TfrmMain::SessionEndAllowed() const { return ShuttingDown || LoginIsPublic || NoActiveTransfers(); }

void TfrmMain::RefuseSessionEnd() {
  // A second request while the dialog is pending or open is refused
  // without a second dialog.
  if (DialogPending) return;
  DialogPending = true;
  std::shared_ptr<bool> alive = m_alive;
  auto show = [this, alive] {
    if (*alive) WMShowShutdown();
  };
  if (m_seams.Post) {
    m_seams.Post(show);
  } else {
    // Without a Post seam the dialog runs inside this call, and the refusal is answered only after
    // it closes.
    show();
  }
}

void TfrmMain::WMShowShutdown() {
  TShutdownChoice choice;
  if (Application) Application->OnModalBegin(Application);
  // Without this seam Ok stays false, as on Cancel, and no shutdown follows.
  if (m_seams.ShowShutdownDialog) choice = m_seams.ShowShutdownDialog();
  if (Application) Application->OnModalEnd(Application);
  if (choice.Ok) {
    if (choice.ExecuteNow) {
      ShuttingDown = true;
      ExitWindowsWithPrivilege(choice.ExitFlags);
    } else {
      DeferredFlags = choice.ExitFlags;
      DeferredShutdown = true;
    }
  }
  DialogPending = false;
}
