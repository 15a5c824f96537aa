#include "app/web/skytray/popup_viewers.h"

#include <QCloseEvent>
#include <QEnterEvent>
#include <QFont>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <QWindow>
#include <algorithm>

#include "app/web/skytray/glass_utils.h"
#include "app/web/skytray/main_dm.h"
#include "platform/text.h"

namespace {

TPopupWndMgr* g_mgr = nullptr;

constexpr TColor kBorderBlue = RGB(76, 147, 233);
constexpr TColor kCaptionTop = RGB(119, 172, 238);
constexpr TColor kHighlight = RGB(156, 197, 245);
constexpr TColor kNavy = RGB(0, 0, 128);

QRect ToQRect(const TRect& r) { return QRect(r.Left, r.Top, r.Width(), r.Height()); }

// The CJK font installed with the tray: captions and texts are Chinese.
QFont PopupFont() {
  QFont f(QStringLiteral("WenQuanYi Zen Hei"));
  f.setPointSize(9);
  return f;
}

}  // namespace

TRect PlacePopup(const TRect& workArea, std::optional<int> previousTop, int width, int height) {
  const int x = workArea.Right - 4;
  int bottom = previousTop ? *previousTop - 4 : workArea.Bottom - 4;
  // Compared with the work area's top, not with 0: a panel at the top of
  // the screen is not covered and the column starts again in the corner.
  if (bottom - height < workArea.Top) bottom = workArea.Bottom - 4;
  return TRect{x - width, bottom - height, x, bottom};
}

// ---- viewer ----------------------------------------------------------------

TPopupViewer::TPopupViewer(TPopupWnd* owner) : QWidget(owner) {
  // Parent colour and parent font: Qt passes both down to children that
  // set none of their own.
  setAutoFillBackground(false);
  hide();
}

TPopupWnd* TPopupViewer::ParentPopup() const { return dynamic_cast<TPopupWnd*>(parentWidget()); }

// ---- close box ---------------------------------------------------------------

TCloseBox::TCloseBox(TPopupWnd* popup) : QWidget(popup), m_popup(popup) {
  setFixedSize(42, 17);
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::ArrowCursor);
}

void TCloseBox::SetState(uint8_t s) {
  if (s == m_state) return;
  m_state = s;
  update();  // only the box repaints
}

void TCloseBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  DmMain().ilCloseBtn.Draw(p, 0, 0, m_state);
}

void TCloseBox::enterEvent(QEnterEvent*) { SetState(1); }

void TCloseBox::leaveEvent(QEvent*) {
  m_pressed = false;
  SetState(0);
}

void TCloseBox::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  m_pressed = true;
  SetState(2);
}

void TCloseBox::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  const bool click = m_pressed && rect().contains(e->position().toPoint());
  m_pressed = false;
  SetState(0);
  if (click) m_popup->CloseBoxClicked();
}

// ---- pop-up --------------------------------------------------------------------

TPopupWnd::TPopupWnd(TPopupWndMgr* mgr)
    : QWidget(nullptr,
              Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      Mgr(mgr),
      CloseBox(new TCloseBox(this)),
      m_closeTimer(TTimer::Create()),
      m_animTimer(TTimer::Create()) {
  // Never take the keyboard focus from the user's work.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_X11DoNotAcceptFocus);
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_DeleteOnClose, false);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  setFont(PopupFont());
  m_closeTimer->SetEnabled(false);
  m_closeTimer->SetOnTimer(TNotifyEvent::Of<&TPopupWnd::CloseTimerFired>(this));
  m_animTimer->SetEnabled(false);
  m_animTimer->SetInterval(15);
  m_animTimer->SetOnTimer(TNotifyEvent::Of<&TPopupWnd::AnimationStep>(this));
  LayoutForSize();
}

TPopupWnd::~TPopupWnd() {
  m_closeTimer->SetEnabled(false);
  m_animTimer->SetEnabled(false);
  if (Mgr) Mgr->Remove(this);
}

void TPopupWnd::SetCaption(const std::wstring& caption) {
  // The caption is the window title too: window managers, accessibility
  // tools and tests find the window by it.
  setWindowTitle(QString::fromStdWString(caption));
  update();
}

std::wstring TPopupWnd::Caption() const { return windowTitle().toStdWString(); }

void TPopupWnd::SetViewer(TPopupViewer* v) {
  if (v == Viewer) return;
  Viewer = v;
  if (!v) return;
  v->setParent(this);
  v->setGeometry(6, CaptionRect.Bottom + 6, width() - 12, height() - CaptionRect.Bottom - 12);
  v->show();
}

void TPopupWnd::SetCloseBoxVisible(bool visible) { CloseBox->setVisible(visible); }

void TPopupWnd::LayoutForSize() {
  const int w = width();
  const int h = height();
  CaptionRect = TRect{0, 0, w, kCaptionHeight};
  CloseBox->setGeometry(w - 46, 0, 42, 17);
  if (Viewer) Viewer->setGeometry(5, CaptionRect.Bottom + 1, w - 10, h - CaptionRect.Bottom - 6);
}

void TPopupWnd::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  LayoutForSize();
}

void TPopupWnd::SetRoundRegion(int visibleFromTop) {
  // Corner ellipses of 4 x 4 take one pixel off each corner.
  const int w = width();
  const int h = height();
  QRegion r(0, visibleFromTop, w, h - visibleFromTop);
  r -= QRegion(0, 0, 1, 1);
  r -= QRegion(w - 1, 0, 1, 1);
  r -= QRegion(0, h - 1, 1, 1);
  r -= QRegion(w - 1, h - 1, 1, 1);
  setMask(r);
}

void TPopupWnd::showEvent(QShowEvent* e) {
  SetRoundRegion(0);
  m_animStart = GetTickCount();
  m_progress = Mode == TPopupMode::pmNone ? 1.0 : 0.0;
  ApplyAnimation();
  m_animTimer->SetEnabled(m_progress < 1.0);
  if (ShowTime != 0) RestartCloseTimer();
  if (Viewer) Viewer->PopupShow();
  QWidget::showEvent(e);
}

void TPopupWnd::AnimationStep(TObject*) {
  const uint32_t elapsed = GetTickCount() - m_animStart;
  m_progress = std::min(1.0, static_cast<double>(elapsed) / kAnimationMs);
  ApplyAnimation();
  if (m_progress >= 1.0) m_animTimer->SetEnabled(false);
}

void TPopupWnd::ApplyAnimation() {
  switch (Mode) {
    case TPopupMode::pmBlend:
      setWindowOpacity(m_progress);
      break;
    case TPopupMode::pmSlide:
      // Slides in upwards: the bottom rows appear first.
      // At least one row: an empty region would show the whole window.
      SetRoundRegion(std::min(height() - 1, static_cast<int>(height() * (1.0 - m_progress))));
      break;
    case TPopupMode::pmNone:
      break;
  }
}

void TPopupWnd::ShowOnTop() {
  show();
  raise();
}

void TPopupWnd::CloseTimerFired(TObject*) {
  m_closeTimer->SetEnabled(false);
  Close();
}

void TPopupWnd::enterEvent(QEnterEvent*) {
  if (ShowTime != 0) m_closeTimer->SetEnabled(false);
}

void TPopupWnd::leaveEvent(QEvent*) {
  if (ShowTime == 0 || !isVisible()) return;
  RestartCloseTimer();
}

void TPopupWnd::RestartCloseTimer() {
  m_closeTimer->SetInterval(static_cast<uint32_t>(ShowTime));
  // Off first: switching on a running timer would not start its count again.
  m_closeTimer->SetEnabled(false);
  m_closeTimer->SetEnabled(true);
}

void TPopupWnd::CloseBoxClicked() {
  OnCloseButton(this);
  Close();
}

void TPopupWnd::Close() {
  if (m_closing) return;
  TCloseAction action = TCloseAction::caFree;
  OnClose(this, action);
  switch (action) {
    case TCloseAction::caNone:
      return;
    case TCloseAction::caHide:
      hide();
      return;
    case TCloseAction::caFree:
      m_closing = true;
      m_closeTimer->SetEnabled(false);
      m_animTimer->SetEnabled(false);
      hide();
      if (Mgr) Mgr->Remove(this);
      Mgr = nullptr;
      // Not deleted here: the close may come from one of its own handlers.
      deleteLater();
      return;
  }
}

