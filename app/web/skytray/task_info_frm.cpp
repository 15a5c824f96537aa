/*
 * Draws the collector's transfer records as rows of a list box and wires that list into a pop-up.
 * The collector's OnUpdate leads to UpdateTasks, which rebuilds only the row heights; the records
 * are fetched again by index when lbTaskDrawItem paints. HotIndex is shared by mouse moves, the
 * 100 ms timer and painting, and the stored row heights have to follow it. SetCollector only hooks
 * the event, so the rows come with the next UpdateTasks.
 */
#include "app/web/skytray/task_info_frm.h"

#include <QFontMetrics>
#include <QPainter>
#include <QShowEvent>

#include "app/web/skytray/comm_utils.h"
#include "app/web/skytray/file_icons.h"
#include "app/web/skytray/glass_utils.h"
#include "app/web/skytray/task_info_collector.h"
#include "app/web/skytray/task_info_texts.h"

namespace {

constexpr TColor kHotBlue = RGB(228, 239, 252);
constexpr TColor kSeparator = RGB(202, 223, 249);
constexpr TColor kBarEdge = RGB(148, 183, 224);
constexpr TColor kBarFill = RGB(186, 215, 252);
constexpr TColor kWhite = RGB(255, 255, 255);

QString Q(const std::wstring& s) { return QString::fromStdWString(s); }
QRect ToQRect(const TRect& r) { return QRect(r.Left, r.Top, r.Width(), r.Height()); }

// White to `mid` over the first quarter, `mid` over the middle half, back
// to white over the last quarter.
void GlassBand(QPainter& canvas, int L, int T, int B, int w8, TColor mid) {
  GradientFillRect(canvas, TRect{L, T, L + 2 * w8, B}, kWhite, mid, false);
  canvas.fillRect(QRect(L + 2 * w8, T, 4 * w8, B - T), ToQColor(mid));
  GradientFillRect(canvas, TRect{L + 6 * w8, T, L + 8 * w8, B}, mid, kWhite, false);
}

void DrawOneLine(QPainter& canvas, const TRect& r, const std::wstring& text, int align) {
  const QRect q = ToQRect(r);
  const QString elided = canvas.fontMetrics().elidedText(Q(text), Qt::ElideRight, std::max(0, q.width()));
  canvas.drawText(q, align | Qt::AlignVCenter | Qt::TextSingleLine, elided);
}

void DrawWrapped(QPainter& canvas, const TRect& r, const std::wstring& text) {
  canvas.drawText(ToQRect(r), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, Q(text));
}

}  // namespace

TfrmTaskInfo::TfrmTaskInfo(TPopupWnd* owner)
    : TPopupViewer(owner), lbTask(new TTaskListBox(this)), Timer1(TTimer::Create()) {
  DecimalSeparator = UserDecimalSeparator();
  lbTask->DefaultItemHeight = 42;
  lbTask->OnDrawItem = [this](QPainter& c, int i, const TRect& r) { lbTaskDrawItem(c, i, r); };
  lbTask->OnMouseMove = [this](int x, int y) { lbTaskMouseMove(x, y); };
  lbTask->setGeometry(rect());
  Timer1->SetInterval(100);
  Timer1->SetOnTimer(TNotifyEvent::Of<&TfrmTaskInfo::Timer1Timer>(this));
  Timer1->SetEnabled(true);
}

TfrmTaskInfo::~TfrmTaskInfo() {
  Timer1->SetEnabled(false);
  // OnUpdate holds a single handler, so it is cleared only while it still names this form; a form
  // hooked up later keeps its own.
  if (Collector && Collector->OnUpdate == TNotifyEvent::Of<&TfrmTaskInfo::UpdateTasks>(this)) {
    Collector->OnUpdate = TNotifyEvent();
  }
}

void TfrmTaskInfo::resizeEvent(QResizeEvent* e) {
  TPopupViewer::resizeEvent(e);
  lbTask->setGeometry(rect());
}

void TfrmTaskInfo::SetCollector(TTaskInfoCollector* collector) {
  Collector = collector;
  if (Collector) Collector->OnUpdate = TNotifyEvent::Of<&TfrmTaskInfo::UpdateTasks>(this);
}

