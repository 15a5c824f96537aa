#include "httpclient/curl_helper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "platform/files.h"
#include "platform/text.h"
#include "skyhaven/settings.h"
#include "skyhaven/skyhaven_hlp.h"
#include "skyhaven/writelog.h"

namespace {

// Bytes of a download gathered before they go to the file.
constexpr size_t kDownloadBatchBytes = size_t{1} << 20;

// Loopback never goes through a proxy from the environment; the user's own
// exceptions still apply to the other hosts.
std::string NoProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  if (env && *env) {
    list += ',';
    list += env;
  }
  return list;
}

const wchar_t* OrNull(const wchar_t* text) { return text ? text : L"NULL"; }

// A redirect loop ends here instead of running until the time limit.
constexpr long kMaxRedirects = 20;

bool EndsWithNoCase(std::string_view text, std::string_view end) {
  if (text.size() < end.size()) return false;
  text.remove_prefix(text.size() - end.size());
  return std::equal(text.begin(), text.end(), end.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
  });
}

// The type libcurl announces for a file part of its own when none is set:
// guessed from the file name's extension, else from the path's, else
// "application/octet-stream". Peers see the same part either way.
const char* FilePartType(std::string_view filename, std::string_view path) {
  static constexpr std::pair<std::string_view, const char*> kTypes[] = {
      {".gif", "image/gif"},       {".jpg", "image/jpeg"},     {".jpeg", "image/jpeg"},
      {".png", "image/png"},       {".svg", "image/svg+xml"},  {".txt", "text/plain"},
      {".htm", "text/html"},       {".html", "text/html"},     {".pdf", "application/pdf"},
      {".xml", "application/xml"}};
  for (std::string_view name : {filename, path}) {
    for (const auto& [extension, type] : kTypes) {
      if (EndsWithNoCase(name, extension)) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace

std::wstring LoggableUrl(const wchar_t* url) {
  if (url == nullptr) return L"NULL";
  std::wstring text(url);
  text = text.substr(0, text.find_first_of(L"?#"));
  const size_t hostStart = text.find(L"://");
  const size_t from = hostStart == std::wstring::npos ? 0 : hostStart + 3;
  const size_t at = text.find(L'@', from);
  if (at != std::wstring::npos && at < text.find(L'/', from)) text.erase(from, at + 1 - from);
  return text;
}

#define SET_CURL_OPT(option, value)                      \
  curlRet = curl_easy_setopt(m_hCURL, option, value);    \
  ERROR_CHECK_BOOL(curlRet == CURLE_OK)

CCurlHelper::CCurlHelper()
    : m_hCURL(nullptr),
      m_pfnProgress(nullptr),
      m_pProgressParam(nullptr),
      m_bCancel(0),
      m_plist(nullptr),
      m_pMime(nullptr),
      m_bCookieEngine(false) {}

CCurlHelper::~CCurlHelper() {
  if (m_hCURL) curl_easy_cleanup(m_hCURL);
  m_hCURL = nullptr;
  if (m_pMime) curl_mime_free(m_pMime);
  FreeHeaderList();
}

bool CCurlHelper::Init() {
  bool bRet = false;
  {
    m_hCURL = curl_easy_init();
    ERROR_CHECK_BOOL(m_hCURL);
    bRet = true;
  }
Exit0:
  return bRet;
}

void CCurlHelper::Reset(bool keepOptions) {
  ReleaseBody();
  m_strResult.clear();
  if (keepOptions) return;
  // curl_easy_reset keeps the handle's cookies, connections and caches.
  if (m_hCURL) ResetHandleKeepingCookies();
  if (m_pMime) {
    curl_mime_free(m_pMime);
    m_pMime = nullptr;
  }
  m_strHttpHeaders.clear();
  m_strHeader.clear();
  m_strPostFields.clear();
  m_lstFormParts.clear();
}

bool CCurlHelper::EnableCookies() {
  m_bCookieEngine = m_hCURL && curl_easy_setopt(m_hCURL, CURLOPT_COOKIEFILE, "") == CURLE_OK;
  return m_bCookieEngine;
}

// The library's reset loses track of the handle's list of cookie files
// without freeing it (a leak on every reset of a handle with cookies on).
// So the list is taken down first, which may also end the cookie engine,
// and the engine comes back afterwards with the same cookies.
void CCurlHelper::ResetHandleKeepingCookies() {
  curl_slist* cookies = nullptr;
  curl_easy_getinfo(m_hCURL, CURLINFO_COOKIELIST, &cookies);
  if (!m_bCookieEngine && cookies == nullptr) {
    curl_easy_reset(m_hCURL);
    return;
  }
  curl_easy_setopt(m_hCURL, CURLOPT_COOKIEFILE, static_cast<char*>(nullptr));
  curl_easy_reset(m_hCURL);
  m_bCookieEngine = curl_easy_setopt(m_hCURL, CURLOPT_COOKIEFILE, "") == CURLE_OK;
  for (curl_slist* c = cookies; c != nullptr; c = c->next) curl_easy_setopt(m_hCURL, CURLOPT_COOKIELIST, c->data);
  curl_slist_free_all(cookies);
}

void CCurlHelper::AddPostField(const wchar_t* name, const wchar_t* value) {
  if (!m_strPostFields.empty()) m_strPostFields += '&';
  if (name) m_strPostFields += WideToUtf8(name);
  m_strPostFields += '=';
  if (value) m_strPostFields += UrlEncode(value);
}

void CCurlHelper::AppendPostField(const wchar_t* pair) {
  if (!m_strPostFields.empty()) m_strPostFields += '&';
  if (pair) m_strPostFields += WideToUtf8(pair);
}

// ---------------------------------------------------------------------------
// Request operations

int CCurlHelper::Request_URL_GET(const wchar_t* url, int timeoutSeconds) {
  return GetOrPost(L"Request_URL_GET", url, timeoutSeconds, false);
}

int CCurlHelper::Request_URL_POST(const wchar_t* url, int timeoutSeconds) {
  return GetOrPost(L"Request_URL_POST", url, timeoutSeconds, true);
}

int CCurlHelper::PostMutiForm(const wchar_t* url, std::list<FormPart>* moreParts, int timeoutSeconds) {
  int code = kOwnFailure;
  try {
    code = PerformMultipart(url, moreParts, timeoutSeconds);
  } catch (...) {
    SH_LOG(0, L"PostMutiForm Raise Exception! szURL = %s", LoggableUrl(url).c_str());
    code = 84;
  }
  FreeHeaderList();
  return MapResult(code);
}

int CCurlHelper::SimpleDownLoadFile(const wchar_t* url, const wchar_t* localPath, int timeoutSeconds) {
  int code = kOwnFailure;
  std::string target;
  std::string temp;
  int fd = -1;
  try {
    if (localPath && *localPath) {
      target = NativePath(localPath);
      // The body goes beside the target first, so that a failed attempt
      // never destroys a good copy that stood there. The temporary name is
      // short and fixed in length: the target's own name may already take
      // all that a name may hold.
      temp = target.substr(0, target.rfind('/') + 1) + kPartialDownloadMarker + "XXXXXX";
      fd = mkostemp(temp.data(), O_CLOEXEC);
    }
    if (fd < 0) {
      temp.clear();
      SH_LOG(5, L"%s", L"ERROR_CHECK_BOOL:file");
    } else {
      if (m_spDownloadObserver) m_spDownloadObserver->OnRestart();
      code = PerformDownload(url, timeoutSeconds, fd);
    }
  } catch (...) {
    SH_LOG(0, L"SimpleDownLoadFile Raise Exception! szURL = %s, szLocal = %s", LoggableUrl(url).c_str(), OrNull(localPath));
    code = 84;
  }
  FreeHeaderList();
  if (fd >= 0 && ::close(fd) != 0 && code == CURLE_OK) code = CURLE_WRITE_ERROR;

  int result = MapResult(code);
  if (!temp.empty()) {
    if (result == 0 && ::rename(temp.c_str(), target.c_str()) != 0) {
      SH_LOG(5, L"%s", L"ERROR_CHECK_BOOL:rename(temp, target) == 0");
      result = E_FAIL;
    }
    if (result != 0) ::unlink(temp.c_str());
  }
  return result;
}

// ---------------------------------------------------------------------------
// Steps

int CCurlHelper::GetOrPost(const wchar_t* operation, const wchar_t* url, int timeoutSeconds, bool post) {
  int code = kOwnFailure;
  try {
    code = PerformGetOrPost(url, timeoutSeconds, post);
  } catch (...) {
    SH_LOG(0, L"%s Raise Exception! szURL = %s", operation, LoggableUrl(url).c_str());
    code = 84;
  }
  FreeHeaderList();
  return MapResult(code);
}

int CCurlHelper::PerformGetOrPost(const wchar_t* url, int timeoutSeconds, bool post) {
  int code = kOwnFailure;
  CURLcode curlRet = CURLE_OK;
  {
    ERROR_CHECK_BOOL(m_hCURL);
    ReleaseBody();
    m_strResult.clear();

    code = ApplyBaseOptions();
    if (code != CURLE_OK) goto Exit0;
    code = SetUrl(url);
    if (code != CURLE_OK) goto Exit0;
    code = kOwnFailure;
    if (post) {
      SET_CURL_OPT(CURLOPT_POST, 1L);
    } else {
      SET_CURL_OPT(CURLOPT_READFUNCTION, NoRequestData);
      SET_CURL_OPT(CURLOPT_READDATA, this);
    }
    ERROR_CHECK_BOOL(_SetHttpHeader());
    ERROR_CHECK_BOOL(_SetHttpPostField(post));
    SET_CURL_OPT(CURLOPT_WRITEFUNCTION, BodyWriter);
    SET_CURL_OPT(CURLOPT_WRITEDATA, this);
    SET_CURL_OPT(CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));
    SET_CURL_OPT(CURLOPT_HEADERFUNCTION, HeaderWriter);
    SET_CURL_OPT(CURLOPT_HEADERDATA, this);
    SET_CURL_OPT(CURLOPT_NOPROGRESS, 0L);
    SET_CURL_OPT(CURLOPT_XFERINFOFUNCTION, StallCallback);
    SET_CURL_OPT(CURLOPT_XFERINFODATA, this);

    curlRet = curl_easy_perform(m_hCURL);
    CHECK_BOOL_MSG(curlRet == CURLE_OK, 5, LoggableUrl(url).c_str());
    // Any reply counts, whatever its status: callers read the body.
    code = CURLE_OK;
    SetResultFromBody();
  }
Exit0:
  return curlRet != CURLE_OK ? curlRet : code;
}

int CCurlHelper::PerformMultipart(const wchar_t* url, std::list<FormPart>* moreParts, int timeoutSeconds) {
  int code = kOwnFailure;
  CURLcode curlRet = CURLE_OK;
  curl_mime* mime = nullptr;
  {
    ERROR_CHECK_BOOL(m_hCURL);
    ReleaseBody();
    m_strResult.clear();

    code = ApplyBaseOptions();
    if (code != CURLE_OK) goto Exit0;
    code = SetUrl(url);
    if (code != CURLE_OK) goto Exit0;
    code = kOwnFailure;
    ERROR_CHECK_BOOL(_SetHttpHeader());
    SET_CURL_OPT(CURLOPT_POST, 1L);

    m_vecFileParts.clear();
    m_bFilePartFailed = false;
    mime = curl_mime_init(m_hCURL);
    ERROR_CHECK_BOOL(mime);
    bool empty = true;
    for (std::list<FormPart>* parts : {&m_lstFormParts, moreParts}) {
      if (!parts) continue;
      for (const FormPart& part : *parts) {
        curlRet = static_cast<CURLcode>(AddFormPart(mime, part));
        if (curlRet != CURLE_OK) {
          SH_LOG(5, L"%s", L"ERROR_CHECK_BOOL:AddFormPart(part) == CURLE_OK");
          goto Exit0;
        }
        empty = false;
      }
    }
    if (!empty) {
      SET_CURL_OPT(CURLOPT_MIMEPOST, mime);
      if (m_pMime) curl_mime_free(m_pMime);
      m_pMime = std::exchange(mime, nullptr);
    } else {
      // POST without a body: zero bytes, never the library's default of
      // reading the request body from standard input.
      SET_CURL_OPT(CURLOPT_POSTFIELDSIZE, 0L);
      SET_CURL_OPT(CURLOPT_COPYPOSTFIELDS, "");
    }

    m_nSentCounted = 0;
    m_nSendLimitSeen = m_sendPacer.Limit();
    SET_CURL_OPT(CURLOPT_NOPROGRESS, 0L);
    SET_CURL_OPT(CURLOPT_XFERINFOFUNCTION, ProgressCallback);
    SET_CURL_OPT(CURLOPT_XFERINFODATA, this);
    SET_CURL_OPT(CURLOPT_WRITEFUNCTION, BodyWriter);
    SET_CURL_OPT(CURLOPT_WRITEDATA, this);
    SET_CURL_OPT(CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));

    curlRet = curl_easy_perform(m_hCURL);
    // Our file reader aborts the transfer when its file fails: a read error, not a cancel.
    if (m_bFilePartFailed) curlRet = CURLE_READ_ERROR;
    CHECK_BOOL_MSG(curlRet == CURLE_OK, 5, LoggableUrl(url).c_str());
    code = CheckResponseCode();
    if (code == CURLE_OK) SetResultFromBody();
  }
Exit0:
  CloseFileParts();
  if (mime) curl_mime_free(mime);
  return curlRet != CURLE_OK ? curlRet : code;
}

int CCurlHelper::PerformDownload(const wchar_t* url, int timeoutSeconds, int fd) {
  int code = kOwnFailure;
  CURLcode curlRet = CURLE_OK;
  {
    ERROR_CHECK_BOOL(m_hCURL);
    code = ApplyBaseOptions();
    if (code != CURLE_OK) goto Exit0;
    code = SetUrl(url);
    if (code != CURLE_OK) goto Exit0;
    code = kOwnFailure;
    ERROR_CHECK_BOOL(_SetHttpHeader());
    ERROR_CHECK_BOOL(_SetHttpPostField(false));

    m_nDownloadFd = fd;
    m_bRecvPaused = false;
    m_nBatched = 0;
    m_pDownloadBatch.reset(new (std::nothrow) unsigned char[kDownloadBatchBytes]);
    ERROR_CHECK_BOOL(m_pDownloadBatch != nullptr);
    SET_CURL_OPT(CURLOPT_WRITEFUNCTION, FileWriter);
    SET_CURL_OPT(CURLOPT_WRITEDATA, this);
    SET_CURL_OPT(CURLOPT_FOLLOWLOCATION, 1L);
    SET_CURL_OPT(CURLOPT_MAXREDIRS, kMaxRedirects);
    SET_CURL_OPT(CURLOPT_NOPROGRESS, 0L);
    SET_CURL_OPT(CURLOPT_XFERINFOFUNCTION, ProgressCallback);
    SET_CURL_OPT(CURLOPT_XFERINFODATA, this);
    curlRet = curl_easy_setopt(m_hCURL, CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));
    CHECK_BOOL(curlRet == CURLE_OK);

    curlRet = curl_easy_perform(m_hCURL);
    if (curlRet == CURLE_OK && !FlushDownloadBatch()) curlRet = CURLE_WRITE_ERROR;
    CHECK_BOOL_MSG(curlRet == CURLE_OK, 5, LoggableUrl(url).c_str());
    code = CheckResponseCode();
  }
Exit0:
  m_pDownloadBatch.reset();
  m_nBatched = 0;
  return curlRet != CURLE_OK ? curlRet : code;
}

