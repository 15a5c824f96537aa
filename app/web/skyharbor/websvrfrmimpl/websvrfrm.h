// The local web service frame: runs the embedded HTTP server on the
// loopback interface, keeps the route table and turns each request whose
// decoded path matches a route into one handler call.
//
// Differences from the server kit the design had, on purpose:
//  - route matching is ours (first registered glob that matches the whole
//    decoded path, case-sensitive), not the server's;
//  - requests wait until start-up has registered every route (the first
//    Poll opens the gate), so no client sees a half-built route table;
//  - only the user who runs the service gets in: a connection whose client
//    socket belongs to another uid (kernel socket diagnostics) gets 403
//    and a log line when a worker takes it up, before a byte of it is
//    read, and each request runs only while that very client socket is
//    still there (connection_peer.h);
//  - a guard answers 403 to requests that a web page could have sent
//    (a Host that is not our loopback name and port, two Host headers, any
//    Origin header, a Sec-Fetch-Site other than same-origin or none);
//  - files are picked by the frame, not the server: never one that holds
//    settings, session, task list or cache index, never through a symlink
//    that leaves the root, never a folder, index file or ".gz" twin; they
//    carry nosniff and a sandbox policy so none runs as one of our pages;
//  - request bodies above a cap get 413, and a body that would take the
//    bodies held at once across connections past their own cap gets 503,
//    instead of exhausting memory;
//  - a Content-Length that is no number counts as 0 (the server alone
//    would refuse the request with 411). A request without any length
//    and not chunked has an empty body: the server keeps bytes sent after
//    the headers to itself, so the handler runs at once without them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "connection_peer.h"
#include "platform/sync.h"
#include "request_deadlines.h"
#include "skyhaven/websvr.h"

struct mg_context;
struct mg_connection;
struct mg_request_info;

struct WebSvrFrmOptions {
  int port = 3888;
  int retryPeriodMs = 3000;  // wait between attempts to open the port
  int maxRetries = 60;       // attempts after the first
  const volatile LONG* exitFlag = nullptr;  // give up waiting when set
  std::wstring rootDir;      // document root; empty: no static files
  long long maxBodyBytes = 512ll << 20;
  // Bytes of request bodies held at once across connections; a body that
  // would pass it gets 503 and a log line.
  long long maxBodiesBytes = 1024ll << 20;
  // Total time for a request's headers and body; a handler's own run does
  // not count. A connection still reading at its deadline is dropped.
  int requestTimeoutMs = 30000;
  // Workers serve one connection each: enough that stalled clients and
  // handlers blocked on remote peers leave room for everyone else.
  int workerThreads = 50;
  // A kept connection (HTTP/1.1 keep-alive) that brings no new request in
  // this time is closed, so idle clients do not sit on workers. Replies go
  // out with a length and keep the connection only while some worker is
  // free of connections.
  int keepAliveIdleMs = 3000;
  // Refuse connections of other users. Only a benchmark turns it off, to
  // weigh what it costs; no setting or environment variable reaches it.
  bool checkPeerOwner = true;

  // Port, root, caps and time limits from the environment and shcfg.ini.
  static WebSvrFrmOptions FromEnvironment();
};

struct WebSvrRoute {
  std::string pattern;
  WebSvrHandler handler;
  void* context;
};

class CWebSvrFrm : public ComObject<IWebSvrFrm> {
 public:
  explicit CWebSvrFrm(WebSvrFrmOptions options);
  ~CWebSvrFrm() override;

  HRESULT Init() override;
  HRESULT Uninit() override;
  HRESULT RegisterHandler(const char* uri, WebSvrHandler handler, void* context) override;
  HRESULT Poll(int milliseconds) override;
  HRESULT GetRootPath(BSTR* path) override;

 private:
  static int BeginRequest(mg_connection* conn);
  static int LogMessage(const mg_connection* conn, const char* message);
  static int HttpError(mg_connection* conn, int status, const char* message);
  static int InitConnection(const mg_connection* conn, void** connData);
  static void CloseConnection(const mg_connection* conn);
  CRequestDeadlines::Clock::time_point RequestDeadline() const;
  // Takes `n` bytes from the budget of bodies held at once; false, nothing
  // taken, when it would pass maxBodiesBytes.
  bool TakeBodyBytes(long long n);
  // Decides whether a connection just taken up is our user's; refuses it
  // at once when not.
  void AdmitPeer(const mg_connection* conn);
  // Whether the client asked to keep the connection (HTTP/1.1 unless
  // "Connection: close", HTTP/1.0 only with "keep-alive"), a worker is left
  // for others and the service is not stopping.
  bool MayKeepAlive(const mg_connection* conn);
  // Whether the connection was admitted and its client socket is still the one admitted.
  bool IsPeerStillOwn(const mg_connection* conn);
  // `lengthIsNoNumber`: the server refused the request's Content-Length,
  // which then counts as 0 and the request is served with no body.
  int HandleRequest(mg_connection* conn, bool lengthIsNoNumber = false);
  int ServeRequest(mg_connection* conn, bool lengthIsNoNumber);
  int ServeFile(mg_connection* conn, const std::string& uri);
  // Waits for the gate; on success counts the caller as active.
  bool EnterRequest();
  void LeaveRequest();
  bool StartServer();
  const WebSvrRoute* FindRoute(const std::string& path);

  WebSvrFrmOptions m_options;
  CCriticalSection m_csRoutes;
  std::vector<std::unique_ptr<WebSvrRoute>> m_vecRoutes;
  mg_context* m_pServer = nullptr;
  std::wstring m_strRoot;
  std::unique_ptr<CRequestDeadlines> m_pDeadlines;
  std::string m_strRealRoot;  // the root with every symlink resolved

  std::atomic<long long> m_bodyBytesHeld{0};

  std::mutex m_peersMutex;
  // Verdicts and sockets of the connections open now.
  std::unordered_map<const mg_connection*, ConnectionPeer> m_peers;

  std::mutex m_gateMutex;
  std::condition_variable m_gateCv;
  bool m_bOpen = false;      // start-up finished: requests may be served
  bool m_bStopping = false;  // shutting down: new and waiting requests give up
  int m_nActive = 0;         // handlers running now
};

HRESULT CreateWebSvrFrm(IWebSvrFrm** out);
HRESULT CreateWebSvrFrm(const WebSvrFrmOptions& options, IWebSvrFrm** out);
