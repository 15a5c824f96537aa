// A small HTTP/1.1 peer on 127.0.0.1 for transfer benchmarks and tests: fast
// enough that the clients, not the server, set the pace.
//
//   GET  /data/<n>[?drop=<k>]  n bytes; with drop, the first request of
//                              that path closes after k bytes
//   POST /sink[?drop=<k>]      reads and discards the body, answers "ok";
//                              with drop, the first such request closes
//                              after reading k body bytes
// Every connection answers one request and closes. The server keeps, per
// POST, the times at which body bytes arrived.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Answers each connection on its own thread: generated bytes for a GET, a timed and discarded body
// for a POST to the sink. The constructor opens the listener and starts AcceptLoop, which gives
// every accepted socket to a worker; the worker runs Serve, then closes the socket. Workers share
// the upload log and the set of drop requests already seen, both under m_mutex, while the byte
// pattern is only read once the accept thread runs. Uploads can be called while transfers are
// still going on.
struct RateSample {
  double t;       // seconds since the server started
  double bytes;   // total so far
};

// A listening socket on 127.0.0.1:`port` (0: any free port), its port in
// *bound; -1 when it cannot be had.
inline int ListenOnLoopback(int port, int* bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  // getsockname comes last because, for port 0, the kernel has picked the real port only once bind
  // is done.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *bound = ntohs(addr.sin_port);
  return fd;
}

class LoopbackServer {
 public:
  // `port` 0: any free one.
  explicit LoopbackServer(int port = 0) : m_start(std::chrono::steady_clock::now()) {
    m_pattern.resize(1 << 20);
    // Bytes count 0 to 250 and start over. A body longer than this 1 MiB block restarts the block,
    // so byte 1048575 is 148 and the next one is 0.
    for (size_t i = 0; i < m_pattern.size(); ++i) m_pattern[i] = static_cast<char>(i % 251);
    m_listen = ListenOnLoopback(port, &m_port);
    // Started last, since the thread uses m_listen at once and its workers read m_pattern without
    // a lock.
    m_accept = std::thread([this] { AcceptLoop(); });
  }
  ~LoopbackServer() {
    // Set before the shutdown that wakes the blocked accept4, so the loop sees the flag when it
    // tests again. The socket is closed only after the join, so its descriptor number cannot be
    // reused under the accept thread.
    m_stop = true;
    ::shutdown(m_listen, SHUT_RDWR);
    m_accept.join();
    ::close(m_listen);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (auto& t : m_workers) t.join();
  }
  int port() const { return m_port; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
  double Now() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count(); }
  // The arrival times of each POST body so far, in the order they began.
  std::vector<std::vector<RateSample>> Uploads() {
    // Returns a copy taken under the lock. A POST still being read shows as an empty vector, as
    // its samples are stored when reading ends.
    std::lock_guard<std::mutex> g(m_mutex);
    return m_uploads;
  }
  void ClearUploads() {
    std::lock_guard<std::mutex> g(m_mutex);
    m_uploads.clear();
  }