int CCurlHelper::ApplyBaseOptions() {
  CURLcode curlRet = CURLE_OK;
  {
    SET_CURL_OPT(CURLOPT_NOSIGNAL, 1L);
    SET_CURL_OPT(CURLOPT_PROTOCOLS_STR, "http,https");
    SET_CURL_OPT(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    SET_CURL_OPT(CURLOPT_SSL_VERIFYPEER, 1L);
    SET_CURL_OPT(CURLOPT_SSL_VERIFYHOST, 2L);
    std::wstring caBundle = GetSettingString(L"CaBundle", "SKYHARBOR_CA_BUNDLE", L"");
    if (!caBundle.empty()) {
      SET_CURL_OPT(CURLOPT_CAINFO, NativePath(caBundle).c_str());
    }
    SET_CURL_OPT(CURLOPT_NOPROXY, NoProxyList().c_str());
    // A peer that accepts and then sends nothing fails as a time-out after
    // this long, whatever the request's own limit (none for transfers).
    SET_CURL_OPT(CURLOPT_LOW_SPEED_LIMIT, 1L);
    m_nStallSeconds = std::max(1, GetSettingInt(L"StallTimeoutSeconds", "SKYHARBOR_STALL_TIMEOUT_S", 60));
    SET_CURL_OPT(CURLOPT_LOW_SPEED_TIME, static_cast<long>(m_nStallSeconds));
    m_bStalled = false;
    m_nMovedBytes = 0;
    m_tLastMoved = std::chrono::steady_clock::now();
    m_nBodyCapBytes = static_cast<size_t>(std::max(1, GetSettingInt(L"MaxReplyBodyMB", "SKYHARBOR_MAX_REPLY_MB", 32)))
                      << 20;
  }
Exit0:
  return curlRet;
}

int CCurlHelper::SetUrl(const wchar_t* url) {
  CURLcode curlRet = CURLE_OK;
  {
    if (url) {
      SET_CURL_OPT(CURLOPT_URL, WideToUtf8(url).c_str());
    }
  }
Exit0:
  return curlRet;
}

bool CCurlHelper::_SetHttpHeader() {
  bool bRet = false;
  CURLcode curlRet = CURLE_OK;
  {
    FreeHeaderList();
    std::string_view rest(m_strHttpHeaders);
    while (!rest.empty()) {
      size_t amp = rest.find('&');
      std::string item(rest.substr(0, amp));
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      // An empty item would end the header block early.
      if (item.empty()) continue;
      curl_slist* grown = curl_slist_append(m_plist, item.c_str());
      ERROR_CHECK_BOOL(grown);
      m_plist = grown;
    }
    SET_CURL_OPT(CURLOPT_HTTPHEADER, m_plist);
    bRet = true;
  }
Exit0:
  return bRet;
}

bool CCurlHelper::_SetHttpPostField(bool post) {
  bool bRet = false;
  CURLcode curlRet = CURLE_OK;
  {
    if (!m_strPostFields.empty()) {
      // A copy: the handle keeps its options across requests, and our text
      // may change or go before the handle uses them again.
      SET_CURL_OPT(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_strPostFields.size()));
      SET_CURL_OPT(CURLOPT_COPYPOSTFIELDS, m_strPostFields.c_str());
    } else if (post) {
      // POST without fields: zero bytes, never the library's default of
      // reading the request body from standard input.
      SET_CURL_OPT(CURLOPT_POSTFIELDSIZE, 0L);
      SET_CURL_OPT(CURLOPT_COPYPOSTFIELDS, "");
    }
    bRet = true;
  }
Exit0:
  return bRet;
}

