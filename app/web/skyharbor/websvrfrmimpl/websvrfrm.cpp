#include "websvrfrm.h"

#include <civetweb.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <system_error>
#include <thread>

#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/text.h"
#include "skyhaven/settings.h"
#include "skyhaven/writelog.h"
#include "request_deadlines.h"
#include "websvroperator.h"
#include "webtext.h"

namespace {

std::string_view TrimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

void WriteStatus(mg_connection* conn, int status, const char* reason, const char* text) {
  mg_disable_connection_keep_alive(conn);
  mg_printf(conn, "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n%s",
            status, reason, std::strlen(text), text);
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (EqualsNoCaseAscii(TrimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

enum class BodyRead { kWhole, kTooLarge, kBroken, kBusy };

// Reads the whole body, refusing more than `cap` bytes. Every byte is
// first taken from the budget of bodies held at once (`take`, with the
// declared length at once when there is one); a refusal there is kBusy.
BodyRead ReadBody(mg_connection* conn, long long declared, long long cap, std::string* body,
                  const std::function<bool(long long)>& take) {
  if (declared > cap) return BodyRead::kTooLarge;
  if (declared > 0) {
    if (!take(declared)) return BodyRead::kBusy;
    // Straight into place: the server hands out no more than the length
    // declared, so no bounce buffer is needed.
    body->resize(static_cast<size_t>(declared));
    size_t got = 0;
    while (got < body->size()) {
      int n = mg_read(conn, body->data() + got, static_cast<int>(std::min<size_t>(body->size() - got, 1 << 30)));
      // An error, or a client that declared more than it sent.
      if (n <= 0) return BodyRead::kBroken;
      got += static_cast<size_t>(n);
    }
    return BodyRead::kWhole;
  }
  // On the heap: CivetWeb's worker stacks are 100 KiB, and the route
  // handler that runs after this (inlined) read needs them.
  std::vector<char> buffer(65536);
  char* buf = buffer.data();
  for (;;) {
    int n = mg_read(conn, buf, static_cast<int>(buffer.size()));
    if (n < 0) return BodyRead::kBroken;
    if (n == 0) break;
    if (static_cast<long long>(body->size()) + n > cap) return BodyRead::kTooLarge;
    if (declared < 0 && !take(n)) return BodyRead::kBusy;
    body->append(buf, static_cast<size_t>(n));
  }
  // A client that declared more than it sent broke off mid-body.
  bool whole = declared < 0 || static_cast<long long>(body->size()) == declared;
  return whole ? BodyRead::kWhole : BodyRead::kBroken;
}

sockaddr_in PeerAddress(const mg_request_info* info) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  inet_pton(AF_INET, info->remote_addr, &peer.sin_addr);
  peer.sin_port = htons(static_cast<uint16_t>(info->remote_port));
  return peer;
}


// Whether the request could not have come from a web page: one Host that
// names our loopback port (or none, as native clients send), no Origin, and
// a Sec-Fetch-Site that says the user or the API's own origin sent it. A
// page on another local port is "same-site", so that is refused too.
bool IsSafeBrowserRequest(const mg_request_info* info, int port) {
  int hosts = 0;
  for (int i = 0; i < info->num_headers; ++i) {
    std::string_view name = info->http_headers[i].name ? info->http_headers[i].name : "";
    std::string_view value = TrimBlanks(info->http_headers[i].value ? info->http_headers[i].value : "");
    if (EqualsNoCaseAscii(name, "Host")) {
      if (++hosts > 1 || !IsLoopbackHost(value, port)) return false;
    } else if (EqualsNoCaseAscii(name, "Origin")) {
      return false;
    } else if (EqualsNoCaseAscii(name, "Sec-Fetch-Site")) {
      if (!EqualsNoCaseAscii(value, "same-origin") && !EqualsNoCaseAscii(value, "none")) return false;
    }
  }
  return true;
}

void LogDroppedRequest(const sockaddr_in& peer) {
  char addr[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
  SH_LOG(4, L"Dropped a request from %S:%d: not complete in time", addr, static_cast<int>(ntohs(peer.sin_port)));
}

// Reads and drops a body nobody asked for, so the reply is not cut off by
// a reset when the connection closes with unread bytes. The deadline
// bounds how long a client can keep sending.
void DiscardBody(mg_connection* conn, long long cap) {
  std::vector<char> buf(65536);  // heap: see ReadBody
  long long total = 0;
  while (total <= cap) {
    int n = mg_read(conn, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) break;
    total += n;
  }
}

void KnockOnPort(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  close(fd);
}

}  // namespace

WebSvrFrmOptions WebSvrFrmOptions::FromEnvironment() {
  WebSvrFrmOptions o;
  o.port = GetServicePort();
  o.rootDir = GetRootDir();
  long long mb = GetSettingInt(L"MaxRequestBodyMB", "SKYHARBOR_MAX_BODY_MB", 512);
  if (mb > 0) o.maxBodyBytes = mb << 20;
  long long total = GetSettingInt(L"MaxRequestBodiesMB", "SKYHARBOR_MAX_BODIES_MB", 1024);
  if (total > 0) o.maxBodiesBytes = total << 20;
  int timeout = GetSettingInt(L"RequestTimeoutMs", "SKYHARBOR_REQUEST_TIMEOUT_MS", 30000);
  if (timeout > 0) o.requestTimeoutMs = timeout;
  int workers = GetSettingInt(L"WorkerThreads", "SKYHARBOR_WORKER_THREADS", o.workerThreads);
  if (workers > 0) o.workerThreads = std::min(workers, 1000);
  return o;
}

CWebSvrFrm::CWebSvrFrm(WebSvrFrmOptions options) : m_options(std::move(options)) {}

CWebSvrFrm::~CWebSvrFrm() { Uninit(); }

bool CWebSvrFrm::StartServer() {
  std::string ports = "127.0.0.1:" + std::to_string(m_options.port);
  std::string root = WideToUtf8(m_strRoot);
  // The server's own limit covers the headers, whose client we cannot name
  // yet (see request_deadlines.h); it checks it only between reads, so it
  // gets half the deadline.
  std::string timeout = std::to_string(std::max(1, m_options.requestTimeoutMs / 2));
  std::string workers = std::to_string(m_options.workerThreads);
  std::string keepAlive = std::to_string(std::max(1, m_options.keepAliveIdleMs));
  std::vector<const char*> opts = {
      "listening_ports", ports.c_str(),
      "num_threads", workers.c_str(),
      "enable_directory_listing", "no",
      "enable_keep_alive", "yes",
      "keep_alive_timeout_ms", keepAlive.c_str(),
      "access_control_allow_origin", "",
      "access_control_allow_methods", "",
      "access_control_allow_headers", "",
      // Nothing under the root is ever run: patterns that no path can match.
      "cgi_pattern", "/\n",
      "ssi_pattern", "/\n",
      "request_timeout_ms", timeout.c_str(),
  };
  if (!root.empty()) {
    opts.push_back("document_root");
    opts.push_back(root.c_str());
  }
  opts.push_back(nullptr);

  mg_callbacks callbacks{};
  callbacks.begin_request = &CWebSvrFrm::BeginRequest;
  callbacks.log_message = &CWebSvrFrm::LogMessage;
  callbacks.http_error = &CWebSvrFrm::HttpError;
  callbacks.init_connection = &CWebSvrFrm::InitConnection;
  callbacks.connection_close = &CWebSvrFrm::CloseConnection;
  m_pServer = mg_start(&callbacks, this, opts.data());
  return m_pServer != nullptr;
}

HRESULT CWebSvrFrm::Init() {
  HRESULT hr = S_OK;
  {
    if (!m_options.rootDir.empty()) {
      m_strRoot = m_options.rootDir;
      // Only the last level: the user data folder itself must exist.
      if (mkdir(NativePath(m_strRoot).c_str(), 0700) != 0 && errno != EEXIST) m_strRoot.clear();
    }
    if (!m_strRoot.empty()) {
      char* real = realpath(NativePath(m_strRoot).c_str(), nullptr);
      if (real) {
        m_strRealRoot = real;
        free(real);
      }
    }
    m_pDeadlines = std::make_unique<CRequestDeadlines>(static_cast<uint16_t>(m_options.port), &LogDroppedRequest);
    ERROR_CHECK_BOOLEX(m_pDeadlines->Start());
    bool bStarted = StartServer();
    for (int nTry = 0; !bStarted && nTry < m_options.maxRetries; ++nTry) {
      if (m_options.exitFlag && InterlockedRead(m_options.exitFlag) != 0) break;
      Sleep(static_cast<DWORD>(m_options.retryPeriodMs));
      bStarted = StartServer();
    }
    ERROR_CHECK_BOOLEX(bStarted);
  }
Exit0:
  return hr;
}

HRESULT CWebSvrFrm::Uninit() {
  {
    // Let running handlers finish and send their replies while the server
    // still runs; requests that come later are refused.
    std::unique_lock<std::mutex> lock(m_gateMutex);
    m_bStopping = true;
    m_gateCv.notify_all();
    m_gateCv.wait(lock, [this] { return m_nActive == 0; });
  }
  {
    // Kept connections waiting for their next request would hold the stop
    // until their idle time ran out: end them now.
    std::lock_guard<std::mutex> lock(m_peersMutex);
    for (const auto& [conn, peer] : m_peers) {
      if (peer.fd >= 0) shutdown(peer.fd, SHUT_RDWR);
    }
  }
  if (m_pServer) {
    // The server's accept loop notices the stop only when its poll wakes,
    // which takes up to two seconds when nobody connects: knock on the port
    // until it has gone, so shutdown takes milliseconds.
    std::atomic<bool> bStopped{false};
    std::thread knocker;
    try {
      knocker = std::thread([this, &bStopped] {
        while (!bStopped) {
          KnockOnPort(m_options.port);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    } catch (const std::system_error&) {
      // Without the knocker the stop only takes longer.
      SH_LOG(5, L"%s", L"ERROR_CHECK_BOOL:knocker");
    }
    // Returns only when every worker, and so every handler, has finished.
    mg_stop(m_pServer);
    bStopped = true;
    if (knocker.joinable()) knocker.join();
    m_pServer = nullptr;
  }
  m_pDeadlines.reset();
  CAutoLock lock(m_csRoutes);
  m_vecRoutes.clear();
  return S_OK;
}

HRESULT CWebSvrFrm::RegisterHandler(const char* uri, WebSvrHandler handler, void* context) {
  if (!uri || !handler) return E_POINTER;
  auto route = std::make_unique<WebSvrRoute>(WebSvrRoute{uri, handler, context});
  CAutoLock lock(m_csRoutes);
  m_vecRoutes.push_back(std::move(route));
  return S_OK;
}

HRESULT CWebSvrFrm::Poll(int milliseconds) {
  std::unique_lock<std::mutex> lock(m_gateMutex);
  if (!m_bOpen) {
    // The host polls only after start-up has registered every route.
    m_bOpen = true;
    m_gateCv.notify_all();
  }
  if (milliseconds > 0) {
    m_gateCv.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_bStopping; });
  }
  return S_OK;
}

HRESULT CWebSvrFrm::GetRootPath(BSTR* path) {
  if (!path) return E_POINTER;
  *path = SysAllocStringLen(m_strRoot.data(), m_strRoot.size());
  return *path ? S_OK : E_OUTOFMEMORY;
}

bool CWebSvrFrm::EnterRequest() {
  std::unique_lock<std::mutex> lock(m_gateMutex);
  m_gateCv.wait(lock, [this] { return m_bOpen || m_bStopping; });
  if (m_bStopping) return false;
  ++m_nActive;
  return true;
}

void CWebSvrFrm::LeaveRequest() {
  std::lock_guard<std::mutex> lock(m_gateMutex);
  // Only a stop waits for the last handler; waking the host's poll loop
  // after every request would cost it a thread switch each time.
  if (--m_nActive == 0 && m_bStopping) m_gateCv.notify_all();
}

const WebSvrRoute* CWebSvrFrm::FindRoute(const std::string& path) {
  CAutoLock lock(m_csRoutes);
  for (const auto& route : m_vecRoutes) {
    if (MatchRoutePattern(route->pattern, path)) return route.get();
  }
  return nullptr;
}

int CWebSvrFrm::BeginRequest(mg_connection* conn) {
  auto* self = static_cast<CWebSvrFrm*>(mg_get_user_data(mg_get_context(conn)));
  return self->HandleRequest(conn);
}

int CWebSvrFrm::InitConnection(const mg_connection* conn, void**) {
  auto* self = static_cast<CWebSvrFrm*>(mg_get_user_data(mg_get_context(conn)));
  self->m_pDeadlines->Begin(conn, self->RequestDeadline());
  self->AdmitPeer(conn);
  return 0;
}

void CWebSvrFrm::CloseConnection(const mg_connection* conn) {
  auto* self = static_cast<CWebSvrFrm*>(mg_get_user_data(mg_get_context(conn)));
  self->m_pDeadlines->End(conn);
  std::lock_guard<std::mutex> lock(self->m_peersMutex);
  self->m_peers.erase(conn);
}

void CWebSvrFrm::AdmitPeer(const mg_connection* conn) {
  const uint16_t port = static_cast<uint16_t>(m_options.port);
  ConnectionPeer admitted;
  int fd = -1;
  sockaddr_in peer{};
  bool found = FindConnectionSocket(conn, port, &fd, &peer);
  if (!m_options.checkPeerOwner) {
    admitted.fd = found ? fd : -1;
    admitted.own = true;
  } else if (found) {
    admitted = AdmitConnection(fd, peer, port);
  }
  if (!admitted.own) {
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
    if (!found) {
      SH_LOG(4, L"%s", L"Refused a connection: its socket could not be found");
    } else if (admitted.owner == geteuid()) {
      SH_LOG(4, L"Refused a connection from %S:%d: its client socket is gone or replaced", addr,
             static_cast<int>(ntohs(peer.sin_port)));
    } else {
      SH_LOG(4, L"Refused a connection from %S:%d: its socket belongs to uid %d, not to this user", addr,
             static_cast<int>(ntohs(peer.sin_port)), admitted.owner ? static_cast<int>(*admitted.owner) : -1);
    }
    // Closed before it can hold this worker for its headers.
    if (found) RefuseConnection(fd);
  }
  std::lock_guard<std::mutex> lock(m_peersMutex);
  m_peers[conn] = admitted;
}

bool CWebSvrFrm::MayKeepAlive(const mg_connection* conn) {
  const mg_request_info* info = mg_get_request_info(conn);
  const char* connection = mg_get_header(conn, "Connection");
  std::string_view version = info && info->http_version ? info->http_version : "";
  bool asked = version == "1.1" ? !(connection && HasToken(connection, "close"))
                                : version == "1.0" && connection && HasToken(connection, "keep-alive");
  if (!asked) return false;
  {
    std::lock_guard<std::mutex> lock(m_peersMutex);
    if (static_cast<int>(m_peers.size()) >= m_options.workerThreads) return false;
  }
  std::lock_guard<std::mutex> lock(m_gateMutex);
  return !m_bStopping;
}

bool CWebSvrFrm::IsPeerStillOwn(const mg_connection* conn) {
  ConnectionPeer admitted;
  {
    std::lock_guard<std::mutex> lock(m_peersMutex);
    auto it = m_peers.find(conn);
    if (it == m_peers.end()) return false;
    admitted = it->second;
  }
  return IsStillConnected(admitted, static_cast<uint16_t>(m_options.port));
}

bool CWebSvrFrm::TakeBodyBytes(long long n) {
  long long held = m_bodyBytesHeld.load();
  do {
    if (held + n > m_options.maxBodiesBytes) return false;
  } while (!m_bodyBytesHeld.compare_exchange_weak(held, held + n));
  return true;
}

CRequestDeadlines::Clock::time_point CWebSvrFrm::RequestDeadline() const {
  return CRequestDeadlines::Clock::now() + std::chrono::milliseconds(m_options.requestTimeoutMs);
}

int CWebSvrFrm::LogMessage(const mg_connection*, const char* message) {
  WriteLog(9, __FILE__, __LINE__, L"%S", message ? message : "");
  return 1;  // handled: the server prints nothing to the console
}

int CWebSvrFrm::HttpError(mg_connection* conn, int status, const char*) {
  // The server answers 411 to a Content-Length that does not start with a
  // digit ("abc", "-5"); for us it counts as 0. Its headers have been
  // read, so the request is served here. Every other error stays the
  // server's own.
  const mg_request_info* info = mg_get_request_info(conn);
  const char* length = mg_get_header(conn, "Content-Length");
  if (status != 411 || !info || !info->request_uri || !info->request_method || !length) return 1;
  std::string_view value = TrimBlanks(length);
  if (!value.empty() && value.front() >= '0' && value.front() <= '9') return 1;
  auto* self = static_cast<CWebSvrFrm*>(mg_get_user_data(mg_get_context(conn)));
  self->HandleRequest(conn, true);
  return 0;
}

int CWebSvrFrm::HandleRequest(mg_connection* conn, bool lengthIsNoNumber) {
  if (!EnterRequest()) {
    WriteStatus(conn, 503, "Service Unavailable", "shutting down");
    return 503;
  }
  int status = ServeRequest(conn, lengthIsNoNumber);
  // The next request on a kept connection gets its own time, whichever
  // way this one was answered (a file, a refusal or a route).
  m_pDeadlines->Arm(conn, RequestDeadline());
  LeaveRequest();
  return status;
}

int CWebSvrFrm::ServeRequest(mg_connection* conn, bool lengthIsNoNumber) {
  const mg_request_info* info = mg_get_request_info(conn);
  sockaddr_in peer = PeerAddress(info);
  m_pDeadlines->SetPeer(conn, peer);

  // Any local account can reach the port; only our own user's connections
  // were admitted, and a request runs only while the client socket
  // admitted is still the one at the other end.
  if (m_options.checkPeerOwner && !IsPeerStillOwn(conn)) {
    SH_LOG(4, L"Refused a request from %S:%d: its client socket is not the one admitted", info->remote_addr,
           info->remote_port);
    WriteStatus(conn, 403, "Forbidden", "forbidden");
    return 403;
  }

  if (!IsSafeBrowserRequest(info, m_options.port)) {
    WriteStatus(conn, 403, "Forbidden", "forbidden");
    return 403;
  }

  // Routes match the path with %XX decoded and the query string cut off;
  // files are looked up under the path with "." and ".." resolved too.
  // The server has done both, except for a request it refused itself.
  std::string path, fileUri;
  const char* query = info->query_string;
  if (!lengthIsNoNumber) {
    path = info->local_uri_raw ? info->local_uri_raw : (info->local_uri ? info->local_uri : "");
    fileUri = info->local_uri ? info->local_uri : "";
  } else {
    std::string_view target = info->request_uri;
    size_t mark = target.find('?');
    path = DecodePercent(target.substr(0, mark));
    fileUri = path;  // the file lookup resolves it and keeps it under the root
    query = mark == std::string_view::npos ? nullptr : info->request_uri + mark + 1;
  }
  const WebSvrRoute* route = FindRoute(path);
  if (!route) return ServeFile(conn, fileUri);

  WebSvrRequest request;
  request.conn = conn;
  if (query) {
    request.hasQuery = true;
    request.query = query;
  }
  // A GET is served at once: a body it may carry is not waited for.
  bool bHasBody = !lengthIsNoNumber &&
                  !EqualsNoCaseAscii(std::string_view(info->request_method ? info->request_method : ""), "GET");
  if (bHasBody && info->content_length > m_options.maxBodyBytes) {
    WriteStatus(conn, 413, "Payload Too Large", "code=error&data=request body too large");
    return 413;
  }
  // Bytes this request holds of the budget of all bodies; given back when
  // the request is done, whichever way it ends.
  long long budgetTaken = 0;
  struct GiveBack {
    CWebSvrFrm* frame;
    long long& taken;
    ~GiveBack() { frame->m_bodyBytesHeld -= taken; }
  } giveBack{this, budgetTaken};
  if (bHasBody) {
    request.loadBody = [this, conn, info, &request, &budgetTaken] {
      // Reading is bounded by the request's deadline; the handler is not.
      m_pDeadlines->Arm(conn);
      auto take = [this, &budgetTaken](long long n) {
        if (!TakeBodyBytes(n)) return false;
        budgetTaken += n;
        return true;
      };
      BodyRead read = ReadBody(conn, info->content_length, m_options.maxBodyBytes, &request.body, take);
      m_pDeadlines->Disarm(conn);
      if (read == BodyRead::kWhole) return true;
      // The error goes out alone (what the handler wrote before it asked is
      // dropped); the handler goes on with an empty body and writes nothing more.
      if (read == BodyRead::kTooLarge) {
        WriteStatus(conn, 413, "Payload Too Large", "code=error&data=request body too large");
      } else if (read == BodyRead::kBusy) {
        SH_LOG(4, L"Refused a request body from %S:%d (length %lld): request bodies held at once would pass %lld MiB",
               info->remote_addr, info->remote_port, info->content_length, m_options.maxBodiesBytes >> 20);
        WriteStatus(conn, 503, "Service Unavailable", "code=error&data=too many request bodies at once");
      } else {
        WriteStatus(conn, 400, "Bad Request", "code=error&data=incomplete request body");
      }
      request.ended = true;
      request.replied = true;
      std::string().swap(request.held);
      std::string().swap(request.body);
      return false;
    };
  }

  // The connection serves another request only when this one's end is
  // known and reached: a body read whole, or none. A body nobody read is
  // drained after the reply, and bytes after a request without a length
  // may be a body the client meant: the connection then ends.
  const bool chunked = mg_get_header(conn, "Transfer-Encoding") != nullptr;
  const long long declared = info->content_length;
  request.mayKeepAlive = [this, conn, bHasBody, lengthIsNoNumber, chunked, declared, &request] {
    bool ended = bHasBody ? declared == 0 || ((declared > 0 || chunked) && request.bodyAsked)
                          : declared <= 0 && !chunked && !lengthIsNoNumber;
    return ended && !lengthIsNoNumber && MayKeepAlive(conn);
  };

  HRESULT hr = S_OK;
  m_pDeadlines->Disarm(conn);
  {
    CComPtr<IWebSvrOperator> spOperator;
    ERROR_CHECK_COM(CreateWebSvrOperator(&request, &spOperator));
    route->handler(spOperator, route->context);
  }
Exit0:
  (void)hr;  // the frame ignores what a handler answers
  FinishReply(&request);
  request.ended = true;
  // Whatever is left to read (a body nobody asked for, bytes after it) gets
  // a fresh deadline: a handler may have run long.
  m_pDeadlines->Arm(conn, RequestDeadline());
  std::string().swap(request.body);  // its budget goes back with it
  if (bHasBody && !request.bodyAsked) DiscardBody(conn, m_options.maxBodyBytes);
  return 200;
}

int CWebSvrFrm::ServeFile(mg_connection* conn, const std::string& uri) {
  // The real path must lie under the root (no symlink or ".." out of it)
  // and name no private file under any of its names. We pick the file
  // ourselves so the server never substitutes one (index files, a ".gz"
  // twin).
  std::string resolved;
  // A NUL would end the name early for the system calls below.
  if (!m_strRealRoot.empty() && !uri.empty() && uri.find('\0') == std::string::npos && !IsPrivateFileName(uri)) {
    char* real = realpath((m_strRealRoot + uri).c_str(), nullptr);
    if (real) {
      resolved = real;
      free(real);
    }
  }
  struct stat st{};
  bool inside = resolved.size() > m_strRealRoot.size() && resolved.compare(0, m_strRealRoot.size(), m_strRealRoot) == 0 &&
                resolved[m_strRealRoot.size()] == '/';
  if (!inside || IsPrivateFileName(resolved) || stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    WriteStatus(conn, 404, "Not Found", "not found");
    return 404;
  }
  // A file from the root (a downloaded document among them) must never run
  // as a page of our origin: sandboxed, its requests are cross-site.
  if (!MayKeepAlive(conn)) mg_disable_connection_keep_alive(conn);
  m_pDeadlines->Arm(conn, RequestDeadline());  // the file's own time to go out
  mg_send_mime_file2(conn, resolved.c_str(), nullptr,
                     "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: sandbox\r\n");
  return 200;
}

HRESULT CreateWebSvrFrm(const WebSvrFrmOptions& options, IWebSvrFrm** out) {
  HRESULT hr = S_OK;
  {
    ERROR_CHECK_BOOLEX(out != nullptr);
    CComPtr<CWebSvrFrm> spFrm(new CWebSvrFrm(options));
    hr = spFrm->Init();
    ERROR_CHECK_COM(hr);
    *out = spFrm.Detach();
  }
Exit0:
  return hr;
}

HRESULT CreateWebSvrFrm(IWebSvrFrm** out) { return CreateWebSvrFrm(WebSvrFrmOptions::FromEnvironment(), out); }