 private:
  void AcceptLoop() {
    while (!m_stop) {
      int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> g(m_mutex);
      m_workers.emplace_back([this, fd] {
        Serve(fd);
        ::close(fd);
      });
    }
  }
  static bool SendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      // MSG_NOSIGNAL turns a connection closed by the client into an error return; otherwise
      // SIGPIPE could end the whole test process. send may also take only part of the data, hence
      // the loop.
      ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  static long long Param(const std::string& target, const std::string& key) {
    size_t q = target.find('?');
    // -1 means absent, which keeps drop=0 usable: it closes before sending any body byte.
    if (q == std::string::npos) return -1;
    size_t p = target.find(key + "=", q);
    if (p == std::string::npos) return -1;
    return std::atoll(target.c_str() + p + key.size() + 1);
  }
  bool FirstTime(const std::string& path) {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_seen.insert(path).second;
  }
  void Serve(int fd) {
    std::string head;
    char buf[65536];
    size_t end;
    // Searches all the text gathered so far, so a blank line split between two reads is still
    // found.
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    // Body bytes that arrived along with the header; they must be taken out before head is cut,
    // and they count towards the upload.
    std::string body = head.substr(end + 4);
    // Keeps the last header line's CRLF, so each header line still ends in one.
    head.resize(end + 2);
    std::string method = head.substr(0, head.find(' '));
    size_t t0 = method.size() + 1;
    std::string target = head.substr(t0, head.find(' ', t0) - t0);
    // Header names are case-insensitive, so they are searched in this copy; the target keeps its
    // case.
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    long long drop = Param(target, "drop");
    std::string path = target.substr(0, target.find('?'));
    // FirstTime runs only when drop is given, so plain requests leave no mark. The key holds the
    // method and full target, so drop=10 and drop=20 on one path each get their own first time.
    bool dropThis = drop >= 0 && FirstTime(method + target);
    if (method == "GET" && path.rfind("/data/", 0) == 0) {
      long long size = std::atoll(path.c_str() + 6);
      // Announces the full size even when dropping, which lets the client recognise the short body
      // as a broken transfer.
      std::string h = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                      std::to_string(size) + "\r\nConnection: close\r\n\r\n";
      if (!SendAll(fd, h.data(), h.size())) return;
      long long left = dropThis ? drop : size;
      while (left > 0) {
        // For 2500000 bytes the pieces are 1048576, 1048576 and 402848.
        size_t piece = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(m_pattern.size())));
        if (!SendAll(fd, m_pattern.data(), piece)) return;
        left -= static_cast<long long>(piece);
      }
      if (dropThis) ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (method == "POST" && path == "/sink") {
      // The leading CRLF ties the match to the start of a line; 17 is the length of the searched
      // text, so atoll starts right after the colon. Without the header the length is 0.
      size_t cl = lower.find("\r\ncontent-length:");
      long long length = cl == std::string::npos ? 0 : std::atoll(lower.c_str() + cl + 17);
      // A client that sent this header may hold its body back until it gets the interim reply,
      // which would distort the measured times.
      if (lower.find("\r\nexpect: 100-continue") != std::string::npos) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!SendAll(fd, kContinue, sizeof kContinue - 1)) return;
      }
      size_t index;
      {
        std::lock_guard<std::mutex> g(m_mutex);
        // The slot is reserved now so that uploads stay in the order they began. An index is kept,
        // not a reference, because another POST may make the vector reallocate.
        index = m_uploads.size();
        m_uploads.emplace_back();
      }
      // Collected locally so that the receive loop never waits for the mutex.
      std::vector<RateSample> samples;
      long long got = static_cast<long long>(body.size());
      samples.push_back({Now(), static_cast<double>(got)});
      // With length 1000 and drop 300 reading stops once 300 bytes are in; got may end higher, as
      // one recv can bring more.
      long long limit = dropThis ? std::min(drop, length) : length;
      while (got < limit) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got += n;
        samples.push_back({Now(), static_cast<double>(got)});
      }
      {
        std::lock_guard<std::mutex> g(m_mutex);
        m_uploads[index] = std::move(samples);
      }
      if (dropThis) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      static const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      SendAll(fd, kOk, sizeof kOk - 1);
      return;
    }
    static const char kNotFound[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    SendAll(fd, kNotFound, sizeof kNotFound - 1);
  }

  std::chrono::steady_clock::time_point m_start;
  std::string m_pattern;
  int m_listen = -1;
  int m_port = 0;
  // Atomic because the destructor sets it while the accept thread reads it.
  std::atomic<bool> m_stop{false};
  std::thread m_accept;
  // Guards m_workers, m_seen and m_uploads.
  std::mutex m_mutex;
  std::vector<std::thread> m_workers;
  std::set<std::string> m_seen;
  std::vector<std::vector<RateSample>> m_uploads;
};