int CCurlHelper::CheckResponseCode() {
  long status = 0;
  CURLcode ret = curl_easy_getinfo(m_hCURL, CURLINFO_RESPONSE_CODE, &status);
  if (ret != CURLE_OK || status < 200 || status > 299) {
    SH_LOG(5, L"GetInfo Error Or Response Code Not In Range 200~300, Response Code:%d", static_cast<int>(status));
    return 84;
  }
  return CURLE_OK;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
static_assert(FormPart::kCopyName == static_cast<int>(CURLFORM_COPYNAME) && FormPart::kPtrName == static_cast<int>(CURLFORM_PTRNAME) &&
              FormPart::kCopyContents == static_cast<int>(CURLFORM_COPYCONTENTS) && FormPart::kPtrContents == static_cast<int>(CURLFORM_PTRCONTENTS) &&
              FormPart::kFileContent == static_cast<int>(CURLFORM_FILECONTENT) && FormPart::kFile == static_cast<int>(CURLFORM_FILE) &&
              FormPart::kContentType == static_cast<int>(CURLFORM_CONTENTTYPE) && FormPart::kFileName == static_cast<int>(CURLFORM_FILENAME));
#pragma GCC diagnostic pop

// The form options of the old form interface, mapped onto mime parts.
int CCurlHelper::AddFormPart(curl_mime* mime, const FormPart& part) {
  curl_mimepart* mp = curl_mime_addpart(mime);
  if (!mp) return CURLE_OUT_OF_MEMORY;
  CURLcode ret = CURLE_OK;
  bool ownRead = false;  // a file part we read: its type is ours to give
  switch (part.nNameOption) {
    case FormPart::kCopyName:
    case FormPart::kPtrName:
      ret = curl_mime_name(mp, WideToAnsi(part.strName).c_str());
      break;
    default:
      return CURLE_BAD_FUNCTION_ARGUMENT;
  }
  if (ret != CURLE_OK) return ret;
  switch (part.nContentOption) {
    case FormPart::kCopyContents:
    case FormPart::kPtrContents: {
      std::string content = WideToAnsi(part.strContent);
      ret = curl_mime_data(mp, content.data(), content.size());
      break;
    }
    case FormPart::kFile:  // the file's bytes, named by the file's base name
      ownRead = AddFilePart(mp, WideToAnsi(part.strContent), &ret);
      break;
    case FormPart::kFileContent:  // the file's bytes as a plain field
      ret = curl_mime_filedata(mp, WideToAnsi(part.strContent).c_str());
      if (ret == CURLE_OK) ret = curl_mime_filename(mp, nullptr);
      break;
    default:
      return CURLE_BAD_FUNCTION_ARGUMENT;
  }
  if (ret != CURLE_OK) return ret;
  switch (part.nTypeOption) {
    case 0:
      break;
    case FormPart::kContentType:
      ret = curl_mime_type(mp, WideToAnsi(part.strType).c_str());
      break;
    case FormPart::kFileName:
      ret = curl_mime_filename(mp, WideToAnsi(part.strType).c_str());
      break;
    default:
      return CURLE_BAD_FUNCTION_ARGUMENT;
  }
  if (ret == CURLE_OK && ownRead && part.nTypeOption != FormPart::kContentType) {
    // A name given to the part comes first; the path ends with the file's own.
    const std::string path = WideToAnsi(part.strContent);
    const std::string name = part.nTypeOption == FormPart::kFileName ? WideToAnsi(part.strType) : path;
    ret = curl_mime_type(mp, FilePartType(name, path));
  }
  return ret;
}

struct CCurlHelper::FilePart {
  int fd;
  CCurlHelper* owner;
};

bool CCurlHelper::AddFilePart(curl_mimepart* mp, const std::string& path, CURLcode* result) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Anything but a regular file (or one that is not there) goes as the
    // library reads it, with the library's own answer.
    if (fd >= 0) ::close(fd);
    *result = curl_mime_filedata(mp, path.c_str());
    return false;
  }
  auto* source = new (std::nothrow) FilePart{fd, this};
  if (source == nullptr) {
    ::close(fd);
    *result = CURLE_OUT_OF_MEMORY;
    return false;
  }
  *result = curl_mime_data_cb(mp, static_cast<curl_off_t>(st.st_size), ReadFilePart, SeekFilePart, FreeFilePart,
                              source);
  if (*result != CURLE_OK) {
    FreeFilePart(source);
    return false;
  }
  m_vecFileParts.push_back(source);
  *result = curl_mime_filename(mp, path.substr(path.rfind('/') + 1).c_str());
  return true;
}

