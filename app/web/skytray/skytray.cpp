// skytray: the tray monitor of skyhost. Start order: the units' start work,
// the application object, the single-instance check, the bridge and the
// collectors, the main form; then the message loop; then the same in
// reverse.
#include <QApplication>
#include <cstdlib>

#include "app/web/skytray/run_once.h"
#include "app/web/skytray/tray_app.h"

int main(int argc, char** argv) {
  // Sizes are scaled by ScaleByDpi alone, as the design's forms expect.
  qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
  RunOnceStart();
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  TrayLayerStart();
  int rc = 0;
  if (!RunOnceCheck(Application->Handle())) rc = app.exec();
  TrayLayerEnd();
  RunOnceEnd();
  return rc;
}
