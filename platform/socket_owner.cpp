#include "socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace {

class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// One inet_diag exact lookup (no dump): the kernel finds the socket the way
// it routes a packet, established sockets first, then listeners. The reply
// is checked against what was asked, so a near match never counts.
std::optional<inet_diag_msg> LookUp(const inet_diag_sockid& id, uint32_t states) {
  // One netlink socket per thread, kept: making and closing one is most of
  // the cost of a look-up, and the service asks once per request. Replies
  // are told apart by sequence number, so one left over from a look-up
  // that gave up is skipped; after a failure the socket is made anew.
  thread_local std::unique_ptr<Fd> fd;
  thread_local uint32_t seq = 0;
  if (!fd || fd->get() < 0) {
    fd = std::make_unique<Fd>(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd->get() < 0) return std::nullopt;
    timeval tv{2, 0};  // the kernel answers at once; never hang a caller on it
    setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  const uint32_t mySeq = ++seq;
  auto fail = [] {
    fd.reset();
    return std::nullopt;
  };

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = mySeq;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = states;
  msg.req.id = id;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd->get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof msg)) {
    return fail();
  }

  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n = recv(fd->get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail();
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_seq != mySeq) continue;
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return std::nullopt;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return std::nullopt;
      }
      inet_diag_msg reply;
      memcpy(&reply, NLMSG_DATA(h), sizeof reply);
      return reply;
    }
  }
}

// An IPv4 address as a dual-stack listener may report it (::ffff:a.b.c.d or ::).
bool SameAddress(const inet_diag_msg& r, const uint32_t* got, uint32_t want) {
  if (r.idiag_family == AF_INET) return got[0] == want;
  if (r.idiag_family != AF_INET6) return false;
  if (got[0] != 0 || got[1] != 0) return false;
  if (got[2] == 0 && got[3] == 0) return want == 0;
  return got[2] == htonl(0xffff) && got[3] == want;
}


std::optional<inet_diag_msg> LookUpConnection(const sockaddr_in& local, const sockaddr_in& remote) {
  inet_diag_sockid id{};
  id.idiag_sport = local.sin_port;
  id.idiag_dport = remote.sin_port;
  id.idiag_src[0] = local.sin_addr.s_addr;
  id.idiag_dst[0] = remote.sin_addr.s_addr;
  // Every state but LISTEN: a listener is no connection's end.
  auto r = LookUp(id, ~(1u << TCP_LISTEN));
  if (!r || r->idiag_state == TCP_LISTEN || r->idiag_inode == 0) return std::nullopt;
  if (r->id.idiag_sport != local.sin_port || r->id.idiag_dport != remote.sin_port ||
      !SameAddress(*r, r->id.idiag_src, local.sin_addr.s_addr) ||
      !SameAddress(*r, r->id.idiag_dst, remote.sin_addr.s_addr)) {
    return std::nullopt;
  }
  return r;
}

}  // namespace

std::optional<uid_t> TcpSocketOwner(const sockaddr_in& local, const sockaddr_in& remote) {
  auto r = LookUpConnection(local, remote);
  if (!r) return std::nullopt;
  return r->idiag_uid;
}

std::optional<ino_t> TcpSocketInode(const sockaddr_in& local, const sockaddr_in& remote) {
  auto r = LookUpConnection(local, remote);
  if (!r) return std::nullopt;
  return static_cast<ino_t>(r->idiag_inode);
}

std::optional<TcpSocketIdentity> TcpSocketIdentityOf(const sockaddr_in& local, const sockaddr_in& remote) {
  auto r = LookUpConnection(local, remote);
  if (!r) return std::nullopt;
  return TcpSocketIdentity{r->idiag_uid, static_cast<ino_t>(r->idiag_inode)};
}

std::optional<uid_t> TcpListenerOwner(uint16_t port) {
  inet_diag_sockid id{};
  id.idiag_sport = htons(port);
  id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  auto r = LookUp(id, 1u << TCP_LISTEN);
  if (!r || r->idiag_state != TCP_LISTEN || r->idiag_inode == 0) return std::nullopt;
  if (r->id.idiag_sport != htons(port)) return std::nullopt;
  if (!SameAddress(*r, r->id.idiag_src, htonl(INADDR_LOOPBACK)) &&
      !SameAddress(*r, r->id.idiag_src, 0)) {
    return std::nullopt;
  }
  return r->idiag_uid;
}
