// The texts of a transfer list row's progress bar: the remaining time in
// months, days, hours, minutes and seconds, the speed in B, KB or MB per
// second, and the bar text that joins them to the percentage.
#pragma once

#include <cstdint>
#include <string>

#include "app/web/skytray/task_info.h"

// "剩余" followed by the non-zero parts of `remainingMs` read as a time
// span on a calendar that starts on 1 January: months ("%d月"), days
// ("%d天"), hours ("%d小时"), minutes ("%d分"), seconds ("%d秒"). 40 days
// read as 1月9天; 0 ms gives "剩余" alone.
std::wstring RemainingTimeText(uint32_t remainingMs);

// "1023B/秒", "1.00KB/秒", "1.00MB/秒"; two decimals with `decimalSeparator`.
// Empty for a speed of 0 or below.
std::wstring SpeedText(int32_t bytesPerSecond, wchar_t decimalSeparator);

// The bar text of a running task: "45%", or "45% (剩余1分5秒 12.50KB/秒)".
// The percentage is the one drawn (held to 0..100); the remaining time is
// left out when the record has none to show (see TTaskInfo).
std::wstring BarText(const TTaskInfo& r, wchar_t decimalSeparator);

// The user's decimal separator (from the system locale).
wchar_t UserDecimalSeparator();
