/*
 * Serves two web routes that send an HTTP request for a client and pass the remote answer back.
 * Each handler reads its form variables, runs the request on a curl helper of its own and carries
 * the outcome in hr; a failed check jumps to Exit0, where the reply is finished after success and
 * failure alike. The header has to be written before the body, and End comes last. The parsing
 * helpers keep no state between calls.
 */
#include "hostroutes.h"

#include <climits>
#include <cstring>
#include <cwctype>

#include "app/web/reportcodec/payload_encoder.h"
#include "httpclient/curl_helper.h"
#include "platform/bstr.h"
#include "platform/text.h"
#include "skyhaven/skyhaven_hlp.h"
#include "skyhaven/writelog.h"

namespace hostroutes {

// Reads "25s" as 25 and "900" as 300; "-5", "0" and "soon" give the default.
int ParseTimeout(const wchar_t* value, int defaultSeconds) {
  if (value == nullptr) return defaultSeconds;
  // Leading blanks, a sign and the leading digits, as the C runtime reads
  // a number; anything else is not a number.
  const wchar_t* p = value;
  while (*p == L' ' || *p == L'\t') ++p;
  bool negative = false;
  if (*p == L'+' || *p == L'-') negative = *p++ == L'-';
  long long n = 0;
  for (; *p >= L'0' && *p <= L'9'; ++p) {
    n = n * 10 + (*p - L'0');
    // Capping inside the loop keeps n * 10 + 9 far below the long long limit, however many digits
    // follow.
    if (n > INT_MAX) n = INT_MAX;
  }
  if (negative || n < 1) return defaultSeconds;
  return n > kMaxTimeoutSeconds ? kMaxTimeoutSeconds : static_cast<int>(n);
}

std::string ForwardedHeader(std::string_view block) {
  static const char* const kDropped[] = {"transfer-encoding", "content-length", "connection"};
  std::string out;
  bool dropping = false;
  while (!block.empty()) {
    size_t end = block.find('\n');
    end = end == std::string_view::npos ? block.size() : end + 1;
    const std::string_view line = block.substr(0, end);
    block.remove_prefix(end);
    // A folded line belongs to the field above it, so it leaves `dropping` as it is: after
    // "Connection: close" a line " x" goes too. A blank line that ends the block has no colon and
    // is kept.
    const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (!continuation) {
      dropping = false;
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        for (const char* name : kDropped) {
          if (EqualsNoCaseAscii(line.substr(0, colon), name)) dropping = true;
        }
      }
    }
    if (!dropping) out.append(line);
  }
  return out;
}

// "a&b=1=2&c" gives the key "a&b" with the value "1=2", then the key "c" with no value. A trailing
// "&" adds no pair, and an empty text gives none.
std::vector<std::pair<std::wstring, std::wstring>> SplitReportPairs(std::wstring_view text) {
  std::vector<std::pair<std::wstring, std::wstring>> pairs;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t eq = text.find(L'=', pos);
    if (eq == std::wstring_view::npos) {
      pairs.emplace_back(std::wstring(text.substr(pos)), std::wstring());
      break;
    }
    const size_t amp = text.find(L'&', eq + 1);
    const size_t valueEnd = amp == std::wstring_view::npos ? text.size() : amp;
    pairs.emplace_back(std::wstring(text.substr(pos, eq - pos)), std::wstring(text.substr(eq + 1, valueEnd - eq - 1)));
    pos = amp == std::wstring_view::npos ? text.size() : amp + 1;
  }
  return pairs;
}

}  // namespace hostroutes

namespace {

constexpr int kHttpRequestDefaultTimeout = 10;
constexpr int kReportDefaultTimeout = 3;

// The reply body as far as its first NUL byte.
// Ends the reply: the remote body (as text, up to its first NUL) after a
// success, our own reply text after a failure.
void WriteOutcome(IWebSvrOperator* op, HRESULT hr, const std::string& body, CReplyBuilder& reply) {
  if (hr == S_OK) {
    // The search stops at the body's size, so a body without a NUL is sent whole; an empty one
    // writes nothing.
    const size_t length = strnlen(body.data(), body.size());
    if (length > 0) op->WriteData(body.data(), static_cast<int>(length));
  } else {
    op->WriteData(reply.GetReply(), -1);
  }
  op->End();
}

HRESULT PutReportPairs(DataContentRef* content, const std::wstring& simple) {
  HRESULT hr = S_OK;
  {
    for (const auto& [key, value] : hostroutes::SplitReportPairs(simple)) {
      bool bRet = content->Set(KeyInfo::Text(key.c_str()), ValueInfo::Text(value.c_str()));
      ERROR_CHECK_BOOLEX(bRet);
    }
  }
Exit0:
  return hr;
}

}  // namespace

