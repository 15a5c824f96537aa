/*
 * Starts Qt and the tray layer once for the whole test program and ends them after the last test.
 * The pop-ups and their deferred deletes are finished first, since widgets must not outlive the
 * QApplication.
 */
#include "tests/skytray/windows/qt_env.h"

#include <cstdlib>

#include "app/web/skytray/main_dm.h"

namespace {

// The offscreen platform says so each time a pop-up sets its region or
// opacity; the rest of Qt's messages stay.
QtMessageHandler g_previous = nullptr;
void QuietHandler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (text.startsWith(QStringLiteral("This plugin does not support"))) return;
  if (g_previous) g_previous(type, context, text);
}

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
    g_previous = qInstallMessageHandler(QuietHandler);
    app = new QApplication(argc, argv);
    TrayLayerStart();
  }
  void TearDown() override {
    FreePopupWndMgr();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    FreeDmMain();
    TrayLayerEnd();
    delete app;
  }

 private:
  // QApplication keeps references to argc and argv, so they are members that live as long as it
  // does.
  int argc = 1;
  char name[16] = "skytray_test";
  char* argv[2] = {name, nullptr};
  QApplication* app = nullptr;
};

[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace
