// The Qt side of the pop-up and list tests: one QApplication on the
// offscreen platform for the whole test program, the tray layer's objects,
// and a fixture that installs a fixed screen, a manual tick count and
// manual timers, and frees the pop-ups after each test.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QWidget>

#include "app/web/skytray/popup_viewers.h"
#include "app/web/skytray/tray_app.h"
#include "tests/skytray/tray_fakes.h"

class TrayWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetScreenSourceForTest(&screen);
    SetTickSourceForTest(&ticks);
    SetTimerFactoryForTest(&timers);
  }
  void TearDown() override {
    FreePopupWndMgr();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    SetTimerFactoryForTest(nullptr);
    SetTickSourceForTest(nullptr);
    SetScreenSourceForTest(nullptr);
  }
  // Deletes what was closed (deleteLater).
  static void FlushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
  static QColor PixelOf(QWidget* w, int x, int y) { return w->grab().toImage().pixelColor(x, y); }
  static QColor Rgb(int r, int g, int b) { return QColor(r, g, b); }

  trayfakes::FixedScreen screen;
  trayfakes::ManualTicks ticks;
  trayfakes::ManualTimerFactory timers;
};
