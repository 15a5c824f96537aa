#include "app/web/skytray/http_skyport.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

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

using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;
using Clock = std::chrono::steady_clock;

// Milliseconds left before `deadline`, at least 0.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, 3600000)) : 0;
}

// Waits for `events` on `fd` until the deadline: 1 ready, 0 time is up,
// -1 failed.
int WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, MsLeft(deadline));
    if (n >= 0) return n > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
  }
}

bool ContainsNoCase(std::string_view text, std::string_view word) {
  for (size_t i = 0; i + word.size() <= text.size(); ++i)
    if (EqualsNoCaseAscii(text.substr(i, word.size()), word)) return true;
  return false;
}

std::string_view Trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

// How one exchange on a connection ended.
enum class Ended {
  Whole,       // a whole reply is in
  Unanswered,  // the peer ended the connection before any byte of a reply
  Cut,         // cut short, reset after some bytes, or not HTTP
  TimedOut,
  TooBig,
};

// One HTTP/1.x reply read off a socket: its status, its body, and whether
// the connection may carry the next request.
class ReplyReader {
 public:
  Ended Read(int fd, Clock::time_point deadline) {
    char buf[16384];
    for (;;) {
      // A reply is never there the moment its request went: wait first, and
      // read what came in one go.
      int ready = WaitFor(fd, POLLIN, deadline);
      if (ready == 0) return Ended::TimedOut;
      if (ready < 0) return Ended::Cut;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // Only an orderly end finishes a reply; a reset cuts it.
      if (n == 0) return AtEnd();
      if (n < 0) return m_any ? Ended::Cut : Ended::Unanswered;
      m_any = true;
      m_in.append(buf, static_cast<size_t>(n));
      // Framed replies are bounded as they are parsed; one that only the
      // connection's end ends, here.
      if (m_status && !m_chunked && m_length < 0 && m_in.size() - m_headEnd > kMaxReplyBytes) return Ended::TooBig;
      switch (Parse()) {
        case Step::More: break;
        case Step::Done: return Ended::Whole;
        case Step::Bad: return Ended::Cut;
        case Step::Big: return Ended::TooBig;
      }
    }
  }
  int Status() const { return m_status; }
  bool MayKeep() const { return m_keep && !m_stray; }
  std::string TakeBody() { return std::move(m_body); }

 private:
  enum class Step { More, Done, Bad, Big };
  static constexpr size_t kMaxHead = 64 * 1024;

  // The peer ended the connection.
  Ended AtEnd() {
    if (!m_any) return Ended::Unanswered;
    if (m_status && m_length < 0 && !m_chunked) {  // a body without a length ends here
      if (m_in.size() - m_headEnd > kMaxReplyBytes) return Ended::TooBig;
      m_used = m_in.size();
      TakeBodyFromInput(m_in.size() - m_headEnd);
      return Ended::Whole;
    }
    return Ended::Cut;
  }

  Step Parse() {
    while (!m_status) {
      std::string_view in(m_in);
      in.remove_prefix(m_headEnd);
      // Anything that does not open like a status line is not an HTTP reply.
      if (in.substr(0, 5) != std::string_view("HTTP/").substr(0, std::min<size_t>(5, in.size()))) return Step::Bad;
      size_t end = in.find("\r\n\r\n");
      if (end == std::string_view::npos) return in.size() > kMaxHead ? Step::Bad : Step::More;
      if (!Head(in.substr(0, end + 2))) return Step::Bad;
      m_headEnd += end + 4;
      m_used = m_headEnd;
      if (m_status >= 100 && m_status < 200) m_status = 0;  // an interim reply: the real one follows
    }
    if (m_chunked) return Chunks();
    if (m_length < 0) return Step::More;  // read to the end of the connection
    if (m_length > static_cast<long long>(kMaxReplyBytes)) return Step::Big;
    const size_t length = static_cast<size_t>(m_length);
    if (m_in.size() - m_headEnd < length) {
      m_in.reserve(m_headEnd + length);  // grown once, not doubled to twice the reply
      return Step::More;
    }
    m_used = m_headEnd + length;
    TakeBodyFromInput(length);
    return Step::Done;
  }

