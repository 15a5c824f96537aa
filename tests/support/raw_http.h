// A bare HTTP client for tests: sends the given bytes to 127.0.0.1:port and
// returns everything the server sends until it closes the connection.
// Raw bytes let tests send requests no well-behaved client would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <thread>

namespace rawhttp {

struct Response {
  bool connected = false;
  std::string raw;  // status line, headers and body as received
  int status() const {
    if (raw.size() < 12 || raw.compare(0, 5, "HTTP/") != 0) return 0;
    return std::atoi(raw.c_str() + 9);
  }
  std::string body() const {
    size_t p = raw.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : raw.substr(p + 4);
  }
};

inline int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

inline std::string ReadUntilClose(int fd, int timeoutMs) {
  std::string out;
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends `pieces` with `gapMs` between them, then reads the reply.
inline Response Exchange(int port, std::initializer_list<std::string_view> pieces, int gapMs = 0,
                         int timeoutMs = 20000) {
  Response r;
  int fd = Connect(port);
  if (fd < 0) return r;
  r.connected = true;
  bool first = true;
  for (std::string_view piece : pieces) {
    if (!first && gapMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    first = false;
    if (!SendAll(fd, piece)) break;
  }
  r.raw = ReadUntilClose(fd, timeoutMs);
  close(fd);
  return r;
}

inline Response Send(int port, std::string_view request, int timeoutMs = 20000) {
  return Exchange(port, {request}, 0, timeoutMs);
}

inline Response Get(int port, const std::string& target, const std::string& extraHeaders = "") {
  return Send(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extraHeaders +
                        "Connection: close\r\n\r\n");
}

inline Response Post(int port, const std::string& target, const std::string& body, int timeoutMs = 20000) {
  return Send(port,
              "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
              timeoutMs);
}

// A POST of `body` in chunks of 64 KiB (chunked transfer coding).
inline Response PostChunked(int port, const std::string& target, const std::string& body) {
  std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += 65536) {
    const std::string piece = body.substr(at, 65536);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    request += size + piece + "\r\n";
  }
  return Send(port, request + "0\r\n\r\n");
}

// A client that stalls: sends `head`, then one byte of `drip` every
// `gapMs` (an empty `drip`: nothing more), until the server closes the
// connection. `Wait` tells how long after the start that happened.
class Staller {
 public:
  Staller(int port, std::string head, std::string drip, int gapMs)
      : m_start(std::chrono::steady_clock::now()), m_fd(Connect(port)) {
    m_thread = std::thread([this, head = std::move(head), drip = std::move(drip), gapMs] {
      if (m_fd < 0) return;
      SendAll(m_fd, head);
      char buf[4096];
      for (size_t i = 0; !m_stop; ++i) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, gapMs) > 0) {
          ssize_t n = recv(m_fd, buf, sizeof buf, 0);
          if (n <= 0) break;  // the server closed it
          m_reply.append(buf, static_cast<size_t>(n));
          continue;
        }
        if (!drip.empty() && !SendAll(m_fd, std::string_view(&drip[i % drip.size()], 1))) break;
      }
      m_closedAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_start)
                            .count();
    });
  }
  ~Staller() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) close(m_fd);
  }
  // Time from the start until the server closed the connection; gives up
  // (answering a huge value) after `timeoutMs`.
  std::chrono::milliseconds Wait(int timeoutMs) {
    auto deadline = m_start + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline && m_closedAfterMs < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (m_closedAfterMs < 0) return std::chrono::hours(1);
    m_thread.join();
    return std::chrono::milliseconds(m_closedAfterMs.load());
  }
  const std::string& reply() const { return m_reply; }

 private:
  std::chrono::steady_clock::time_point m_start;
  int m_fd;
  std::atomic<bool> m_stop{false};
  std::atomic<long long> m_closedAfterMs{-1};
  std::string m_reply;
  std::thread m_thread;
};

// Binds a loopback socket to `port` (0: any free one) and lets it go again:
// the port it had, or 0 when it could not be bound.
inline int TryBindLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  socklen_t len = sizeof addr;
  if (bound) getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return bound ? ntohs(addr.sin_port) : 0;
}

// A free loopback port for a server a test starts later. It is drawn below
// the kernel's ephemeral range: a port from that range can be handed, before
// the server binds it, to a fake peer bound to port 0 or to the source end of
// some client connection, and tests running in parallel would then talk to
// each other's servers.
inline int FreePort() {
  static thread_local std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(getpid()));
  int low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &low) != 1) low = 32768;
    std::fclose(f);
  }
  const int first = 10000;
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = low > first + 1000 ? std::uniform_int_distribution<int>(first, low - 1)(pick) : 0;
    if (int bound = TryBindLoopback(port)) return bound;
  }
  return 0;
}

}  // namespace rawhttp
