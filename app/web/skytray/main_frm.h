// The hidden main form of skytray: the tray icon with its menu, the 3 s
// watch of the tray mutex and the login kind, the 1 s switch of the icon
// animation, and the answer to the end of the desktop session while
// transfers run (refuse, then offer the shutdown dialog).
//
// Decisions are plain code; the icon, the dialog and the way a message is
// posted to ourselves are seams (TMainFormSeams) so tests run headless.
// GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/web/skytray/info_collectors.h"
#include "app/web/skytray/skylink.h"
#include "app/web/skytray/tray_app.h"

// The tray icon component: shows image `IconIndex` of its 8 frames, or
// cycles through them (0, 1, ..., 7, 0, ...) one per 200 ms while cycling.
class ITrayIcon {
 public:
  virtual ~ITrayIcon() = default;
  virtual void SetCycleIcons(bool on) = 0;
  virtual bool CycleIcons() const = 0;
  virtual void SetIconIndex(int index) = 0;
  virtual int IconIndex() const = 0;
};

// What the user chose in the shutdown dialog.
struct TShutdownChoice {
  bool Ok = false;          // OK rather than Cancel
  uint32_t ExitFlags = 1;   // GetExitFlags
  bool ExecuteNow = false;  // GetExecuteNow
};

class TfrmMain;
struct TMainFormSeams {
  // Makes the tray icon; its clicks and menu call back into the form.
  std::function<std::unique_ptr<ITrayIcon>(TfrmMain*)> MakeTrayIcon;
  // Shows the shutdown dialog modally and answers the choice.
  std::function<TShutdownChoice()> ShowShutdownDialog;
  // Runs `fn` later from the message loop, after the caller has returned.
  std::function<void(std::function<void()>)> Post;
};

// Name of the tray mutex that an outside client holds while it wants the
// tray to stay.
extern const wchar_t kTrayMutexName[];

class TfrmMain : public TObject {
 public:
  TfrmMain(TCollectMgr* mgr, TMainFormSeams seams);
  ~TfrmMain() override;
  TfrmMain(const TfrmMain&) = delete;
  TfrmMain& operator=(const TfrmMain&) = delete;

  // Handlers.
  void TntFormCreate();
  void TrayIcon1Click();
  void T1Click();
  void X1Click();
  void Timer1Timer(TObject* Sender);
  void TimerTrayTimer(TObject* Sender);
  // The session-end query: true allows the end; otherwise the end is
  // refused and the dialog posted (RefuseSessionEnd).
  bool WMQueryEndSession();
  // Its two halves, for a session manager that must be answered between
  // them: whether the end may go on (no side effect), and the refusal
  // (marks the dialog pending and posts it, unless it is pending already).
  bool SessionEndAllowed() const;
  void RefuseSessionEnd();
  void WMShowShutdown();

  // Starts a login query off the GUI thread; LoginIsPublic takes its
  // answer when it is back. Without a root object the answer is false.
  void QueryLoginIsPublic();
  bool NoActiveTransfers() const;
  void ShowTransferInfo();

  bool DialogPending = false;
  bool ShuttingDown = false;
  bool DeferredShutdown = false;
  uint32_t DeferredFlags = 0;
  bool TrayAnimating = false;
  bool LoginIsPublic = false;

  TTimer* Timer1() const { return m_timer1.get(); }
  TTimer* TimerTray() const { return m_timerTray.get(); }
  ITrayIcon* TrayIcon1() const { return m_trayIcon.get(); }

 private:
  TCollectMgr* m_mgr;
  TMainFormSeams m_seams;
  std::unique_ptr<ITrayIcon> m_trayIcon;
  std::unique_ptr<TTimer> m_timer1;
  std::unique_ptr<TTimer> m_timerTray;
  bool m_queryRunning = false;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The login query on a root object (background thread): true exactly when
// "/twstorage/get_logininfo" answers one "type" and it is "PUBLIC"; any
// failure, or a reply naming more than one type, answers false.
bool QueryLoginIsPublicOn(ISkyPort* root);
