#include "app/web/skytray/tray_modules.h"

#include "app/web/skytray/multi_proc.h"
#include "app/web/skytray/qmx_actns.h"
#include "app/web/skytray/timer_ex.h"
#include "app/web/skytray/unicows.h"

void TrayModulesStart() {
  UnicoWSStart();
  TimerExStart();
  MultiProcStart();
  QmxActnsStart();
}

void TrayModulesEnd() {
  QmxActnsEnd();
  MultiProcEnd();
  TimerExEnd();
  UnicoWSEnd();
}
