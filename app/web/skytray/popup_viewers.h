// The stacked pop-up windows of skytray: the manager (one per process), the
// pop-up window with its caption band, close box, rounded region, show
// animation and auto-close timer, and the base of every pop-up content.
//
// Pop-ups stand at the bottom right of the screen's work area, stacked
// upwards, 4 pixels apart; a pop-up that would reach above the work area
// starts again in the corner, so the pop-ups never take more than one column.
// They are tool windows that stay on top and never take the keyboard focus
// from the user's work. The auto-close and animation timers are TTimers
// (the timer seam) and the animation reads GetTickCount (the tick seam), so
// tests drive them by hand. GUI thread only.
#pragma once

#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/web/skytray/popup_host.h"
#include "app/web/skytray/tray_app.h"
#include "app/web/skytray/tray_types.h"

class TPopupWnd;
class TPopupWndMgr;

enum class TPopupMode : uint8_t { pmNone = 0, pmBlend = 1, pmSlide = 2 };
enum class TCloseAction : uint8_t { caNone, caHide, caFree };
using TCloseEvent = TEvent<TObject*, TCloseAction&>;

// Where a pop-up of width x height goes: its right edge 4 pixels left of the
// work area's right edge; its bottom 4 pixels above `previousTop` (the top
// of the pop-up listed before it), or 4 pixels above the work area's bottom
// when there is none or when the pop-up would then reach above the work
// area's top.
TRect PlacePopup(const TRect& workArea, std::optional<int> previousTop, int width, int height);

// The base of pop-up contents. Made with the pop-up as owner; takes the
// pop-up's colour and font.
class TPopupViewer : public QWidget, public TObject {
 public:
  explicit TPopupViewer(TPopupWnd* owner);
  // Called each time the pop-up that holds it is shown.
  virtual void PopupShow() {}
  // Whether this is the transfer list (the transfer pop-up's viewer).
  virtual bool ShowsTaskList() const { return false; }
  // The pop-up that holds it, or null.
  TPopupWnd* ParentPopup() const;
};

// The close box of a pop-up: image CloseBoxState of ilCloseBtn.
class TCloseBox : public QWidget {
 public:
  explicit TCloseBox(TPopupWnd* popup);
  uint8_t State() const { return m_state; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void SetState(uint8_t s);
  TPopupWnd* m_popup;
  uint8_t m_state = 0;
  bool m_pressed = false;
};

class TPopupWnd : public QWidget, public TObject, public ITaskPopup {
 public:
  static constexpr int kCaptionHeight = 24;
  static constexpr uint32_t kAnimationMs = 300;

  explicit TPopupWnd(TPopupWndMgr* mgr);
  ~TPopupWnd() override;

  TPopupMode Mode = TPopupMode::pmBlend;
  TRect CaptionRect;
  int32_t ShowTime = 5000;  // ms until the pop-up closes itself; 0: never
  TPopupWndMgr* Mgr;
  TPopupViewer* Viewer = nullptr;
  TNotifyEvent OnCloseButton;
  // May change the action of a close (caFree at first).
  TCloseEvent OnClose;
  TCloseBox* CloseBox;

  uint8_t CloseBoxState() const { return CloseBox->State(); }
  void SetViewer(TPopupViewer* v);
  void SetCloseBoxVisible(bool visible);
  void SetCaption(const std::wstring& caption);
  std::wstring Caption() const;
  // Closes the pop-up: OnClose decides between freeing (the default; the
  // pop-up leaves the manager's list at once and is deleted from the
  // message loop), hiding and nothing.
  void Close();
  // A click on the close box.
  void CloseBoxClicked();

  // ITaskPopup (the task collector's view).
  bool ShowsTaskList() override { return Viewer && Viewer->ShowsTaskList(); }
  bool Visible() override { return isVisible(); }
  void ShowOnTop() override;
  void Hide() override { hide(); }

  // For tests: the auto-close timer and the animation timer.
  TTimer* CloseTimer() const { return m_closeTimer.get(); }
  TTimer* AnimationTimer() const { return m_animTimer.get(); }
  // 0..1, how far the show animation has come (1 when none runs).
  double AnimationProgress() const { return m_progress; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void showEvent(QShowEvent*) override;
  void closeEvent(QCloseEvent* e) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void CloseTimerFired(TObject*);
  // Counts ShowTime again from now.
  void RestartCloseTimer();
  void AnimationStep(TObject*);
  void ApplyAnimation();
  void SetRoundRegion(int visibleFromTop);
  void LayoutForSize();

  std::unique_ptr<TTimer> m_closeTimer;
  std::unique_ptr<TTimer> m_animTimer;
  uint32_t m_animStart = 0;
  double m_progress = 1.0;
  bool m_dragging = false;
  QPoint m_dragOffset;
  bool m_closing = false;
};

class TPopupWndMgr : public TObject, public ITaskPopupHost {
 public:
  TPopupWndMgr() = default;
  ~TPopupWndMgr() override;  // frees the remaining pop-ups, last first
  TPopupWndMgr(const TPopupWndMgr&) = delete;
  TPopupWndMgr& operator=(const TPopupWndMgr&) = delete;

  // A new hidden pop-up, appended to Items.
  TPopupWnd* NewPopup();
  // Places and shows a hidden pop-up; false when it is visible already.
  bool ShowPopup(TPopupWnd* p);
  int Count() const { return static_cast<int>(Items.size()); }
  TPopupWnd* GetPopup(int index) const;

  // ITaskPopupHost.
  int PopupCount() override { return Count(); }
  ITaskPopup* PopupAt(int index) override { return GetPopup(index); }
  // Defined with the transfer list (task_info_frm.cpp).
  ITaskPopup* NewTaskPopup(TTaskInfoCollector* collector) override;

  std::vector<TPopupWnd*> Items;  // live pop-ups in order of creation

 private:
  friend class TPopupWnd;
  void Remove(TPopupWnd* p);
};

// The one manager, made on first use and installed as the task collector's
// pop-up host; FreePopupWndMgr frees it and its pop-ups (program end).
TPopupWndMgr* GetPopupWndMgr();
void FreePopupWndMgr();
