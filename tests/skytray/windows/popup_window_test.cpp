// The pop-up windows: where they stand, how they close, how they look and
// that they never take the focus.
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPointer>
#include <optional>

#include "app/web/skytray/comm_utils.h"
#include "app/web/skytray/main_dm.h"
#include "app/web/skytray/popup_viewers.h"
#include "tests/skytray/windows/qt_env.h"

namespace {

using PopupTest = TrayWindowsTest;

// Seven fixed cases, no window needed. A new pop-up goes 4 pixels inside the right edge, and
// either 4 pixels above the bottom or 4 pixels above the previous top. For 250x200 in 1280x1000
// that gives right 1276, bottom 996, left 1026, top 796. A previous top of 204 leaves 204 - 4 -
// 200 = 0, which still fits; 203 leaves -1, so the column starts again in the corner.
TEST(PlacePopup, StacksUpwardsAndStartsAgainInTheCorner) {
  struct Case {
    const char* what;
    TRect work;
    // Without a value there is no pop-up to stack on, so placing starts in the corner.
    std::optional<int> previousTop;
    int w, h;
    TRect expected;
  };
  const TRect full{0, 0, 1280, 1000};
  // The top of 100 tells the work area's edge from the screen's: 250 - 4 - 200 = 46 is still on
  // the screen but above the work area, so the column ends, while 304 gives exactly 100 and fits.
  const TRect panelOnTop{0, 100, 1280, 1000};
  const Case cases[] = {
      {"first in the corner", full, std::nullopt, 250, 200, {1026, 796, 1276, 996}},
      {"4 pixels above the one before", full, 796, 250, 200, {1026, 592, 1276, 792}},
      {"exactly reaches the top", full, 204, 250, 200, {1026, 0, 1276, 200}},
      {"column full: back to the corner", full, 203, 250, 200, {1026, 796, 1276, 996}},
      {"work area top, not 0, ends the column", panelOnTop, 250, 250, 200, {1026, 796, 1276, 996}},
      {"fits below a top panel", panelOnTop, 304, 250, 200, {1026, 100, 1276, 300}},
      {"work area offset to the right", TRect{1280, 0, 2560, 1024}, std::nullopt, 300, 230,
       {2256, 790, 2556, 1020}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlacePopup(c.work, c.previousTop, c.w, c.h), c.expected) << c.what;
  }
}

TEST_F(PopupTest, ManagerStacksNoticesAndKeepsTheHiddenTransferPopupsPlace) {
  // The top of 40 leaves room for the transfer pop-up and three notices: the tops run 766, 562,
  // 358, 154, and the next would be -50.
  screen.work = TRect{0, 40, 1280, 1000};
  TPopupWndMgr* mgr = GetPopupWndMgr();
  // The transfer pop-up first, then hidden: it keeps its place in the column.
  auto* transfer = static_cast<TPopupWnd*>(mgr->NewTaskPopup(nullptr));
  EXPECT_EQ(transfer->geometry(), QRect(1276 - 300, 996 - 230, 300, 230));
  transfer->Hide();
  std::vector<TPopupWnd*> notices;
  for (int i = 0; i < 4; ++i) {
    TPopupWnd* p = mgr->NewPopup();
    // The place is worked out from the size, so the size must be set before ShowPopup.
    p->resize(250, 200);
    ASSERT_TRUE(mgr->ShowPopup(p));
    notices.push_back(p);
  }
  // QRect::bottom() is the last row inside the rectangle, so + 1 gives the edge that the 4 pixel
  // gap is measured from. right() below works the same way.
  EXPECT_EQ(notices[0]->geometry().bottom() + 1, transfer->y() - 4);
  EXPECT_EQ(notices[1]->geometry().bottom() + 1, notices[0]->y() - 4);
  EXPECT_EQ(notices[2]->geometry().bottom() + 1, notices[1]->y() - 4);
  // 766 - 4 - 3 * 204 = 150: a fourth one would reach above the work area.
  EXPECT_EQ(notices[3]->geometry(), QRect(1026, 796, 250, 200));
  for (TPopupWnd* p : notices) EXPECT_EQ(p->geometry().right() + 1, 1276);
  EXPECT_FALSE(mgr->ShowPopup(notices[0])) << "a visible pop-up is not placed again";
}

TEST_F(PopupTest, TransferPopupSizeFollowsTheResolution) {
  for (int dpi : {96, 120}) {
    screen.dpi = dpi;
    auto* p = static_cast<TPopupWnd*>(GetPopupWndMgr()->NewTaskPopup(nullptr));
    // The size grows with dpi / 96: at 120 the width is 300 * 1.25 = 375, and the height 230 *
    // 1.25 = 287.5 is rounded up to 288.
    EXPECT_EQ(p->size(), dpi == 96 ? QSize(300, 230) : QSize(375, 288)) << dpi;
    EXPECT_EQ(p->Caption(), L"NRV 文件传输信息");
    EXPECT_EQ(p->windowTitle(), QStringLiteral("NRV 文件传输信息"));
    EXPECT_EQ(p->ShowTime, 0);
    EXPECT_TRUE(p->ShowsTaskList());
    EXPECT_TRUE(p->isVisible());
    // Drops the pop-up made at this resolution, so the next round measures one created under the
    // new dpi.
    FreePopupWndMgr();
  }
}

TEST_F(PopupTest, AutoCloseStopsUnderThePointerAndFreesThePopup) {
  TPopupWndMgr* mgr = GetPopupWndMgr();
  TPopupWnd* p = mgr->NewPopup();
  p->resize(250, 200);
  p->ShowTime = 5000;
  // A QPointer turns null when its object is destroyed, so the end of the test can ask about the
  // pop-up without touching freed memory.
  QPointer<TPopupWnd> alive(p);
  mgr->ShowPopup(p);
  TTimer* t = p->CloseTimer();
  ASSERT_TRUE(t->Running());
  EXPECT_EQ(t->Interval(), 5000u);

  QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
  QCoreApplication::sendEvent(p, &enter);
  EXPECT_FALSE(t->Running()) << "the pointer on the pop-up stops the timer";
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(p, &leave);
  EXPECT_TRUE(t->Running());
  EXPECT_EQ(t->Interval(), 5000u);

  t->Fire();
  // p may still be read after closing, because the deletion waits for FlushDeletes below. The list
  // entry does not wait, so Count() is already 0.
  EXPECT_FALSE(p->isVisible());
  EXPECT_EQ(mgr->Count(), 0) << "closing takes it off the list at once";
  FlushDeletes();
  EXPECT_TRUE(alive.isNull()) << "closing frees it";
}

TEST_F(PopupTest, ShowTimeZeroNeverCloses) {
  TPopupWnd* p = GetPopupWndMgr()->NewPopup();
  p->resize(250, 200);
  p->ShowTime = 0;
  GetPopupWndMgr()->ShowPopup(p);
  EXPECT_FALSE(p->CloseTimer()->Running());
  // Leaving restarts the timer when ShowTime is 5000, as the test above shows; with 0 it must stay
  // stopped.
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(p, &leave);
  EXPECT_FALSE(p->CloseTimer()->Running());
  timers.FireAll();
  EXPECT_TRUE(p->isVisible());
}

TEST_F(PopupTest, ShowAnimationRunsFor300Milliseconds) {
  struct Case {
    TPopupMode mode;
    bool animates;
  };
  for (Case c : {Case{TPopupMode::pmBlend, true}, Case{TPopupMode::pmSlide, true}, Case{TPopupMode::pmNone, false}}) {
    TPopupWnd* p = GetPopupWndMgr()->NewPopup();
    p->resize(250, 200);
    p->Mode = c.mode;
    GetPopupWndMgr()->ShowPopup(p);
    EXPECT_EQ(p->AnimationTimer()->Running(), c.animates);
    if (c.animates) {
      EXPECT_EQ(p->AnimationProgress(), 0.0);
      if (c.mode == TPopupMode::pmSlide) {
        EXPECT_EQ(p->mask().boundingRect().top(), 199) << "one row shows first";
      }
      // Progress follows the tick count, so the clock has to move before the timer fires: 150 of
      // 300 ms gives 0.5. Another 150 ms ends the animation and stops its timer.
      ticks.now += 150;
      p->AnimationTimer()->Fire();
      EXPECT_NEAR(p->AnimationProgress(), 0.5, 1e-9);
      if (c.mode == TPopupMode::pmBlend) {
        // Qt keeps the opacity in 255 steps, so 0.5 does not read back exactly; hence the
        // tolerance.
        EXPECT_NEAR(p->windowOpacity(), 0.5, 0.01);
      } else {
        EXPECT_EQ(p->mask().boundingRect().top(), 100) << "bottom half first";
      }
      ticks.now += 150;
      p->AnimationTimer()->Fire();
      EXPECT_FALSE(p->AnimationTimer()->Running());
    }
    // Without an animation the pop-up is complete as soon as ShowPopup returns, so these checks
    // hold for all three modes.
    EXPECT_EQ(p->AnimationProgress(), 1.0);
    EXPECT_EQ(p->windowOpacity(), 1.0);
    // The rounded region: the corner pixel is cut, its neighbour is not.
    EXPECT_FALSE(p->mask().contains(QPoint(0, 0)));
    EXPECT_TRUE(p->mask().contains(QPoint(1, 0)));
    EXPECT_FALSE(p->mask().contains(QPoint(249, 199)));
    FreePopupWndMgr();
  }
}

TEST_F(PopupTest, CloseBoxStatesAndClick) {
  TPopupWnd* p = GetPopupWndMgr()->NewPopup();
  p->resize(250, 200);
  int clicks = 0;
  p->OnCloseButton = TNotifyEvent::Plain([](void* n, TObject*) { ++*static_cast<int*>(n); }, &clicks);
  GetPopupWndMgr()->ShowPopup(p);
  TCloseBox* box = p->CloseBox;
  // The box starts at x = 204 and is 42 wide, so it ends at 246, 4 pixels short of the right edge.
  EXPECT_EQ(box->geometry(), QRect(250 - 46, 0, 42, 17));
  // Each state draws its own plate colour (sampled left of the cross).
  auto plate = [&] { return PixelOf(box, 5, 8); };
  EXPECT_EQ(plate(), Rgb(58, 122, 208));
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QCoreApplication::sendEvent(box, &enter);
  EXPECT_EQ(p->CloseBoxState(), 1);
  EXPECT_EQ(plate(), Rgb(224, 67, 55));
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QCoreApplication::sendEvent(box, &press);
  EXPECT_EQ(p->CloseBoxState(), 2);
  EXPECT_EQ(plate(), Rgb(150, 28, 20));
  // The box is drawn at the pop-up's top right, over the caption band.
  EXPECT_EQ(PixelOf(p, 250 - 46 + 5, 8), Rgb(150, 28, 20));
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QCoreApplication::sendEvent(box, &release);
  // The release inside the box both resets the state and closes the pop-up; no Leave event is sent
  // first.
  EXPECT_EQ(p->CloseBoxState(), 0);
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(p->isVisible());
  EXPECT_EQ(GetPopupWndMgr()->Count(), 0);
}

TEST_F(PopupTest, CaptionBandAndBorderColours) {
  TPopupWnd* p = GetPopupWndMgr()->NewPopup();
  p->resize(250, 200);
  // No animation, so the region and opacity are final when the image is taken.
  p->Mode = TPopupMode::pmNone;
  GetPopupWndMgr()->ShowPopup(p);
  const QImage img = p->grab().toImage();
  EXPECT_EQ(img.pixelColor(100, 0), Rgb(0, 0, 128)) << "navy frame";
  EXPECT_EQ(img.pixelColor(100, 1), Rgb(156, 197, 245)) << "highlight line under the frame";
  // Row i of the 24-row band: top + (bottom - top) * i / 24 per channel.
  EXPECT_EQ(img.pixelColor(2, 2), Rgb(119 - 43 * 2 / 24, 172 - 25 * 2 / 24, 238 - 5 * 2 / 24));
  // The divisions are on integers and drop the rest: row 23 takes off 41, 23 and 4, giving (78,
  // 149, 234).
  EXPECT_EQ(img.pixelColor(2, 23), Rgb(119 - 43 * 23 / 24, 172 - 25 * 23 / 24, 238 - 5 * 23 / 24));
  // This is the band's end colour, 119 - 43, 172 - 25, 238 - 5, so the band runs into the body
  // without a step.
  EXPECT_EQ(img.pixelColor(2, 100), Rgb(76, 147, 233)) << "blue below the caption band";
}

TEST_F(PopupTest, DragByTheCaptionBand) {
  TPopupWnd* p = GetPopupWndMgr()->NewPopup();
  p->resize(250, 200);
  GetPopupWndMgr()->ShowPopup(p);
  const QPoint start = p->pos();
  auto send = [&](QEvent::Type type, QPoint local, Qt::MouseButton b, Qt::MouseButtons bs) {
    // The global position is counted from where the pop-up stood at first, not from where the drag
    // has taken it. The press at (60, 10) and the move to (20, -90) therefore differ by exactly
    // (-40, -100).
    QMouseEvent e(type, QPointF(local), QPointF(start + local), b, bs, Qt::NoModifier);
    QCoreApplication::sendEvent(p, &e);
  };
  send(QEvent::MouseButtonPress, QPoint(60, 10), Qt::LeftButton, Qt::LeftButton);
  send(QEvent::MouseMove, QPoint(20, -90), Qt::NoButton, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, QPoint(20, -90), Qt::LeftButton, Qt::NoButton);
  EXPECT_EQ(p->pos(), start + QPoint(-40, -100));
  // Below the caption band nothing moves.
  const QPoint now = p->pos();
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(60, 100), QPointF(now + QPoint(60, 100)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(p, &press);
  // Had the press at row 100 begun a drag, this move would shift the pop-up by (-60, -100).
  QMouseEvent move(QEvent::MouseMove, QPointF(0, 0), QPointF(now), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(p, &move);
  EXPECT_EQ(p->pos(), now);
}

TEST_F(PopupTest, PopupsAskNotToTakeTheFocus) {
  // The offscreen platform activates every window it shows, whatever it
  // asks for; what the pop-up asks of the window system is checked here.
  TPopupWnd* p = GetPopupWndMgr()->NewPopup();
  p->resize(250, 200);
  GetPopupWndMgr()->ShowPopup(p);
  // Raising the pop-up must keep the flags too, so they are read after this call.
  p->ShowOnTop();
  EXPECT_TRUE(p->windowFlags() & Qt::WindowDoesNotAcceptFocus);
  EXPECT_TRUE(p->testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_TRUE(p->testAttribute(Qt::WA_X11DoNotAcceptFocus));
  EXPECT_TRUE(p->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(p->windowType(), Qt::Tool);
  EXPECT_EQ(p->focusPolicy(), Qt::NoFocus);
}

}  // namespace
