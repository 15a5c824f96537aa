/*
 * Builds the text on a running row's progress bar: BarText joins the percentage with the results
 * of RemainingTimeText and SpeedText, and leaves out the brackets when both have nothing to show.
 */
#include "app/web/skytray/task_info_texts.h"

#include <QLocale>

#include "platform/wformat.h"

std::wstring RemainingTimeText(uint32_t remainingMs) {
  // Read as a file time: 100-ns units since 1 January 1601, whose year is no
  // leap year. 2^32 ms is below 50 days, so the date falls in January or
  // February; only its month and day (less one each) and the time are shown.
  const uint64_t totalSeconds = remainingMs / 1000u;
  // The largest input, 4294967295 ms, is 49 days, 17 hours, 2 minutes and 47 seconds. January's 31
  // days come off once, leaving month 1 and day 18, so it reads 剩余1月18天17小时2分47秒.
  const uint64_t days = totalSeconds / 86400u;
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  uint64_t dayOfYear = days % 365u;
  int month = 0;
  while (month < 11 && dayOfYear >= static_cast<uint64_t>(kMonthDays[month])) {
    dayOfYear -= kMonthDays[month];
    ++month;
  }
  const int hour = static_cast<int>(totalSeconds % 86400u / 3600u);
  const int minute = static_cast<int>(totalSeconds % 3600u / 60u);
  const int second = static_cast<int>(totalSeconds % 60u);

  std::wstring rest = L"剩余";
  if (month != 0) rest += FormatW(L"%d月", month);
  if (dayOfYear != 0) rest += FormatW(L"%d天", static_cast<int>(dayOfYear));
  if (hour != 0) rest += FormatW(L"%d小时", hour);
  if (minute != 0) rest += FormatW(L"%d分", minute);
  if (second != 0) rest += FormatW(L"%d秒", second);
  return rest;
}

std::wstring SpeedText(int32_t speed, wchar_t decimalSeparator) {
  std::wstring s;
  if (speed <= 0) return s;
  if (speed < 1024) return FormatW(L"%dB/秒", speed);
  // The unit is picked before rounding, so 1048575 prints as 1024.00KB/秒 and 1048576 as 1.00MB/秒.
  if (speed < 1048576) {
    s = FormatW(L"%.2fKB/秒", speed / 1024.0);
  } else {
    s = FormatW(L"%.2fMB/秒", speed / 1048576.0);
  }
  const size_t dot = s.find(L'.');
  if (dot != std::wstring::npos) s[dot] = decimalSeparator;
  return s;
}

std::wstring BarText(const TTaskInfo& r, wchar_t decimalSeparator) {
  std::wstring s;
  if (r.HasRemainingTime()) {
    const std::wstring rest = RemainingTimeText(static_cast<uint32_t>(r.RemainingMs));
    // 剩余 alone is two characters, so a time under one second, such as 999 ms, adds nothing to the
    // bar.
    if (rest.size() > 2) s = rest + L" ";
  }
  s += SpeedText(r.Speed, decimalSeparator);
  if (s.empty()) return FormatW(L"%d%%", r.PercentForDrawing());
  return FormatW(L"%d%% (%s)", r.PercentForDrawing(), s.c_str());
}

wchar_t UserDecimalSeparator() {
  const QString sep = QLocale::system().decimalPoint();
  // Only the first UTF-16 unit is taken, because SpeedText replaces a single character.
  return sep.isEmpty() ? L'.' : static_cast<wchar_t>(sep.at(0).unicode());
}
