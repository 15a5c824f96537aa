// Colours as 0x00BBGGRR numbers and the gradient fill the tray's drawing
// uses (the caption band of a pop-up, the hot row and the separators of the
// transfer list).
//
// A TColor is 0x00BBGGRR; a colour with the top bit set names a system
// colour by the index in its low byte (only the few the tray uses are
// known: window background, window text, button face; others read as
// black).
#pragma once

#include <cstdint>

#include "app/web/skytray/tray_types.h"

class QColor;
class QPainter;

using TColor = uint32_t;

constexpr TColor RGB(int r, int g, int b) {
  return static_cast<TColor>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}

constexpr TColor clSystemColor = 0x80000000u;
constexpr TColor clWindowText = clSystemColor | 8;
constexpr TColor clWindow = clSystemColor | 5;
constexpr TColor clBtnFace = clSystemColor | 15;

void SplitColor(TColor color, uint8_t& red, uint8_t& green, uint8_t& blue);
QColor ToQColor(TColor color);

// Fills `rect` with a linear gradient from FromColor at its left (top when
// Vertical) to ToColor at its right (bottom) edge. Each column (row) gets
// the colour interpolated at its own offset, as the system's rectangle
// gradient does, so the first column is exactly FromColor.
void GradientFillRect(QPainter& canvas, const TRect& rect, TColor FromColor, TColor ToColor, bool Vertical);