size_t CCurlHelper::ReadFilePart(char* buffer, size_t size, size_t count, void* source) {
  auto* part = static_cast<FilePart*>(source);
  size_t want = size * count;
  if (part->owner->m_sendPacer.Limit() != 0) want = std::min(want, kLimitedSendStep);
  for (;;) {
    const ssize_t n = ::read(part->fd, buffer, want);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    part->owner->m_bFilePartFailed = true;
    return CURL_READFUNC_ABORT;
  }
}

int CCurlHelper::SeekFilePart(void* source, curl_off_t offset, int origin) {
  return ::lseek(static_cast<FilePart*>(source)->fd, offset, origin) < 0 ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
}

void CCurlHelper::FreeFilePart(void* source) {
  auto* part = static_cast<FilePart*>(source);
  if (part->fd >= 0) ::close(part->fd);
  delete part;
}

void CCurlHelper::CloseFileParts() {
  // The form stays with the handle until the next one (or is freed right
  // after this): its files need not stay open.
  for (FilePart* part : m_vecFileParts) {
    ::close(part->fd);
    part->fd = -1;
  }
  m_vecFileParts.clear();
}

void CCurlHelper::FreeHeaderList() {
  if (!m_plist) return;
  // The handle must not keep a pointer to the freed list.
  if (m_hCURL) curl_easy_setopt(m_hCURL, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  curl_slist_free_all(m_plist);
  m_plist = nullptr;
}

void CCurlHelper::ReleaseBody() {
  // clear() would keep the capacity: a helper that once took a large reply
  // would hold that memory for as long as it lives.
  std::string().swap(m_strBody);
}

void CCurlHelper::SetResultFromBody() {
  size_t nul = m_strBody.find('\0');
  m_strResult = Utf8ToWide(std::string_view(m_strBody).substr(0, nul));
}

int CCurlHelper::MapResult(int code) {
  // Only a transfer that failed while cancelled is a cancel: one that
  // finished just as the flag was set did its work.
  if (code == CURLE_OK) return 0;
  if (m_bCancel.load()) return 3;
  if (code == CURLE_OPERATION_TIMEDOUT || m_bStalled) return 2;
  if (code == CURLE_ABORTED_BY_CALLBACK) return 3;
  if (code != kOwnFailure) SH_LOG(5, L"CCurlHelper Visit Network Failded. CURLcode = %d", code);
  return E_FAIL;
}

// ---------------------------------------------------------------------------
// Reply parsing

std::wstring CCurlHelper::GetResponseValue(const wchar_t* key) {
  if (!key) return {};
  std::wstring_view k(key);
  size_t pos = m_strResult.find(k);
  while (pos != std::wstring::npos) {
    size_t after = pos + k.size();
    if (after < m_strResult.size() && m_strResult[after] == L'=') {
      size_t end = m_strResult.find(L'&', after + 1);
      return m_strResult.substr(after + 1, end == std::wstring::npos ? std::wstring::npos : end - after - 1);
    }
    pos = m_strResult.find(k, pos + 1);
  }
  return {};
}

int CCurlHelper::GetResponseInt(const wchar_t* key, int defaultValue) {
  std::wstring value = GetResponseValue(key);
  if (value.empty()) return defaultValue;
  size_t i = 0;
  while (i < value.size() && (value[i] == L' ' || value[i] == L'\t')) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == L'-' || value[i] == L'+')) negative = value[i++] == L'-';
  long long n = 0;
  for (; i < value.size() && value[i] >= L'0' && value[i] <= L'9'; ++i) {
    n = n * 10 + (value[i] - L'0');
    if (n > 0x80000000LL) n = 0x80000000LL;  // saturate instead of overflowing
  }
  if (negative) n = -n;
  if (n > 0x7fffffffLL) n = 0x7fffffffLL;
  return static_cast<int>(n);
}

