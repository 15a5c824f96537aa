/*
 * Send does the work for the GET and POST senders: it makes a helper for the one call, picks the
 * request and translates the helper's code into a SendResult. The public functions keep only
 * whether that is kSent, so a time-out and another failure look alike to callers.
 */
#include "report_sender.h"

#include <algorithm>

#include "httpclient/curl_helper.h"

namespace {

constexpr int kMinTimeoutSeconds = 1;
constexpr int kMaxTimeoutSeconds = 300;

enum SendResult { kSent = 0, kTimedOut = 1, kFailed = 3 };

SendResult Send(const wchar_t* url, int timeoutSeconds, bool post) {
  if (url == nullptr || url[0] == 0) return kFailed;
  try {
    CCurlHelper curl;
    if (!curl.Init()) return kFailed;
    // Out-of-range values are moved to the nearest limit: 0 or -5 becomes 1, 1000 becomes 300.
    const int seconds = std::clamp(timeoutSeconds, kMinTimeoutSeconds, kMaxTimeoutSeconds);
    // The helper keeps the reply in memory; it goes with the helper.
    const int hr = post ? curl.Request_URL_POST(url, seconds) : curl.Request_URL_GET(url, seconds);
    if (hr == 0) return kSent;
    return hr == 2 ? kTimedOut : kFailed;
  } catch (...) {
    return kFailed;
  }
}

}  // namespace

bool SendReportGet(const wchar_t* url, int timeoutSeconds) { return Send(url, timeoutSeconds, false) == kSent; }

bool SendReportPost(const wchar_t* url, int timeoutSeconds) { return Send(url, timeoutSeconds, true) == kSent; }

bool SendReport(const wchar_t* url, int timeoutSeconds) { return SendReportGet(url, timeoutSeconds); }

bool SendReportReserved(const wchar_t*, int) { return false; }
