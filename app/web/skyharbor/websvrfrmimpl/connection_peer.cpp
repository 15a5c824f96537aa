#include "connection_peer.h"

#include <civetweb.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/socket_owner.h"

namespace {

bool IsLoopbackV4(const sockaddr_in& a) { return a.sin_family == AF_INET && (ntohl(a.sin_addr.s_addr) >> 24) == 127; }

sockaddr_in Listener(uint16_t port) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(port);
  return local;
}

bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace

bool FindConnectionSocket(const mg_connection* conn, uint16_t port, int* fd, sockaddr_in* peer) {
  // The object holds the request and response records, then the context
  // pointer, then (within a few words) the accepted socket: descriptor,
  // local address, client address. Addresses are IPv4 (we listen on
  // 127.0.0.1); the address union may be sized for IPv6 or not.
  const auto* base = reinterpret_cast<const unsigned char*>(conn);
  const void* ctx = mg_get_context(conn);
  if (!ctx) return false;
  constexpr size_t kSearch = 4096, kAfterContext = 96;
  size_t anchor = 0;
  for (size_t off = 0; off + sizeof(void*) <= kSearch; off += alignof(void*)) {
    const void* value;
    std::memcpy(&value, base + off, sizeof value);
    if (value == ctx) {
      anchor = off;
      break;
    }
  }
  if (anchor == 0) return false;
  const sockaddr_in listener = Listener(port);
  for (size_t off = anchor + sizeof(void*) + sizeof(int); off <= anchor + kAfterContext; off += 4) {
    sockaddr_in local;
    std::memcpy(&local, base + off, sizeof local);
    if (!SameEndpoint(local, listener)) continue;
    int candidate;
    std::memcpy(&candidate, base + off - sizeof(int), sizeof candidate);
    for (size_t unionSize : {sizeof(sockaddr_in6), sizeof(sockaddr_in)}) {
      sockaddr_in remote;
      std::memcpy(&remote, base + off + unionSize, sizeof remote);
      if (!IsLoopbackV4(remote) || remote.sin_port == 0) continue;
      // The kernel must agree that this descriptor is our end.
      sockaddr_in bound{};
      socklen_t len = sizeof bound;
      if (candidate < 0 || getsockname(candidate, reinterpret_cast<sockaddr*>(&bound), &len) != 0 ||
          !SameEndpoint(bound, listener)) {
        return false;
      }
      *fd = candidate;
      *peer = remote;
      return true;
    }
  }
  return false;
}

ConnectionPeer AdmitConnection(int fd, const sockaddr_in& peer, uint16_t port) {
  ConnectionPeer result;
  result.fd = fd;
  result.peer = peer;
  // The client's socket is the one whose local end is the client address.
  std::optional<TcpSocketIdentity> id = TcpSocketIdentityOf(peer, Listener(port));
  if (id) result.owner = id->uid;
  // Asked after the look-up: if our end is connected now it was then, and
  // the socket found at the pair was its peer, not a newcomer's.
  sockaddr_in connected{};
  socklen_t len = sizeof connected;
  bool live = getpeername(fd, reinterpret_cast<sockaddr*>(&connected), &len) == 0 && SameEndpoint(connected, peer);
  result.own = live && id && id->uid == geteuid();
  return result;
}

bool IsStillConnected(const ConnectionPeer& admitted, uint16_t port) {
  if (!admitted.own || admitted.fd < 0) return false;
  // A TCP connection never changes its far end: while our descriptor is
  // still connected from the listener to the address admitted, every byte
  // it reads came from the client socket admitted. When that socket goes
  // (a reset), our end is no longer connected, and a newcomer at the same
  // pair is a new connection that is taken up and judged afresh.
  sockaddr_in local{}, remote{};
  socklen_t localLen = sizeof local, remoteLen = sizeof remote;
  return getsockname(admitted.fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0 &&
         SameEndpoint(local, Listener(port)) &&
         getpeername(admitted.fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) == 0 &&
         SameEndpoint(remote, admitted.peer);
}

void RefuseConnection(int fd) {
  static const char kReply[] =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\nforbidden";
  // Fits any socket buffer: a client that never reads cannot block us.
  (void)!send(fd, kReply, sizeof kReply - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd, SHUT_WR);
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
    close(ends[1]);
    // Atomically in place of the connection: the server's next read finds
    // end of file and it closes what it believes is the connection.
    dup3(ends[0], fd, O_CLOEXEC);
    close(ends[0]);
  } else {
    shutdown(fd, SHUT_RDWR);
  }
}