  bool Head(std::string_view head) {
    size_t lineEnd = head.find("\r\n");
    std::string_view status = head.substr(0, lineEnd);
    // "HTTP/1.x NNN reason"
    if (status.size() < 12 || status.substr(0, 7) != "HTTP/1." || status[8] != ' ') return false;
    int code = 0;
    for (size_t i = 9; i < 12; ++i) {
      if (status[i] < '0' || status[i] > '9') return false;
      code = code * 10 + (status[i] - '0');
    }
    // Below 100 is no status at all (and 0 would read as no head yet).
    if (code < 100 || (status.size() > 12 && status[12] != ' ') || (status[7] != '0' && status[7] != '1')) return false;
    m_keep = status[7] == '1';
    bool http10 = !m_keep;
    m_length = -1;
    m_chunked = false;
    head.remove_prefix(lineEnd + 2);
    while (!head.empty()) {
      size_t e = head.find("\r\n");
      std::string_view line = head.substr(0, e);
      head.remove_prefix(e == std::string_view::npos ? head.size() : e + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view name = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
      if (EqualsNoCaseAscii(name, "content-length")) {
        if (value.empty() || value.size() > 18) return false;
        long long n = 0;
        for (char c : value) {
          if (c < '0' || c > '9') return false;
          n = n * 10 + (c - '0');
        }
        if (m_length >= 0 && m_length != n) return false;
        m_length = n;
      } else if (EqualsNoCaseAscii(name, "transfer-encoding")) {
        m_chunked = ContainsNoCase(value, "chunked");
      } else if (EqualsNoCaseAscii(name, "connection")) {
        if (ContainsNoCase(value, "close")) m_keep = false;
        if (http10 && ContainsNoCase(value, "keep-alive")) m_keep = true;
      }
    }
    if (m_chunked) m_length = -1;
    if (code == 204 || code == 304) {  // never a body, whatever the head says
      m_length = 0;
      m_chunked = false;
    }
    m_status = code;
    // A reply that only the end of the connection ends leaves nothing to keep.
    if (!m_chunked && m_length < 0) m_keep = false;
    return true;
  }

  // A chunked body, taken as far as it has come.
  Step Chunks() {
    for (;;) {
      // What was taken leaves the input: the body is not held twice, and
      // endless trailer lines do not pile up.
      if (m_used) {
        m_in.erase(0, m_used);
        m_headEnd = m_used = 0;
      }
      if (m_chunkLeft) {  // the data of a chunk and its CRLF
        if (m_in.size() < m_chunkLeft) return Step::More;
        if (m_in.compare(m_chunkLeft - 2, 2, "\r\n") != 0) return Step::Bad;
        m_body.append(m_in, 0, m_chunkLeft - 2);
        m_used = m_chunkLeft;
        m_chunkLeft = 0;
        continue;
      }
      size_t lineEnd = m_in.find("\r\n", m_used);
      if (lineEnd == std::string::npos) return m_in.size() - m_used > 1024 ? Step::Bad : Step::More;
      if (m_inTrailer) {
        // Trailer fields are skipped; an empty line ends the body.
        bool empty = lineEnd == m_used;
        m_used = lineEnd + 2;
        if (empty) {
          m_stray = m_in.size() > m_used;
          return Step::Done;
        }
        continue;
      }
      // A size line: hex digits, maybe extensions after ';'.
      unsigned long long size = 0;
      size_t i = m_used, digits = 0;
      for (; i < lineEnd; ++i, ++digits) {
        int v = HexDigitValue(m_in[i]);
        if (v < 0) break;
        if (digits >= 15) return Step::Bad;
        size = size * 16 + static_cast<unsigned>(v);
      }
      if (digits == 0 || (i < lineEnd && m_in[i] != ';' && m_in[i] != ' ' && m_in[i] != '\t')) return Step::Bad;
      m_used = lineEnd + 2;
      if (size == 0) {
        m_inTrailer = true;
      } else {
        if (m_body.size() + size > kMaxReplyBytes) return Step::Big;
        m_chunkLeft = size + 2;
      }
    }
  }
  // The body becomes the input buffer itself: a reply of many MiB is not
  // held twice.
  void TakeBodyFromInput(size_t length) {
    m_stray = m_in.size() > m_used;
    m_in.erase(0, m_headEnd);
    m_in.resize(length);
    m_body = std::move(m_in);
    m_in.clear();
  }

  std::string m_in;       // bytes read and not yet taken
  size_t m_headEnd = 0;   // where the body begins once the head is in
  size_t m_used = 0;      // bytes of m_in that belong to this reply
  bool m_any = false;
  int m_status = 0;
  long long m_length = -1;
  bool m_chunked = false;
  bool m_inTrailer = false;
  size_t m_chunkLeft = 0;
  bool m_keep = false;
  bool m_stray = false;  // bytes came after the reply
  std::string m_body;
};

// Sends all of `data`; false when the connection failed or time ran out
// (`*timedOut` tells which).
bool SendAll(int fd, std::string_view data, Clock::time_point deadline, bool* timedOut) {
  *timedOut = false;
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      int ready = WaitFor(fd, POLLOUT, deadline);
      if (ready > 0) continue;
      *timedOut = ready == 0;
    }
    return false;
  }
  return true;
}

