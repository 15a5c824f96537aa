// skytray: the tray monitor of skyhost.
//
// Start: the application object, the units' start work, the single-instance
// check (a second instance ends at once), the bridge and the collectors,
// the main form; then the message loop; then the same in reverse. The
// session manager's question whether the session may end is answered by
// the main form; the exit call goes to logind.
#include <signal.h>

#include <QApplication>
#include <QSessionManager>
#include <QTimer>

#include "app/web/skytray/exit_logind.h"
#include "app/web/skytray/info_collectors.h"
#include "app/web/skytray/main_dm.h"
#include "app/web/skytray/main_frm.h"
#include "app/web/skytray/notify_collector.h"
#include "app/web/skytray/popup_viewers.h"
#include "app/web/skytray/run_once.h"
#include "app/web/skytray/shutdown_frm.h"
#include "app/web/skytray/skyport_utils.h"
#include "app/web/skytray/task_info_collector.h"
#include "app/web/skytray/tray_app.h"
#include "app/web/skytray/tray_executor.h"
#include "app/web/skytray/tray_icon.h"
#include "app/web/skytray/tray_modules.h"
#include "platform/heap.h"

namespace {

TShutdownChoice ShowShutdownDialog() {
  TfrmShowdown dialog;
  TShutdownChoice choice;
  choice.Ok = dialog.exec() == QDialog::Accepted;
  choice.ExitFlags = dialog.GetExitFlags();
  choice.ExecuteNow = dialog.GetExecuteNow();
  return choice;
}

}  // namespace

int main(int argc, char** argv) {
  // Sizes are scaled by ScaleByDpi alone; Qt's scaling on top would scale
  // them twice.
  qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
  ::signal(SIGPIPE, SIG_IGN);
  // Replies of up to 16 MiB are mapped of their own and go back to the
  // system when freed.
  KeepLargeBlocksMapped();
  RunOnceStart();

  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  app.setApplicationName(QStringLiteral("skytray"));
  TrayLayerStart();
  TrayModulesStart();

  int rc = 0;
  if (!RunOnceCheck(Application->Handle())) {
    // The collectors in their fixed order: transfer tasks, then notices.
    TCollectMgr* mgr = GetCollectMgr();
    mgr->Add(new TTaskInfoCollector(mgr));
    mgr->Add(new TNotifyCollector(mgr));
    // The pop-up manager is the task collector's pop-up host.
    GetPopupWndMgr();

    LogindExitCall exitCall;
    SetExitCall(&exitCall);
    LoadSkyPortLib();
    mgr->Start();
    {
      TMainFormSeams seams;
      seams.MakeTrayIcon = [](TfrmMain* form) { return NewSystemTrayIcon(form); };
      seams.ShowShutdownDialog = &ShowShutdownDialog;
      seams.Post = [](std::function<void()> fn) { QTimer::singleShot(0, qApp, std::move(fn)); };
      TfrmMain frmMain(mgr, std::move(seams));

      QObject::connect(&app, &QGuiApplication::commitDataRequest, [&frmMain](QSessionManager& sm) {
        if (frmMain.SessionEndAllowed()) return;
        // The refusal is told while the session manager waits for us; the
        // dialog opens once the question has been answered.
        // With interaction granted, Qt answers the cancel as it ends the
        // interaction (InteractDone with the shutdown cancelled); releasing
        // it first would answer "go on".
        sm.allowsInteraction();
        sm.cancel();
        frmMain.RefuseSessionEnd();
      });
      QObject::connect(&app, &QGuiApplication::saveStateRequest,
                       [](QSessionManager& sm) { sm.setRestartHint(QSessionManager::RestartNever); });

      rc = app.exec();
      mgr->Stop();
      ShutdownTrayExecutor();
    }
    FreeSkyPortLib();
    SetExitCall(nullptr);
  }
  TrayModulesEnd();
  // The pop-ups go before the collectors: the transfer list unhooks itself
  // from the task collector.
  FreePopupWndMgr();
  FreeDmMain();
  FreeCollectMgr();
  TrayLayerEnd();
  RunOnceEnd();
  return rc;
}
