/*
 * Resolves colour numbers to red, green and blue and paints gradients from them, one strip of a
 * single pixel at a time. Both ends of a gradient may be system colours, since they pass through
 * the same split.
 */
#include "app/web/skytray/glass_utils.h"

#include <QApplication>
#include <QColor>
#include <QPainter>
#include <QPalette>

namespace {

// Window background and text are fixed white and black whatever the palette; only the button face
// follows it.
QColor SystemColor(int index) {
  QPalette pal = QCoreApplication::instance() ? QGuiApplication::palette() : QPalette();
  switch (index) {
    case 5:  // window background
      return QColor(255, 255, 255);
    case 8:  // window text
      return QColor(0, 0, 0);
    case 15:  // button face
      return pal.color(QPalette::Button);
    default:
      return QColor(0, 0, 0);
  }
}

}  // namespace

void SplitColor(TColor color, uint8_t& red, uint8_t& green, uint8_t& blue) {
  if (color & clSystemColor) {
    QColor c = SystemColor(static_cast<int>(color & 0xFF));
    red = static_cast<uint8_t>(c.red());
    green = static_cast<uint8_t>(c.green());
    blue = static_cast<uint8_t>(c.blue());
    return;
  }
  // Red is the lowest byte: 0x00FF8000 splits into red 0, green 128, blue 255.
  red = static_cast<uint8_t>(color & 0xFF);
  green = static_cast<uint8_t>((color >> 8) & 0xFF);
  blue = static_cast<uint8_t>((color >> 16) & 0xFF);
}

QColor ToQColor(TColor color) {
  uint8_t r, g, b;
  SplitColor(color, r, g, b);
  return QColor(r, g, b);
}

void GradientFillRect(QPainter& canvas, const TRect& rect, TColor FromColor, TColor ToColor, bool Vertical) {
  const int span = Vertical ? rect.Height() : rect.Width();
  if (span <= 0 || rect.Width() <= 0 || rect.Height() <= 0) return;
  uint8_t r0, g0, b0, r1, g1, b1;
  SplitColor(FromColor, r0, g0, b0);
  SplitColor(ToColor, r1, g1, b1);
  // Over a span of 4, going from 200 to 100 gives 200, 175, 150, 125: the end colour itself is not
  // painted. The early return above keeps the divisor positive.
  auto mix = [span](int a, int b, int i) { return a + (b - a) * i / span; };
  for (int i = 0; i < span; ++i) {
    QColor c(mix(r0, r1, i), mix(g0, g1, i), mix(b0, b1, i));
    if (Vertical) {
      canvas.fillRect(rect.Left, rect.Top + i, rect.Width(), 1, c);
    } else {
      canvas.fillRect(rect.Left + i, rect.Top, 1, rect.Height(), c);
    }
  }
}
