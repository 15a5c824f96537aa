// The host's own routes: "/skyharbor/httprequest" sends one HTTP request
// for a local client and forwards the reply; "/skyharbor/report" encodes
// the client's key/value pairs as a "D1S1E2" report text, appends it to the
// client's address and sends a GET there. Both are WebSvrHandler routes;
// the context (the host object) is not used. Each call has its own
// CCurlHelper, so calls run in parallel with everything else.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "skyhaven/websvr.h"

// Form variables: url (required), header ("Name:value" items joined by
// "&"), postfield (the request body), method ("POST" exactly makes a POST;
// a postfield makes any request a POST), timeout (seconds; default 10).
// Answers the remote header block (without Transfer-Encoding,
// Content-Length and Connection, which no longer describe our reply) and
// body up to its first NUL; after a failure the default header and the
// reply text "code=error|timeout|cancel".
HRESULT OnHttpRequest(IWebSvrOperator* op, void* context);
// Form variables: simple (key=value pairs joined by "&"), url (the report
// text is appended to it as it is), timeout (seconds; default 3). Answers
// the default header and the remote body up to its first NUL, or the reply
// text "code=error|timeout|cancel".
HRESULT OnReport(IWebSvrOperator* op, void* context);

// Helpers of the two routes.
namespace hostroutes {

// The time limit of a form variable: absent, empty, not a number or below
// 1 gives `defaultSeconds`; at most kMaxTimeoutSeconds.
constexpr int kMaxTimeoutSeconds = 300;
int ParseTimeout(const wchar_t* value, int defaultSeconds);
// The header block without the lines (and their continuation lines) of
// Transfer-Encoding, Content-Length and Connection.
std::string ForwardedHeader(std::string_view block);
// The pairs of a "simple" text: a key runs to the next "=" ("&" included),
// its value to the next "&"; without "=" the rest is a key with an empty
// value.
std::vector<std::pair<std::wstring, std::wstring>> SplitReportPairs(std::wstring_view text);

}  // namespace hostroutes
