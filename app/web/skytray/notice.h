// How the tray reads a notice of skyhost's queue (the pairs of a
// "/netdisktray/popmessage" reply): every key optional, an absent key read
// as an empty text. Any local program can queue a notice, so every field is
// outside input: sizes are held inside the work area and a negative show
// time gets the default.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/web/skytray/popup_viewers.h"

struct TNotice {
  std::wstring Caption;                      // "caption", URL-decoded
  TPopupMode Mode = TPopupMode::pmNone;      // "popupmode", exact "blend"/"slide"
  int Width = 0;                             // "width" (250), scaled, held in the work area
  int Height = 0;                            // "height" (200), scaled, held in the work area
  int32_t ShowTime = 5000;                   // "showtime" ms, not scaled
  std::wstring Content;                      // "content", URL-decoded HTML
  std::wstring FileLocal;                    // "filelocal", URL-decoded
  std::wstring MsgType;                      // "type", URL-decoded
};

// The smallest pop-up a notice gets: room for the caption band, the close
// box and a little content.
constexpr int kMinNoticeWidth = 80;
constexpr int kMinNoticeHeight = 48;

// `value(key)` answers the raw reply value (empty when absent).
TNotice ParseNotice(const std::function<std::wstring(const std::wstring&)>& value, const TRect& workArea);
