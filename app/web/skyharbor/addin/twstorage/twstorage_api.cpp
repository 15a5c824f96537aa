// The remote storage API client: a new helper for each request, on the
// session's shared cookies, that posts the caller's fields with the fixed
// headers and field.
#include <tinyxml.h>

#include <cstring>

#include "platform/bstr.h"
#include "platform/text.h"
#include "skyhaven/settings.h"
#include "skyhaven/skyhaven_hlp.h"
#include "skyhaven/writelog.h"
#include "twstorage.h"

// Builds, sends and checks the posts to the storage service. A caller takes a helper from
// GetApiRequest or GetLoginRequest, adds its own form fields and hands it to PostApiRequest, which
// completes the URL, headers and body and sends it. The reply stays in the helper, where
// ParseApiReply checks the HTTP status before it parses m_strBody; CheckReplyResult instead takes
// bare reply text and looks at its Result element. The settings readers supply the configured
// values, and ServerRoot copies the shared root under m_csApi.
std::wstring StorageClientKey() { return GetSettingString(L"ClientKey", "SKYHARBOR_CLIENT_KEY", L""); }
std::wstring StoragePublicPassword() {
  return GetSettingString(L"PublicPassword", "SKYHARBOR_PUBLIC_PASSWORD", L"");
}
std::wstring StorageDefaultServerRoot() {
  return GetSettingString(L"DefaultServerRoot", "SKYHARBOR_DEFAULT_SERVER_ROOT", L"");
}
std::wstring StorageSiteHost() { return GetSettingString(L"SiteHost", "SKYHARBOR_SITE_HOST", L""); }
std::wstring StorageStatsHost() { return GetSettingString(L"StatsHost", "SKYHARBOR_STATS_HOST", L""); }
std::wstring StorageSpeedCheckWord() {
  return GetSettingString(L"SpeedCheckWord", "SKYHARBOR_SPEED_CHECK_WORD", L"");
}
// A zero or negative setting falls back to 30, so the result is at least 1.
int StorageApiTimeoutSeconds() {
  const int seconds = GetSettingInt(L"ApiTimeoutSeconds", "SKYHARBOR_API_TIMEOUT_SECONDS", 30);
  return seconds > 0 ? seconds : 30;
}

// Encodes the UTF-8 bytes, not the wide characters: user "a b" gives "?ku=a%20b" and "é" gives
// "?ku=%C3%A9". The result opens the query itself, so it must follow a URL that has none yet.
std::wstring KuQuery(const std::wstring& user) {
  static const char kHex[] = "0123456789ABCDEF";
  std::wstring out = L"?ku=";
  // Unsigned, so that bytes from 0x80 up stay positive and c >> 4 stays an index from 0 to 15.
  for (unsigned char c : WideToUtf8(user)) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<wchar_t>(c);
    } else {
      out += L'%';
      out += static_cast<wchar_t>(kHex[c >> 4]);
      out += static_cast<wchar_t>(kHex[c & 15]);
    }
  }
  return out;
}

// API replies are small XML texts; a service that sends more is broken or
// hostile and must not fill the memory.
constexpr size_t kMaxApiReplyBytes = 8u << 20;

std::unique_ptr<CCurlHelper> CTwStorage::GetApiRequest() {
  std::unique_ptr<CCurlHelper> helper = m_apiShare.NewRequest();
  helper->m_nMaxBodyBytes = kMaxApiReplyBytes;
  return helper;
}

// Cookies set on this helper reach the session only through CApiShare::ReplaceCookies.
std::unique_ptr<CCurlHelper> CTwStorage::GetLoginRequest() {
  std::unique_ptr<CCurlHelper> helper = CApiShare::NewPrivateRequest();
  helper->m_nMaxBodyBytes = kMaxApiReplyBytes;
  return helper;
}

// A missing optional field is left out of the post and still succeeds, while a field that is
// present but null is sent empty.
HRESULT ForwardFormField(IWebSvrOperator* op, CCurlHelper* helper, const wchar_t* name, BOOL optional) {
  CComBSTR bstrValue;
  if (op->GetFormVar(name, &bstrValue) != S_OK) return optional ? S_OK : E_FAIL;
  helper->AddPostField(name, bstrValue.IsNull() ? L"" : static_cast<const wchar_t*>(bstrValue));
  return S_OK;
}