HRESULT OnHttpRequest(IWebSvrOperator* op, void* /*context*/) {
  HRESULT hr = E_FAIL;
  CReplyBuilder reply(&hr);
  CCurlHelper curl;
  CComBSTR url, header, postfield, method, timeout;
  {
    curl.Init();  // a failed Init logs itself; the request below then fails

    hr = op->GetFormVar(L"url", &url);
    ERROR_CHECK_BOOL(hr == S_OK);

    // These four are optional, so their results are ignored; the length tests and ParseTimeout
    // below deal with empty text.
    op->GetFormVar(L"header", &header);
    op->GetFormVar(L"postfield", &postfield);
    op->GetFormVar(L"method", &method);
    op->GetFormVar(L"timeout", &timeout);
    if (header.Length() > 0) curl.m_strHttpHeaders += WideToUtf8(header.str());
    if (postfield.Length() > 0) curl.m_strPostFields += WideToUtf8(postfield.str());
    // The enclosing block closes before Exit0 because a goto may not jump into the scope of an
    // initialised local such as this one.
    const int seconds = hostroutes::ParseTimeout(timeout, kHttpRequestDefaultTimeout);

    // The comparison is case-sensitive: "post" takes the GET branch.
    if (method.str() == L"POST") {
      hr = curl.Request_URL_POST(url, seconds);
    } else {
      hr = curl.Request_URL_GET(url, seconds);
    }
    ERROR_CHECK_COM(hr);
  }
Exit0:
  // A failed request may have left a partial block that says nothing true
  // about our reply text.
  if (hr == S_OK && !curl.m_strHeader.empty()) {
    op->Write(hostroutes::ForwardedHeader(curl.m_strHeader).c_str());
  } else {
    op->Write(nullptr);
  }
  WriteOutcome(op, hr, curl.m_strBody, reply);
  return hr;
}

HRESULT OnReport(IWebSvrOperator* op, void* /*context*/) {
  // Written before anything can fail, so success and failure share the default header and the
  // remote header block is not forwarded.
  op->Write(nullptr);
  HRESULT hr = E_FAIL;
  CReplyBuilder reply(&hr);
  CCurlHelper curl;
  CComBSTR simple, url, timeout;
  {
    bool bRet = curl.Init();
    CHECK_BOOLEX(bRet);

    hr = op->GetFormVar(L"simple", &simple);
    ERROR_CHECK_BOOL(hr == S_OK);
    hr = op->GetFormVar(L"url", &url);
    ERROR_CHECK_BOOL(hr == S_OK);
    op->GetFormVar(L"timeout", &timeout);
    const int seconds = hostroutes::ParseTimeout(timeout, kReportDefaultTimeout);

    PayloadEncoder encoder(L"D1S1E2");
    DataContentRef* content = encoder.GetDataContent();
    ERROR_CHECK_BOOLEX(content != nullptr);
    hr = PutReportPairs(content, simple.str());
    ERROR_CHECK_COM(hr);
    // Encoding has to follow the storing of the pairs and come before the output text is fetched.
    bRet = encoder.Encode();
    ERROR_CHECK_BOOLEX(bRet);

    // The text is URL-safe ASCII; a report without pairs adds nothing.
    const char* text = encoder.GetOutput()->GetText();
    // The text follows the address without a separator, so a client that wants it as a query value
    // ends its url accordingly, for example with "?d=".
    const std::wstring address = url.str() + AnsiToWide(text != nullptr ? text : "");
    hr = curl.Request_URL_GET(address.c_str(), seconds);
    ERROR_CHECK_COM(hr);
  }
Exit0:
  WriteOutcome(op, hr, curl.m_strBody, reply);
  return hr;
}
