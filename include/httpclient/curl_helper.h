// CCurlHelper: every HTTP and HTTPS request of skyhost, around one libcurl
// easy handle.
//
// Results of the request operations: 0 success, 2 time limit reached, 3
// cancelled (by the progress function or m_bCancel), E_FAIL anything else.
// Nothing is thrown to the caller.
//
// One thread at a time uses a helper; only m_bCancel may be set from another
// thread while a transfer runs. Every request is limited to the protocols
// http and https (redirects included), verifies certificates against the
// system store or the CA bundle of the setting `CaBundle`
// ($SKYHARBOR_CA_BUNDLE), never signals, and never goes through an
// environment proxy for loopback addresses. A transfer that moves no byte
// for `StallTimeoutSeconds` (60) fails as a time-out, and a reply body kept
// in memory larger than `MaxReplyBodyMB` (32) fails the request. The process calls
// curl_global_init once in main and ignores SIGPIPE.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "httpclient/download_observer.h"
#include "httpclient/rate_pacer.h"
#include "platform/wintypes.h"

// One part of a multipart form: (name option, name), (content option,
// content) and, when the type option is not 0, (type option, type). The
// options carry the numbers of libcurl's form options (CURLFORM_COPYNAME and
// so on), which the constants below name without the deprecated enum.
struct FormPart {
  enum : int {
    kCopyName = 1,       // name: the field name
    kPtrName = 2,        //   (the same here)
    kCopyContents = 4,   // content: a text value
    kPtrContents = 5,    //   (the same here)
    kFileContent = 7,    // content: path of a file whose bytes are the value
    kFile = 10,          // content: path of a file to send as a file
    kContentType = 14,   // type: the part's content type
    kFileName = 16,      // type: the file name to announce
  };
  int nNameOption = kCopyName;
  std::wstring strName;
  int nContentOption = kCopyContents;
  std::wstring strContent;
  int nTypeOption = 0;
  std::wstring strType;
};

// Progress function: the owner's parameter, then the download total and
// current byte counts and the upload total and current byte counts. Runs
// on the transferring thread and must return quickly; its result is not used.
typedef int (*CurlProgressFunc)(void* param, double dlTotal, double dlNow, double ulTotal, double ulNow);

// A URL as the log may show it: without user information, query or
// fragment, which can carry user names, passwords and session data.
std::wstring LoggableUrl(const wchar_t* url);

// What a partial download's name ends with before its six random letters or
// digits (a crash leaves such files behind; earlier versions put the
// target's name in front).
inline constexpr char kPartialDownloadMarker[] = ".dl-";

// The most an upload hands over at once while a send limit is in force.
inline constexpr size_t kLimitedSendStep = 16384;

class CCurlHelper {
 public:
  CCurlHelper();
  ~CCurlHelper();
  CCurlHelper(const CCurlHelper&) = delete;
  CCurlHelper& operator=(const CCurlHelper&) = delete;

  // Creates the handle; call once before the first request.
  bool Init();
  // Empties the reply; unless `keepOptions`, also resets the handle's
  // options and empties the request headers, header block, post fields and
  // form parts. Cookies the handle holds survive either way.
  void Reset(bool keepOptions);
  // Switches the handle's cookie engine on (in memory, no file): cookies
  // servers set go with every later request of this helper, across Reset.
  // Use this rather than setting CURLOPT_COOKIEFILE on m_hCURL directly.
  bool EnableCookies();

  // Appends "name=UrlEncode(value)" to m_strPostFields.
  void AddPostField(const wchar_t* name, const wchar_t* value);
  // Appends a ready "name=value" pair as it is.
  void AppendPostField(const wchar_t* pair);

  // A null url keeps the address of the previous request. `timeoutSeconds`
  // limits the whole request.
  int Request_URL_GET(const wchar_t* url, int timeoutSeconds);
  int Request_URL_POST(const wchar_t* url, int timeoutSeconds);
  // Multipart POST of m_lstFormParts, then `moreParts` (may be null). Only
  // a 2xx status counts as success.
  int PostMutiForm(const wchar_t* url, std::list<FormPart>* moreParts, int timeoutSeconds);
  // Streams the reply body into `localPath`. Only a 2xx status counts as
  // success. The body goes to a temporary file in the target's folder
  // (".dl-" and six random letters or digits), which replaces the target only
  // on success: a failed or cancelled download leaves a file that stood
  // there untouched.
  int SimpleDownLoadFile(const wchar_t* url, const wchar_t* localPath, int timeoutSeconds);

  // One value of a reply "key=value&key=value" in m_strResult; the first
  // occurrence of the key text followed by "=" wins. Empty when absent.
  std::wstring GetResponseValue(const wchar_t* key);
  // That value as a decimal integer (0 without leading digits), or
  // `defaultValue` when the value is empty.
  int GetResponseInt(const wchar_t* key, int defaultValue);

  // The library's progress function for uploads and downloads.
  static int ProgressCallback(void* clientp, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                              curl_off_t ulNow);