// ---------------------------------------------------------------------------
// Library callbacks. None may throw into the library: a failure aborts the
// transfer through the return value.

int CCurlHelper::ProgressCallback(void* clientp, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                                  curl_off_t ulNow) {
  CCurlHelper* self = static_cast<CCurlHelper*>(clientp);
  if (self->m_pfnProgress) {
    try {
      self->m_pfnProgress(self->m_pProgressParam, static_cast<double>(dlTotal), static_cast<double>(dlNow),
                          static_cast<double>(ulTotal), static_cast<double>(ulNow));
    } catch (...) {
      return 1;
    }
  }
  if (self->m_bCancel.load() || self->Stalled(dlNow, ulNow)) return 1;
  const auto paceStart = std::chrono::steady_clock::now();
  if (!self->PaceTransfer(ulNow)) return 1;
  // Waiting for our own limits is no silence of the peer.
  self->m_tLastMoved += std::chrono::steady_clock::now() - paceStart;
  return 0;
}

int CCurlHelper::StallCallback(void* self, curl_off_t, curl_off_t dlNow, curl_off_t, curl_off_t ulNow) {
  CCurlHelper* helper = static_cast<CCurlHelper*>(self);
  if (helper->m_fnAbortCheck && helper->m_fnAbortCheck(dlNow)) return 1;
  return helper->Stalled(dlNow, ulNow) ? 1 : 0;
}

