#include "app/web/skytray/notice.h"

#include <algorithm>

#include "app/web/skytray/comm_utils.h"

namespace {

// A pop-up stands 4 pixels inside the work area's right and bottom edges
// and must not reach above its top.
int HoldSize(int scaled, int minimum, int room) {
  const int upper = std::max(minimum, room - 8);
  return std::clamp(scaled, minimum, upper);
}

}  // namespace

TNotice ParseNotice(const std::function<std::wstring(const std::wstring&)>& value, const TRect& workArea) {
  TNotice n;
  n.Caption = UrlDecodeUtf8(value(L"caption"));
  const std::wstring mode = value(L"popupmode");
  n.Mode = mode == L"blend" ? TPopupMode::pmBlend : mode == L"slide" ? TPopupMode::pmSlide : TPopupMode::pmNone;
  // Absurd sizes could make ScaleByDpi overflow: hold the raw number first.
  const int height = std::clamp(StrToIntDef(value(L"height"), 200), -100000, 100000);
  const int width = std::clamp(StrToIntDef(value(L"width"), 250), -100000, 100000);
  n.Height = HoldSize(ScaleByDpi(height), kMinNoticeHeight, workArea.Height());
  n.Width = HoldSize(ScaleByDpi(width), kMinNoticeWidth, workArea.Width());
  n.ShowTime = StrToIntDef(value(L"showtime"), 5000);
  if (n.ShowTime < 0) n.ShowTime = 5000;
  n.Content = UrlDecodeUtf8(value(L"content"));
  n.FileLocal = UrlDecodeUtf8(value(L"filelocal"));
  n.MsgType = UrlDecodeUtf8(value(L"type"));
  return n;
}