void TPopupWnd::closeEvent(QCloseEvent* e) {
  // A close from the window manager goes through Close like any other, so
  // OnClose decides; the widget itself stays until Close has decided.
  e->ignore();
  Close();
}

void TPopupWnd::mousePressEvent(QMouseEvent* e) {
  // The caption band (outside the close box, a child of its own) drags the
  // pop-up, as a window's caption does.
  if (e->button() != Qt::LeftButton) return;
  const QPoint at = e->position().toPoint();
  if (!ToQRect(CaptionRect).contains(at)) return;
  if (windowHandle() && windowHandle()->startSystemMove()) return;
  m_dragging = true;
  m_dragOffset = e->globalPosition().toPoint() - pos();
}

void TPopupWnd::mouseMoveEvent(QMouseEvent* e) {
  if (m_dragging) move(e->globalPosition().toPoint() - m_dragOffset);
}

void TPopupWnd::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) m_dragging = false;
}

void TPopupWnd::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const int w = width();
  const int h = height();
  p.fillRect(0, 0, w, h, ToQColor(kBorderBlue));
  GradientFillRect(p, CaptionRect, kCaptionTop, kBorderBlue, true);
  const int boxLeft = CloseBox->isVisible() ? CloseBox->x() : w - 46;
  p.setPen(ToQColor(kHighlight));
  p.drawLine(4, 1, boxLeft - 1, 1);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setBrush(Qt::NoBrush);
  p.setPen(ToQColor(kNavy));
  p.drawRoundedRect(QRect(0, 0, w - 1, h - 1), 2.5, 2.5);
  QFont bold = font();
  bold.setBold(true);
  p.setFont(bold);
  p.setPen(Qt::white);
  QRect text(CaptionRect.Left + 5, CaptionRect.Top, boxLeft - 5 - (CaptionRect.Left + 5), CaptionRect.Height());
  p.drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
             p.fontMetrics().elidedText(windowTitle(), Qt::ElideRight, std::max(0, text.width())));
  if (Viewer) {
    const QRect v = Viewer->geometry();
    p.setPen(ToQColor(kNavy));
    p.drawRoundedRect(v.adjusted(-1, -1, 0, 0), 2, 2);
    p.setPen(ToQColor(kHighlight));
    p.drawRoundedRect(v.adjusted(-2, -2, 1, 1), 2, 2);
  }
}

// ---- manager -------------------------------------------------------------------

TPopupWndMgr::~TPopupWndMgr() {
  while (!Items.empty()) {
    TPopupWnd* p = Items.back();
    Items.pop_back();
    p->Mgr = nullptr;
    delete p;
  }
}

TPopupWnd* TPopupWndMgr::NewPopup() {
  auto* p = new TPopupWnd(this);
  Items.push_back(p);
  return p;
}

bool TPopupWndMgr::ShowPopup(TPopupWnd* p) {
  if (!p || p->isVisible()) return false;
  std::optional<int> previousTop;
  for (auto it = Items.rbegin(); it != Items.rend(); ++it) {
    // Visible or not: the hidden transfer pop-up keeps its place.
    if (*it != p) {
      previousTop = (*it)->y();
      break;
    }
  }
  const TRect work = Screen ? Screen->WorkAreaRect() : TRect{0, 0, 1024, 768};
  const TRect r = PlacePopup(work, previousTop, p->width(), p->height());
  p->setGeometry(r.Left, r.Top, r.Width(), r.Height());
  p->show();
  return true;
}

TPopupWnd* TPopupWndMgr::GetPopup(int index) const {
  return index >= 0 && index < Count() ? Items[static_cast<size_t>(index)] : nullptr;
}

void TPopupWndMgr::Remove(TPopupWnd* p) {
  auto it = std::find(Items.begin(), Items.end(), p);
  if (it != Items.end()) Items.erase(it);
}

TPopupWndMgr* GetPopupWndMgr() {
  if (!g_mgr) {
    g_mgr = new TPopupWndMgr;
    // The task collector shows and hides the transfer pop-up through it.
    SetTaskPopupHost(g_mgr);
  }
  return g_mgr;
}

void FreePopupWndMgr() {
  if (g_mgr && GetTaskPopupHost() == g_mgr) SetTaskPopupHost(nullptr);
  delete g_mgr;
  g_mgr = nullptr;
}