bool CCurlHelper::Stalled(curl_off_t dlNow, curl_off_t ulNow) {
  const auto now = std::chrono::steady_clock::now();
  if (dlNow + ulNow != m_nMovedBytes) {
    m_nMovedBytes = dlNow + ulNow;
    m_tLastMoved = now;
    return false;
  }
  if (now - m_tLastMoved < std::chrono::seconds(m_nStallSeconds)) return false;
  if (!m_bStalled) SH_LOG(5, L"CCurlHelper no byte moved for %d s: request failed", m_nStallSeconds);
  m_bStalled = true;
  return true;
}

// libcurl reports progress after each stretch of sending or receiving, so
// this is where the transfer waits for its limits. An upload waits here
// after the bytes went. A download is paused by the writer before bytes
// over its limit are taken and resumed here once they may be.
bool CCurlHelper::PaceTransfer(curl_off_t ulNow) {
  if (ulNow < m_nSentCounted) m_nSentCounted = 0;  // a new request
  const uint32_t nSendLimit = m_sendPacer.Limit();
  if (nSendLimit != m_nSendLimitSeen) {
    // What went before the change (one upload buffer at most) went under
    // the old limit and is not held against the new one.
    m_nSendLimitSeen = nSendLimit;
    m_nSentCounted = ulNow;
  }
  if (ulNow > m_nSentCounted) {
    m_sendPacer.Take(static_cast<size_t>(ulNow - m_nSentCounted), CRatePacer::Clock::now());
    m_nSentCounted = ulNow;
  }
  if (!m_sendPacer.Wait(m_bCancel)) return false;
  // Resuming hands the held bytes to the writer at once, which may pause
  // again after a part of them.
  while (m_bRecvPaused) {
    if (!m_recvPacer.Wait(m_bCancel)) return false;
    m_bRecvPaused = false;
    if (curl_easy_pause(m_hCURL, CURLPAUSE_CONT) != CURLE_OK) return false;
  }
  return true;
}

