#include "app/web/skytray/main_dm.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <cmath>

namespace {

TdmMain* g_dm = nullptr;

// A transparent w x h image drawn by `draw` with antialiasing on.
template <class Draw>
QPixmap Painted(int w, int h, Draw draw) {
  QPixmap pm(w, h);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  draw(p);
  p.end();
  return pm;
}

// Filled with `fill` and outlined in a darker shade of it.
void ShadedFill(QPainter& p, QColor fill) {
  p.setPen(QPen(fill.darker(140), 1));
  p.setBrush(fill);
}

// A vertical arrow in a soft disc: down for downloads, up for uploads.
QPixmap ArrowImage(bool up, QColor fill) {
  return Painted(16, 16, [&](QPainter& p) {
    ShadedFill(p, fill);
    QPolygonF arrow;
    if (up) {
      arrow << QPointF(8, 1.5) << QPointF(14.5, 8) << QPointF(10.5, 8) << QPointF(10.5, 14.5) << QPointF(5.5, 14.5)
            << QPointF(5.5, 8) << QPointF(1.5, 8);
    } else {
      arrow << QPointF(8, 14.5) << QPointF(14.5, 8) << QPointF(10.5, 8) << QPointF(10.5, 1.5) << QPointF(5.5, 1.5)
            << QPointF(5.5, 8) << QPointF(1.5, 8);
    }
    p.drawPolygon(arrow);
  });
}

QPixmap DiscImage(QColor fill, bool check) {
  return Painted(16, 16, [&](QPainter& p) {
    ShadedFill(p, fill);
    p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
    p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (check) {
      p.drawPolyline(QPolygonF() << QPointF(4.5, 8.5) << QPointF(7, 11) << QPointF(11.5, 5.5));
    } else {
      p.drawLine(QPointF(5.5, 5.5), QPointF(10.5, 10.5));
      p.drawLine(QPointF(10.5, 5.5), QPointF(5.5, 10.5));
    }
  });
}

// The close box: a rounded plate with a white cross; its colour tells the
// state apart (blue like the caption band, red when hot, dark red pressed).
QPixmap CloseImage(QColor plate, QColor edge) {
  return Painted(42, 17, [&](QPainter& p) {
    p.setPen(QPen(edge, 1));
    p.setBrush(plate);
    p.drawRoundedRect(QRectF(0.5, 0.5, 41, 16), 3, 3);
    p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(17.5, 4.5), QPointF(24.5, 11.5));
    p.drawLine(QPointF(24.5, 4.5), QPointF(17.5, 11.5));
  });
}

// The tray icon: a blue tile with a white cloud; while transfers run a
// light segment walks round the tile's edge, one eighth per frame.
QPixmap TrayImage(int frame) {
  return Painted(16, 16, [&](QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(41, 110, 196));
    p.drawRoundedRect(QRectF(0, 0, 16, 16), 3, 3);
    // One outline united from the three shapes: filled as separate
    // subpaths, the even-odd rule would punch their overlaps out.
    QPainterPath left, top, base;
    left.addEllipse(QRectF(3, 6, 6, 6));
    top.addEllipse(QRectF(6, 3.5, 7, 7));
    base.addRoundedRect(QRectF(3, 8, 10.5, 4), 2, 2);
    p.setBrush(Qt::white);
    p.drawPath(left.united(top).united(base));
    if (frame > 0) {
      p.setPen(QPen(QColor(255, 204, 51), 2, Qt::SolidLine, Qt::FlatCap));
      p.setBrush(Qt::NoBrush);
      // Qt angles: sixteenths of a degree, counter-clockwise from 3 o'clock.
      p.drawArc(QRectF(1, 1, 14, 14), (90 - frame * 45) * 16, -60 * 16);
    }
  });
}

}  // namespace

int TImageList::Add(const QPixmap& image) {
  if (image.width() == Width && image.height() == Height) {
    m_images.push_back(image);
  } else {
    m_images.push_back(image.scaled(Width, Height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
  }
  return Count() - 1;
}

int TImageList::AddIcon(const QIcon& icon) {
  if (icon.isNull()) return -1;
  QPixmap pm = icon.pixmap(Width, Height);
  if (pm.isNull()) return -1;
  return Add(pm);
}

const QPixmap& TImageList::Image(int index) const {
  static const QPixmap kNone;
  return index >= 0 && index < Count() ? m_images[static_cast<size_t>(index)] : kNone;
}

void TImageList::Draw(QPainter& canvas, int x, int y, int index) const {
  if (index < 0 || index >= Count()) return;
  canvas.drawPixmap(x, y, m_images[static_cast<size_t>(index)]);
}

TdmMain::TdmMain() {
  ilProj.Add(ArrowImage(false, QColor(60, 170, 80)));
  ilProj.Add(ArrowImage(true, QColor(50, 120, 220)));
  ilProj.Add(DiscImage(QColor(220, 70, 50), false));
  ilProj.Add(DiscImage(QColor(50, 170, 70), true));
  ilCloseBtn.Add(CloseImage(QColor(58, 122, 208), QColor(156, 197, 245)));
  ilCloseBtn.Add(CloseImage(QColor(224, 67, 55), QColor(255, 170, 160)));
  ilCloseBtn.Add(CloseImage(QColor(150, 28, 20), QColor(90, 10, 5)));
  for (int i = 0; i < 8; ++i) ilTray.Add(TrayImage(i));
}

TdmMain& DmMain() {
  if (!g_dm) g_dm = new TdmMain;
  return *g_dm;
}

void FreeDmMain() {
  delete g_dm;
  g_dm = nullptr;
}