  std::wstring m_strResult;       // reply body as UTF-8 text, up to its first NUL
  std::string m_strBody;          // reply body as received
  std::string m_strHeader;        // header blocks of the requests since the last full Reset
  CURL* m_hCURL;
  CurlProgressFunc m_pfnProgress;
  void* m_pProgressParam;
  std::string m_strHttpHeaders;   // "Name:value" items joined by "&"
  std::string m_strPostFields;    // "name=value" pairs joined by "&"
  std::list<FormPart> m_lstFormParts;
  std::atomic<int32_t> m_bCancel;
  curl_slist* m_plist;
  // Speed limits of uploads (multipart POSTs) and downloads to files, held
  // over short stretches of time: set from any thread, they hold from the
  // next bytes on. No limit unless set.
  CRatePacer m_sendPacer;
  CRatePacer m_recvPacer;
  // Asked on every progress report of a GET or POST (with the bytes received
  // so far) while set: true ends the request as cancelled. Lets a caller that
  // holds no cancel flag of ours abort at its own shutdown or bound.
  std::function<bool(curl_off_t)> m_fnAbortCheck;
  // Largest reply body a GET or POST keeps (0: only the process-wide bound,
  // setting MaxReplyBodyMB); a longer reply fails the request with E_FAIL.
  // Not touched by Reset.
  size_t m_nMaxBodyBytes = 0;
  // Shown every download to a file (SimpleDownLoadFile) while set; set it
  // between requests, from the thread that makes them.
  CComPtr<IDownloadObserver> m_spDownloadObserver;

 private:
  // The steps of a request. Each answers a libcurl code, or kOwnFailure
  // for a failure of our own that ends as E_FAIL.
  // Runs a GET or POST, logging an exception under `operation`'s name.
  int GetOrPost(const wchar_t* operation, const wchar_t* url, int timeoutSeconds, bool post);
  int PerformGetOrPost(const wchar_t* url, int timeoutSeconds, bool post);
  int PerformMultipart(const wchar_t* url, std::list<FormPart>* moreParts, int timeoutSeconds);
  int PerformDownload(const wchar_t* url, int timeoutSeconds, int fd);
  int ApplyBaseOptions();
  int SetUrl(const wchar_t* url);
  bool _SetHttpHeader();
  bool _SetHttpPostField(bool post);
  int CheckResponseCode();
  int AddFormPart(curl_mime* mime, const FormPart& part);
  // A file sent as a file (name and type as the library gives its own file
  // parts) is read by us: while a send limit is in force each read hands over
  // at most one pacing step, whatever the upload buffer, so free uploads can
  // use a large buffer and a limit set later still holds from the next step.
  // True when the part reads the file through us; false when the library
  // reads it itself (not a regular file) or on failure (in *result).
  bool AddFilePart(curl_mimepart* mp, const std::string& path, CURLcode* result);
  void CloseFileParts();
  static size_t ReadFilePart(char* buffer, size_t size, size_t count, void* source);
  static int SeekFilePart(void* source, curl_off_t offset, int origin);
  static void FreeFilePart(void* source);
  void FreeHeaderList();
  void ResetHandleKeepingCookies();
  void SetResultFromBody();
  void ReleaseBody();  // empties m_strBody and gives its memory back
  int MapResult(int code);

  static size_t BodyWriter(char* data, size_t size, size_t count, void* self);
  static size_t HeaderWriter(char* data, size_t size, size_t count, void* self);
  static size_t FileWriter(char* data, size_t size, size_t count, void* self);
  // Writes the gathered body bytes to the download's file and shows them to
  // the observer; false when the file took them not all.
  bool FlushDownloadBatch();
  // Holds the transfer to its limits; false when it was cancelled meanwhile.
  bool PaceTransfer(curl_off_t ulNow);
  // True once no byte moved for `StallTimeoutSeconds`. libcurl's own
  // low-speed check averages over its last few seconds, so a peer that stops
  // in the middle of a body would fail that much later than one silent from
  // the start.
  bool Stalled(curl_off_t dlNow, curl_off_t ulNow);
  // Progress function of GETs and POSTs: only the stall watch.
  static int StallCallback(void* self, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow);
  static size_t NoRequestData(char* buffer, size_t size, size_t count, void* self);

  static constexpr int kOwnFailure = -1;

  curl_mime* m_pMime;             // the form of the last multipart POST
  struct FilePart;
  // The open files of the form being sent; closed once it has gone.
  std::vector<FilePart*> m_vecFileParts;
  bool m_bFilePartFailed = false;  // a file part could not be read
  int m_nDownloadFd = -1;         // the file a download writes
  // Body bytes gathered for one write: libcurl hands them over in pieces of
  // 16 KiB at most, and a file written in large steps costs the kernel far
  // less per byte (fewer calls, larger page-cache folios).
  std::unique_ptr<unsigned char[]> m_pDownloadBatch;
  size_t m_nBatched = 0;
  bool m_bRecvPaused = false;     // the download waits for its limit
  curl_off_t m_nSentCounted = 0;  // bytes of the upload the pacer has seen
  uint32_t m_nSendLimitSeen = 0;  // the send limit when the pacer last counted
  bool m_bCookieEngine;           // switched on by EnableCookies
  int m_nStallSeconds = 60;       // setting StallTimeoutSeconds, read per request
  bool m_bStalled = false;        // the request ended by the stall watch
  curl_off_t m_nMovedBytes = 0;   // bytes moved as the stall watch last saw them
  std::chrono::steady_clock::time_point m_tLastMoved;
  size_t m_nBodyCapBytes = 32u << 20;  // the process-wide bound (setting MaxReplyBodyMB)
};