HRESULT CTwStorage::PostApiRequest(CCurlHelper* helper, const wchar_t* url, const wchar_t* extra, int timeoutSeconds) {
  return PostApiRequestAs(helper, url, extra, timeoutSeconds, GetCurrentUser());
}

// Headers and fields are appended to what the helper holds, so a second post on the same helper
// would carry them twice.
HRESULT CTwStorage::PostApiRequestAs(CCurlHelper* helper, const wchar_t* url, const wchar_t* extra,
                                     int timeoutSeconds, const std::wstring& user) {
  HRESULT hr = S_OK;
  {
    // NewRequest and NewPrivateRequest return a helper with a null handle when setup fails; this
    // is where that surfaces.
    if (helper->m_hCURL == nullptr) {
      WriteLog(5, "curl_helper", __LINE__, L"%s", L"ERROR_CHECK_BOOL:m_hCURL");
      SH_LOG(5, L"%s", L"ERROR_CHECK_BOOL:curl.Init()");
      hr = E_FAIL;
      goto Exit0;
    }
    const std::wstring strUrl = std::wstring(url ? url : L"") + KuQuery(user);
    const std::string strClientKey = "Client-Key:pc-" + WideToUtf8(StorageClientKey());
    for (const std::string& item : {strClientKey, std::string("User-Agent:NRV")}) {
      if (!helper->m_strHttpHeaders.empty()) helper->m_strHttpHeaders += '&';
      helper->m_strHttpHeaders += item;
    }
    helper->AddPostField(L"company", L"tarnwell");
    // Appended as it stands, so the caller must have form-encoded it already, as in "a=1&b=2".
    if (extra && *extra) {
      if (!helper->m_strPostFields.empty()) helper->m_strPostFields += '&';
      helper->m_strPostFields += WideToUtf8(extra);
    }
    hr = helper->Request_URL_POST(strUrl.c_str(), timeoutSeconds);
  }
Exit0:
  return hr;
}

bool ApiReplyStatusOk(CCurlHelper* helper) {
  // Stays 0 when no HTTP response arrived, which the range test below refuses.
  long status = 0;
  curl_easy_getinfo(helper->m_hCURL, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status <= 299) return true;
  SH_LOG(5, L"Storage reply refused: HTTP status %d", static_cast<int>(status));
  return false;
}

// True says only that whole XML came with a 2xx status; the caller must still read Result, since
// the service reports refusals there.
bool ParseApiReply(CCurlHelper* helper, TiXmlDocument* doc) {
  if (!ApiReplyStatusOk(helper)) return false;
  if (!ParseXmlText(*doc, helper->m_strBody.data(), static_cast<int>(helper->m_strBody.size()), TIXML_ENCODING_UTF8)) {
    SH_LOG(5, L"%s", L"Storage reply refused: not a whole XML text");
    return false;
  }
  return true;
}

// Null or empty text ends in E_FAIL, as it holds no Ro2dav root. "ok" in any letter case passes.
HRESULT CheckReplyResult(const char* text) {
  HRESULT hr = S_OK;
  {
    TiXmlDocument doc;
    const int length = text ? static_cast<int>(std::strlen(text)) : 0;
    if (!ParseXmlText(doc, text ? text : "", length, TIXML_ENCODING_UTF8)) {
      SH_LOG(5, L"%s", L"ERROR_CHECK_BOOL:ParseXmlText(reply)");
      hr = E_FAIL;
      goto Exit0;
    }
    TiXmlElement* pRoot = doc.FirstChildElement("Ro2dav");
    if (!pRoot) {
      SH_LOG(5, L"%s", L"ERROR_CHECK_BOOL:pRoot");
      hr = E_FAIL;
      goto Exit0;
    }
    TiXmlElement* pResult = pRoot->FirstChildElement("Result");
    if (!pResult || !pResult->GetText() || !EqualsNoCaseAscii(std::string_view(pResult->GetText()), "OK")) {
      SH_LOG(5, L"%s", L"ERROR_CHECK_BOOL:pResult && stricmp(pResult->GetText(), \"OK\") == 0");
      hr = E_FAIL;
      goto Exit0;
    }
  }
Exit0:
  return hr;
}

std::wstring CTwStorage::ServerRoot() {
  // The copy is made before the lock is released, so the caller's string cannot change under it.
  CAutoLock lock(m_csApi);
  return g_strServerRoot;
}