// A kept connection can serve the next request only while the peer has
// neither ended it nor sent anything unasked.
bool StillOpen(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Each thread keeps its own connection to the port between calls: a poll
// round of many calls costs one connect and one owner check.
class HttpPort : public ComObject<ISkyPort> {
 public:
  explicit HttpPort(const TBridgeOptions& o) : m_opt(o) {}
  ~HttpPort() override {
    for (auto& [thread, fd] : m_kept)
      if (fd >= 0) ::close(fd);
  }
  HRESULT CreateCaller(ISkyCaller** caller) override;
  HRESULT CreateParam(ISkyParam** param) override {
    if (!param) return E_POINTER;
    *param = NewSkyParam().Detach();
    return S_OK;
  }

  const TBridgeOptions& Options() const { return m_opt; }

  // One request on the calling thread's connection (a new one, checked,
  // when it has none), its reply's status and body.
  HRESULT Exchange(const std::string& request, bool mayRetry, int* status, std::string* body) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_opt.TotalTimeoutMs);
    int fd = Take();
    bool kept = fd >= 0;
    if (kept && !StillOpen(fd)) {
      ::close(fd);
      fd = -1;
      kept = false;
    }
    for (;;) {
      if (fd < 0) {
        HRESULT hr = Connect(deadline, &fd);
        if (FAILED(hr)) return hr;
      }
      bool timedOut = false;
      ReplyReader reply;
      Ended ended = SendAll(fd, request, deadline, &timedOut) ? reply.Read(fd, deadline)
                    : timedOut                                 ? Ended::TimedOut
                                                               : Ended::Unanswered;
      if (ended == Ended::Whole) {
        if (reply.MayKeep()) {
          Keep(fd);
        } else {
          ::close(fd);
        }
        *status = reply.Status();
        *body = reply.TakeBody();
        return S_OK;
      }
      ::close(fd);
      fd = -1;
      // The server may end a kept connection just as a request goes out.
      // It may also have acted on the request already: only a call that
      // reads goes again, and only once, on a fresh connection.
      if (ended == Ended::Unanswered && kept && mayRetry) {
        kept = false;
        continue;
      }
      switch (ended) {
        case Ended::TimedOut: return SKY_E_TIMEOUT;
        case Ended::TooBig: return E_FAIL;
        default: return SKY_E_CUT;
      }
    }
  }

 private:
  // The thread's slot stays in the map; -1 while it holds no connection.
  int Take() {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_kept.find(std::this_thread::get_id());
    return it == m_kept.end() ? -1 : std::exchange(it->second, -1);
  }
  void Keep(int fd) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_kept[std::this_thread::get_id()] = fd;
  }

  // A new connection whose other end belongs to our own user; nothing is
  // sent on one that does not.
  HRESULT Connect(Clock::time_point deadline, int* out) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return E_FAIL;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(m_opt.Port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    HRESULT hr = S_OK;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      if (errno != EINPROGRESS) {
        hr = SKY_E_REFUSED;
      } else {
        Clock::time_point limit =
            std::min(deadline, Clock::now() + std::chrono::milliseconds(m_opt.ConnectTimeoutMs));
        int ready = WaitFor(fd, POLLOUT, limit);
        int err = 0;
        socklen_t len = sizeof err;
        if (ready == 0) hr = SKY_E_TIMEOUT;
        else if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) hr = SKY_E_REFUSED;
      }
    }
    sockaddr_in client{};
    socklen_t clientLen = sizeof client;
    if (SUCCEEDED(hr) &&
        (::getsockname(fd, reinterpret_cast<sockaddr*>(&client), &clientLen) != 0 || !CheckOwner(server, client)))
      hr = SKY_E_FOREIGN;
    if (FAILED(hr)) {
      ::close(fd);
      return hr;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    *out = fd;
    return S_OK;
  }

  TBridgeOptions m_opt;
  std::mutex m_lock;
  std::unordered_map<std::thread::id, int> m_kept;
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
    const std::string body = EncodeSkyForm(in);
    const std::string& head = Head(module, action);
    std::string request;
    request.reserve(head.size() + 24 + body.size());
    request += head;
    request += std::to_string(body.size());
    request += "\r\n\r\n";
    request += body;
    int status = 0;
    std::string text;
    HRESULT hr = m_port->Exchange(request, OnlyReads(action), &status, &text);
    if (FAILED(hr)) return hr;
    if (status != 200) return SKY_E_STATUS;
    *reply = std::move(text);
    return S_OK;
  }

 private:
  // A poll calls one route many times in a row: the head of its requests,
  // up to the body's length, is made once.
  const std::string& Head(const std::wstring& module, const std::wstring& action) {
    if (m_head.empty() || module != m_headModule || action != m_headAction) {
      m_head = "POST ";
      AppendPath(m_head, module);
      AppendPath(m_head, action);
      m_head += " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port->Options().Port) +
                "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: ";
      m_headModule = module;
      m_headAction = action;
    }
    return m_head;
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
  std::string m_head;  // of the last route called
  std::wstring m_headModule, m_headAction;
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

