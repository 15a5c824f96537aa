// An owner-drawn list box with a height of its own for each row: rows have
// no data of their own (the owner draws row i from its own records), the
// view scrolls by whole rows from a top index, and a row is found by a
// point. It draws no selection and no focus rectangle; a change inside
// BeginUpdate/EndUpdate repaints once.
#pragma once

#include <QAbstractScrollArea>
#include <functional>
#include <vector>

#include "app/web/skytray/tray_types.h"

class QPainter;

class TTaskListBox : public QAbstractScrollArea {
 public:
  explicit TTaskListBox(QWidget* parent);

  int Count() const { return static_cast<int>(m_heights.size()); }
  void Clear();
  int AddItem(int height);  // answers its index
  int ItemHeight(int index) const;
  void SetItemHeight(int index, int height);  // nothing out of range
  int TopIndex() const { return m_top; }
  void SetTopIndex(int index);
  // The row at a point of the client area, or -1.
  int ItemAtPos(QPoint p) const;
  // The row's rectangle in client coordinates (empty when not in view).
  TRect ItemRect(int index) const;
  // The client area (the viewport) in global coordinates.
  QRect ClientRectGlobal() const;
  void BeginUpdate();
  void EndUpdate();
  void Repaint();

  int DefaultItemHeight = 42;
  std::function<void(QPainter&, int index, const TRect& rect)> OnDrawItem;
  std::function<void(int x, int y)> OnMouseMove;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void scrollContentsBy(int dx, int dy) override;
  bool viewportEvent(QEvent* e) override;

 private:
  void UpdateScrollBar();
  int MaxTopIndex() const;

  std::vector<int> m_heights;
  int m_top = 0;
  int m_updating = 0;
  bool m_syncing = false;
};