void TfrmTaskInfo::showEvent(QShowEvent* e) {
  TPopupViewer::showEvent(e);
  if (TPopupWnd* p = ParentPopup()) {
    p->OnCloseButton = TNotifyEvent::Of<&TfrmTaskInfo::PopupCloseButton>(this);
    p->OnClose = TCloseEvent::Of<&TfrmTaskInfo::PopupClose>(this);
  }
}

void TfrmTaskInfo::PopupCloseButton(TObject*) {
  // Only the close button ends the automatic showing; PopupClose by itself leaves AutoShow as it
  // is.
  if (Collector) Collector->ClearAutoShow();
}

void TfrmTaskInfo::PopupClose(TObject*, TCloseAction& action) { action = TCloseAction::caHide; }

void TfrmTaskInfo::UpdateTasks(TObject*) {
  // Clear() puts the top index back to 0, so the position is saved first and restored only if that
  // row still exists; otherwise the list starts at the top again.
  const int top = lbTask->TopIndex();
  lbTask->BeginUpdate();
  lbTask->Clear();
  const int n = Collector ? Collector->TaskCount() : 0;
  for (int i = 0; i < n; ++i) {
    lbTask->AddItem(lbTask->DefaultItemHeight);
    // The row starts at the default height and is then fitted to its record. HotIndex survives the
    // rebuild, so whichever record now has that index is the grown one.
    UpdateItemHeight(i, i == HotIndex);
  }
  if (top < lbTask->Count()) lbTask->SetTopIndex(top);
  lbTask->EndUpdate();
}

void TfrmTaskInfo::UpdateItemHeight(int index, bool hot) {
  if (index < 0 || index >= lbTask->Count() || !Collector) return;
  const TTaskInfo* r = Collector->GetTask(index);
  if (!r) return;
  // A finished row has a single line and takes 24 pixels; the other states get 42, which leaves
  // room for the bar. A 30-pixel description makes a hot row 54 or 72 high.
  int h = r->State == L"finish" ? 24 : 42;
  if (hot) h += GetDescriptHeight(r->Description);
  lbTask->SetItemHeight(index, h);
}

int TfrmTaskInfo::GetDescriptHeight(const std::wstring& text) const {
  if (text.empty()) return 0;
  // 22 and 8 are the left and right margins lbTaskDrawItem gives the description. They have to
  // agree, or the text wraps differently from what was measured; a 300-pixel view leaves it 270.
  const int width = lbTask->viewport()->width() - 22 - 8;
  if (width <= 0) return 0;
  const QRect r = QFontMetrics(lbTask->font()).boundingRect(QRect(0, 0, width, 0), Qt::TextWordWrap, Q(text));
  return r.height() < 4 ? 0 : r.height();
}

int TfrmTaskInfo::GetFileIconIndex(const std::wstring& name) {
  const std::wstring ext = FileExtension(name);
  if (ext.empty()) return -1;
  const std::wstring key = Q(ext).toLower().toStdWString();
  if (auto it = IconIndexByExt.find(key); it != IconIndexByExt.end()) return it->second;
  // The lookup goes by extension, so a made-up base name serves. The lower-case key lets spellings
  // such as TXT and txt share one image.
  const QIcon icon = GetSmallShellIcon(L"abc" + ext);
  const int index = icon.isNull() ? -1 : ilFileIcon.AddIcon(icon);
  IconIndexByExt.emplace(key, index);
  return index;
}

void TfrmTaskInfo::Timer1Timer(TObject*) {
  if (HotIndex == -1) return;
  // The list gets no mouse moves once the pointer is outside it, so leaving is noticed by polling
  // the pointer.
  const TPoint c = Screen ? Screen->CursorPos() : TPoint{-1, -1};
  if (lbTask->ClientRectGlobal().contains(QPoint(c.X, c.Y))) return;
  UpdateItemHeight(HotIndex, false);
  HotIndex = -1;
  lbTask->Repaint();
}

void TfrmTaskInfo::lbTaskMouseMove(int x, int y) {
  // The row is looked up before either height changes. The old hot row then shrinks before the new
  // one grows; -1, as for the space below the last row, only shrinks.
  const int index = lbTask->ItemAtPos(QPoint(x, y));
  if (index == HotIndex) return;
  if (HotIndex != -1) UpdateItemHeight(HotIndex, false);
  HotIndex = index;
  if (index != -1) UpdateItemHeight(index, true);
  lbTask->Repaint();
}

