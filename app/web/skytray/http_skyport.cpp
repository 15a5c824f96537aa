#include "app/web/skytray/http_skyport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/folders.h"
#include "platform/socket_owner.h"
#include "platform/text.h"

namespace {

std::mutex g_checkLock;
SocketOwnerCheck g_check;

bool RealOwnerCheck(const sockaddr_in& server, const sockaddr_in& client) {
  // The accepted socket at the server end carries its listener's owner; a
  // connection not yet found there falls back to the listener itself.
  std::optional<uid_t> owner = TcpSocketOwner(server, client);
  if (!owner) owner = TcpListenerOwner(ntohs(server.sin_port));
  return owner && *owner == ::geteuid();
}

bool CheckOwner(const sockaddr_in& server, const sockaddr_in& client) {
  SocketOwnerCheck check;
  {
    std::lock_guard<std::mutex> lock(g_checkLock);
    check = g_check;
  }
  return check ? check(server, client) : RealOwnerCheck(server, client);
}

int EnvPositive(const char* name, int def) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return *end == '\0' && n > 0 && n < 3600000 ? static_cast<int>(n) : def;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void AppendEncoded(std::string& out, const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : bytes) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// One request as the callbacks see it.
struct Exchange {
  std::string body;
  bool tooBig = false;
  bool foreign = false;
  bool newSocket = false;  // a socket was opened since the last request began
  int starts = 0;          // requests begun (libcurl's retry on a fresh connection is the second)
  bool mayRetry = false;   // the call only reads
  bool retryRefused = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  size_t n = size * count;
  if (ex->body.size() + n > kMaxReplyBytes) {
    ex->tooBig = true;
    return 0;
  }
  ex->body.append(data, n);
  return n;
}

// libcurl sends the request again on a fresh connection when a kept one
// ended without a reply; the server may have acted on it, so only a read
// goes again, and only once.
bool RefuseAnotherStart(Exchange* ex) {
  if (ex->starts == 0 || (ex->mayRetry && ex->starts == 1)) return false;
  ex->retryRefused = true;
  return true;
}

int OnSocket(void* self, curl_socket_t, curlsocktype) {
  auto* ex = static_cast<Exchange*>(self);
  if (RefuseAnotherStart(ex)) return CURL_SOCKOPT_ERROR;  // not even a connect
  ex->newSocket = true;
  return CURL_SOCKOPT_OK;
}

// Runs before each request goes out. Only a connection we have not seen yet
// is checked: the socket at its other end cannot change hands while it
// stays open.
int OnConnected(void* self, char* serverIp, char* clientIp, int serverPort, int clientPort) {
  auto* ex = static_cast<Exchange*>(self);
  if (RefuseAnotherStart(ex)) return CURL_PREREQFUNC_ABORT;
  ++ex->starts;
  if (!ex->newSocket) return CURL_PREREQFUNC_OK;
  ex->newSocket = false;
  sockaddr_in server{}, client{};
  server.sin_family = client.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(serverPort));
  client.sin_port = htons(static_cast<uint16_t>(clientPort));
  if (inet_pton(AF_INET, serverIp, &server.sin_addr) != 1 || inet_pton(AF_INET, clientIp, &client.sin_addr) != 1 ||
      !CheckOwner(server, client)) {
    ex->foreign = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

HRESULT MapCurl(CURLcode code, const Exchange& ex) {
  if (ex.foreign) return SKY_E_FOREIGN;
  if (ex.tooBig) return E_FAIL;
  if (ex.retryRefused) return SKY_E_CUT;
  switch (code) {
    case CURLE_COULDNT_CONNECT: return SKY_E_REFUSED;
    case CURLE_OPERATION_TIMEDOUT: return SKY_E_TIMEOUT;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_CONTENT_ENCODING:
      return SKY_E_CUT;
    default: return E_FAIL;
  }
}

using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

// From this body size on, "Expect:" stops libcurl from waiting for a
// "100 Continue" that skyhost never sends (libcurl asks from 1 MiB on).
constexpr size_t kExpectFrom = 64 * 1024;

// libcurl keeps the connection of a handle open between requests; one
// handle per thread gives each poll thread its own connection.
class HttpPort : public ComObject<ISkyPort> {
 public:
  explicit HttpPort(const TBridgeOptions& o) : m_opt(o), m_headers(curl_slist_append(nullptr, "Expect:")) {}
  ~HttpPort() override {
    for (auto& [thread, h] : m_handles) curl_easy_cleanup(h);
    curl_slist_free_all(m_headers);
  }
  HRESULT CreateCaller(ISkyCaller** caller) override;
  HRESULT CreateParam(ISkyParam** param) override {
    if (!param) return E_POINTER;
    *param = NewSkyParam().Detach();
    return S_OK;
  }

  const TBridgeOptions& Options() const { return m_opt; }
  curl_slist* Headers() const { return m_headers; }

  // The calling thread's handle (made on first use), null without memory.
  CURL* Handle() {
    std::lock_guard<std::mutex> lock(m_lock);
    CURL*& h = m_handles[std::this_thread::get_id()];
    if (!h) h = NewHandle();
    return h;
  }
  // After a failure nothing of the old connection is kept: the next call
  // connects, and checks, afresh.
  void Drop(CURL* h) {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_handles.find(std::this_thread::get_id());
    if (it != m_handles.end() && it->second == h) m_handles.erase(it);
    curl_easy_cleanup(h);
  }

 private:
  CURL* NewHandle() {
    CURL* h = curl_easy_init();
    if (!h || !m_headers) {
      curl_easy_cleanup(h);
      return nullptr;
    }
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_opt.ConnectTimeoutMs));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(m_opt.TotalTimeoutMs));
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, OnSocket);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnConnected);
    return h;
  }

  TBridgeOptions m_opt;
  curl_slist* m_headers;
  std::mutex m_lock;
  std::unordered_map<std::thread::id, CURL*> m_handles;
};

