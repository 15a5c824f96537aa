/*
 * Runs the units' start and end routines; the action unit starts after the multicast it registers
 * with and ends before it.
 */
#include "app/web/skytray/tray_modules.h"

#include "app/web/skytray/multi_proc.h"
#include "app/web/skytray/qmx_actns.h"
#include "app/web/skytray/timer_ex.h"
#include "app/web/skytray/unicows.h"
#include "app/web/skytray/unit_colours.h"

void TrayModulesStart() {
  UnicoWSStart();
  TimerExStart();
  UnitColoursStart();
  MultiProcStart();
  QmxActnsStart();
}

void TrayModulesEnd() {
  QmxActnsEnd();
  MultiProcEnd();
  TimerExEnd();
  UnicoWSEnd();
}
