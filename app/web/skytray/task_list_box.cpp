/*
 * Lays out and paints rows of differing heights, with the owner's callback doing the drawing.
 * m_heights and m_top are the whole layout: ItemAtPos, ItemRect and paintEvent each walk down from
 * row m_top at y 0, so they must add up heights the same way. Changes go through Repaint, which
 * also brings the scroll bar into line, unless an update block is open. The bar counts rows, not
 * pixels.
 */
#include "app/web/skytray/task_list_box.h"

#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <algorithm>

TTaskListBox::TTaskListBox(QWidget* parent) : QAbstractScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setFocusPolicy(Qt::NoFocus);
  // Without tracking, moves would arrive only while a button is held, and OnMouseMove could not
  // follow the pointer.
  viewport()->setMouseTracking(true);
  viewport()->setAutoFillBackground(false);
  verticalScrollBar()->setSingleStep(1);
}

void TTaskListBox::Clear() {
  m_heights.clear();
  m_top = 0;
  Repaint();
}

int TTaskListBox::AddItem(int height) {
  m_heights.push_back(height);
  Repaint();
  return Count() - 1;
}

int TTaskListBox::ItemHeight(int index) const {
  return index >= 0 && index < Count() ? m_heights[static_cast<size_t>(index)] : 0;
}

void TTaskListBox::SetItemHeight(int index, int height) {
  if (index < 0 || index >= Count()) return;
  m_heights[static_cast<size_t>(index)] = height;
  Repaint();
}

void TTaskListBox::SetTopIndex(int index) {
  m_top = std::clamp(index, 0, std::max(0, Count() - 1));
  Repaint();
}

int TTaskListBox::ItemAtPos(QPoint p) const {
  if (p.x() < 0 || p.x() >= viewport()->width() || p.y() < 0) return -1;
  int y = 0;
  for (int i = m_top; i < Count() && y < viewport()->height(); ++i) {
    const int h = m_heights[static_cast<size_t>(i)];
    // With heights 42, 24, 42 and m_top 1, y = 30 lies in 24..65 and answers row 2; a point below
    // the last row falls through to -1.
    if (p.y() >= y && p.y() < y + h) return i;
    y += h;
  }
  return -1;
}

TRect TTaskListBox::ItemRect(int index) const {
  if (index < m_top || index >= Count()) return TRect{};
  int y = 0;
  for (int i = m_top; i < index; ++i) y += m_heights[static_cast<size_t>(i)];
  return TRect{0, y, viewport()->width(), y + m_heights[static_cast<size_t>(index)]};
}

QRect TTaskListBox::ClientRectGlobal() const {
  return QRect(viewport()->mapToGlobal(QPoint(0, 0)), viewport()->size());
}

void TTaskListBox::BeginUpdate() { ++m_updating; }

void TTaskListBox::EndUpdate() {
  if (m_updating > 0 && --m_updating == 0) Repaint();
}

void TTaskListBox::Repaint() {
  if (m_updating) return;
  UpdateScrollBar();
  viewport()->update();
}

int TTaskListBox::MaxTopIndex() const {
  // The smallest top index that still fills the view with the last rows.
  int room = viewport()->height();
  int i = Count();
  // For a view of 100 and rows of 42, 42, 42, 24, the last two fit and leave 34, too little for
  // another, so the answer is 2.
  while (i > 0 && room - m_heights[static_cast<size_t>(i - 1)] >= 0) {
    room -= m_heights[static_cast<size_t>(i - 1)];
    --i;
  }
  // A last row taller than the view leaves i at Count(); the cap keeps the index on that row. An
  // empty list gives 0.
  return std::min(i, std::max(0, Count() - 1));
}

void TTaskListBox::UpdateScrollBar() {
  // Setting the range or value can call scrollContentsBy, which would overwrite m_top with the
  // bar's value; the flag shuts that out.
  m_syncing = true;
  QScrollBar* bar = verticalScrollBar();
  const int maxTop = MaxTopIndex();
  bar->setRange(0, maxTop);
  bar->setPageStep(std::max(1, Count() - maxTop));
  bar->setValue(std::min(m_top, maxTop));
  m_syncing = false;
}

void TTaskListBox::scrollContentsBy(int, int) {
  if (m_syncing) return;
  m_top = verticalScrollBar()->value();
  viewport()->update();
}

void TTaskListBox::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  UpdateScrollBar();
}

bool TTaskListBox::viewportEvent(QEvent* e) {
  if (e->type() == QEvent::MouseMove && OnMouseMove) {
    const QPoint p = static_cast<QMouseEvent*>(e)->position().toPoint();
    OnMouseMove(p.x(), p.y());
  }
  return QAbstractScrollArea::viewportEvent(e);
}

void TTaskListBox::paintEvent(QPaintEvent*) {
  QPainter p(viewport());
  const int w = viewport()->width();
  const int h = viewport()->height();
  p.fillRect(0, 0, w, h, Qt::white);
  int y = 0;
  for (int i = m_top; i < Count() && y < h; ++i) {
    const int rowH = m_heights[static_cast<size_t>(i)];
    const TRect r{0, y, w, y + rowH};
    p.save();
    // The clip keeps a row's drawing out of its neighbours, whatever the callback paints.
    p.setClipRect(0, y, w, rowH);
    if (OnDrawItem) OnDrawItem(p, i, r);
    p.restore();
    y += rowH;
  }
}