size_t CCurlHelper::BodyWriter(char* data, size_t size, size_t count, void* self) {
  try {
    auto* helper = static_cast<CCurlHelper*>(self);
    const size_t bytes = size * count;
    // Bodies kept in memory have a bound; a larger one fails the request
    // (returning less than given is a write error) rather than taking the
    // process's memory.
    size_t cap = helper->m_nBodyCapBytes;
    if (helper->m_nMaxBodyBytes != 0) cap = std::min(cap, helper->m_nMaxBodyBytes);
    if (helper->m_strBody.size() + bytes > cap) {
      SH_LOG(5, L"CCurlHelper reply body over %d bytes: request failed", static_cast<int>(cap));
      helper->ReleaseBody();  // the request fails: a cut body means nothing
      return 0;
    }
    helper->m_strBody.append(data, bytes);
    return bytes;
  } catch (...) {
    return 0;
  }
}

size_t CCurlHelper::HeaderWriter(char* data, size_t size, size_t count, void* self) {
  try {
    static_cast<CCurlHelper*>(self)->m_strHeader.append(data, size * count);
    return size * count;
  } catch (...) {
    return 0;
  }
}

size_t CCurlHelper::FileWriter(char* data, size_t size, size_t count, void* self) {
  auto* helper = static_cast<CCurlHelper*>(self);
  const size_t total = size * count;
  const auto now = CRatePacer::Clock::now();
  if (!helper->m_recvPacer.Admit(now)) {
    // libcurl keeps these bytes and hands them over again once resumed.
    helper->m_bRecvPaused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  helper->m_recvPacer.Take(total, now);
  size_t done = 0;
  while (done < total) {
    const size_t n = std::min(total - done, kDownloadBatchBytes - helper->m_nBatched);
    std::memcpy(helper->m_pDownloadBatch.get() + helper->m_nBatched, data + done, n);
    helper->m_nBatched += n;
    done += n;
    if (helper->m_nBatched == kDownloadBatchBytes && !helper->FlushDownloadBatch()) return 0;
  }
  return total;
}

bool CCurlHelper::FlushDownloadBatch() {
  const unsigned char* data = m_pDownloadBatch.get();
  const size_t total = m_nBatched;
  size_t done = 0;
  while (done < total) {
    const ssize_t n = ::write(m_nDownloadFd, data + done, total - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  m_nBatched = 0;
  if (total > 0 && m_spDownloadObserver) {
    // The observer may keep the batch (a digest on another thread) and
    // leave a free one or none in its place.
    m_spDownloadObserver->OnBlock(&m_pDownloadBatch, total, kDownloadBatchBytes);
    // Runs inside libcurl's callback: no exception may leave it.
    if (!m_pDownloadBatch) m_pDownloadBatch.reset(new (std::nothrow) unsigned char[kDownloadBatchBytes]);
    if (!m_pDownloadBatch) return false;
  }
  return true;
}

size_t CCurlHelper::NoRequestData(char*, size_t, size_t, void*) { return 0; }