void TfrmTaskInfo::lbTaskDrawItem(QPainter& canvas, int index, const TRect& rect) {
  const TTaskInfo* r = Collector ? Collector->GetTask(index) : nullptr;
  if (!r) return;
  const int L = rect.Left, T = rect.Top, R = rect.Right, B = rect.Bottom;
  // Whole-number eighths: a 300-pixel row gives 37, so the band's parts end at 74, 222 and 296 and
  // the last 4 pixels stay white.
  const int w8 = (R - L) / 8;
  const bool running = r->State == L"progress";
  const bool hot = index == HotIndex;
  TdmMain& dm = DmMain();

  canvas.fillRect(ToQRect(rect), Qt::white);
  canvas.setPen(Qt::black);
  if (hot) GlassBand(canvas, L, T, B, w8, kHotBlue);

  if (running) {
    const int icon = GetFileIconIndex(r->Name);
    if (icon >= 0) ilFileIcon.Draw(canvas, L + 4, T + 4, icon);
    DrawOneLine(canvas, TRect{L + 24, T + 4, R, T + 20}, r->Name, Qt::AlignLeft);
    dm.ilProj.Draw(canvas, L + 4, T + 22, r->Direction == TTaskDirection::tdUpload ? 1 : 0);

    const TRect outer{L + 24, T + 23, R - 20, T + 37};
    // The saved state keeps the bar's pen, brush and render hint away from what is drawn after it.
    canvas.save();
    canvas.setRenderHint(QPainter::Antialiasing, false);
    canvas.setPen(ToQColor(kBarEdge));
    canvas.setBrush(Qt::white);
    canvas.drawRoundedRect(QRect(outer.Left, outer.Top, outer.Width() - 1, outer.Height() - 1), 2.5, 2.5);
    TRect inner{outer.Left + 1, outer.Top + 1, outer.Right - 1, outer.Bottom - 1};
    // The width on the right-hand side is still the full one: a 300-pixel row has an inner bar of
    // 254, and 45 percent gives 45 * 254 / 100 = 114. Multiplying before dividing matters, as
    // whole-number division of the percentage first would give 0 below 100.
    inner.Right = inner.Left + r->PercentForDrawing() * inner.Width() / 100;
    if (inner.Width() > 0) {
      canvas.setPen(ToQColor(kBarFill));
      canvas.setBrush(ToQColor(kBarFill));
      canvas.drawRoundedRect(QRect(inner.Left, inner.Top, inner.Width() - 1, inner.Height() - 1), 1.5, 1.5);
    }
    canvas.restore();
    canvas.setPen(Qt::black);
    DrawOneLine(canvas, outer, BarText(*r, DecimalSeparator), Qt::AlignHCenter);
    if (hot) DrawWrapped(canvas, TRect{L + 22, T + 38, R - 8, B}, r->Description);
  } else {
    dm.ilProj.Draw(canvas, L + 4, T + 4, r->State == L"finish" ? 3 : 2);
    const int icon = GetFileIconIndex(r->Name);
    if (icon >= 0) ilFileIcon.Draw(canvas, L + 22, T + 4, icon);
    DrawOneLine(canvas, TRect{L + 42, T + 4, R, T + 20}, r->Name, Qt::AlignLeft);
    if (hot) DrawWrapped(canvas, TRect{L + 22, T + 22, R - 8, B}, r->Description);
  }

  // Drawn last and one pixel high, so neither the hot background nor the description covers the
  // line between rows.
  GlassBand(canvas, L, B - 1, B, w8, kSeparator);
}

// The transfer pop-up of the task collector (ShowTaskWindow).
ITaskPopup* TPopupWndMgr::NewTaskPopup(TTaskInfoCollector* collector) {
  TPopupWnd* p = NewPopup();
  p->SetCaption(L"NRV 文件传输信息");
  p->ShowTime = 0;
  p->resize(ScaleByDpi(300), ScaleByDpi(230));
  p->Mode = TPopupMode::pmBlend;
  auto* form = new TfrmTaskInfo(p);
  form->SetCollector(collector);
  p->SetViewer(form);
  ShowPopup(p);
  p->ShowOnTop();
  return p;
}