class HttpCaller : public ComObject<ISkyCaller>, public ISkyTextCaller {
 public:
  explicit HttpCaller(HttpPort* port) : m_port(port) {}

  HRESULT Call(const std::wstring& module, const std::wstring& action, ISkyParam* in, ISkyParam* out,
               int32_t) override {
    if (!out) return E_POINTER;
    const Pairs* inPairs = SkyPairsOf(in);
    std::string reply;
    HRESULT hr = inPairs ? CallText(module, action, *inPairs, &reply)
                         : CallText(module, action, in ? in->Pairs() : Pairs{}, &reply);
    if (SUCCEEDED(hr)) ParseSkyReply(reply, out);
    return hr;
  }

  HRESULT CallText(const std::wstring& module, const std::wstring& action, const Pairs& in,
                   std::string* reply) override {
    if (!reply) return E_POINTER;
    std::string body = EncodeSkyForm(in);
    CURL* h = m_port->Handle();
    CURLU* url = Url(module, action);
    if (!h || !url) return E_FAIL;
    curl_easy_setopt(h, CURLOPT_CURLU, url);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    // libcurl asks to continue only before a large body; a poll's small ones
    // skip the header list (searched several times per request).
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, body.size() >= kExpectFrom ? m_port->Headers() : nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());  // lives until the transfer is done
    Exchange ex;
    ex.mayRetry = OnlyReads(action);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &ex);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex);
    CURLcode rc = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_CURLU, nullptr);  // the handle outlives this caller
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK) {
      m_port->Drop(h);
      return MapCurl(rc, ex);
    }
    if (status != 200) return SKY_E_STATUS;
    *reply = std::move(ex.body);
    return S_OK;
  }

 private:
  // A poll calls one route many times in a row: its URL is made and parsed
  // once (libcurl parses a URL given as text again for every request, which
  // cost a poll about a fifth of its work). Null without memory.
  CURLU* Url(const std::wstring& module, const std::wstring& action) {
    if (!m_url || module != m_urlModule || action != m_urlAction) {
      std::string path;
      AppendPath(path, module);
      AppendPath(path, action);
      const std::string text = "http://127.0.0.1:" + std::to_string(m_port->Options().Port) + path;
      if (!m_url) m_url.reset(curl_url());
      if (!m_url || curl_url_set(m_url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        m_url.reset();
        return nullptr;
      }
      m_urlModule = module;
      m_urlAction = action;
    }
    return m_url.get();
  }
  // The routes the tray polls that only read are named get_...; any other
  // (popmessage takes a notice off the queue) is never sent twice.
  static bool OnlyReads(const std::wstring& action) { return action.rfind(L"get_", 0) == 0; }
  // A name becomes one path segment, never more.
  static void AppendPath(std::string& path, const std::wstring& name) {
    path += '/';
    AppendEncoded(path, WideToUtf8(name));
  }
  CComPtr<HttpPort> m_port;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> m_url{nullptr, curl_url_cleanup};  // of the last route called
  std::wstring m_urlModule, m_urlAction;
};

HRESULT HttpPort::CreateCaller(ISkyCaller** caller) {
  if (!caller) return E_POINTER;
  *caller = new HttpCaller(this);
  (*caller)->AddRef();
  return S_OK;
}

}  // namespace

TBridgeOptions BridgeOptionsFromEnv() {
  TBridgeOptions o;
  o.Port = static_cast<uint16_t>(GetServicePort());
  o.ConnectTimeoutMs = EnvPositive("SKYHARBOR_BRIDGE_CONNECT_MS", o.ConnectTimeoutMs);
  o.TotalTimeoutMs = EnvPositive("SKYHARBOR_BRIDGE_TIMEOUT_MS", o.TotalTimeoutMs);
  return o;
}

CComPtr<ISkyPort> NewHttpSkyPort(const TBridgeOptions& options) { return CComPtr<ISkyPort>(new HttpPort(options)); }

std::string EncodeSkyForm(const std::vector<std::pair<std::wstring, std::wstring>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    AppendEncoded(out, WideToUtf8(k));
    out += '=';
    AppendEncoded(out, WideToUtf8(v));
  }
  return out;
}

void SetSocketOwnerCheckForTest(SocketOwnerCheck check) {
  std::lock_guard<std::mutex> lock(g_checkLock);
  g_check = std::move(check);
}

