// Socket owners through the kernel's socket diagnostics, checked against
// sockets this test makes itself and sockets of another uid (a forked child
// that drops to 65534; needs root, as CI runs).
#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr uid_t kNobody = 65534;

class Socket {
 public:
  Socket() : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  explicit Socket(int fd) : m_fd(fd) {}
  ~Socket() {
    if (m_fd >= 0) close(m_fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return m_fd; }

 private:
  int m_fd;
};

sockaddr_in Loopback(uint16_t port, in_addr_t addr = htonl(INADDR_LOOPBACK)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = addr;
  return a;
}

// Listens on an ephemeral port of addr; returns the port.
uint16_t Listen(int fd, in_addr_t addr = htonl(INADDR_LOOPBACK)) {
  sockaddr_in a = Loopback(0, addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) return 0;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

sockaddr_in LocalOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

sockaddr_in PeerOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return a;
}

uint16_t FreePort() {
  Socket s;
  return Listen(s.fd());  // closed again: nobody listens there afterwards
}

// A child process of uid 65534 that listens on a port and connects to
// `connectTo` (when not 0); it reports its listening port and lives until
// the returned pipe end is closed.
struct ForeignChild {
  pid_t pid = -1;
  int hold = -1;
  uint16_t port = 0;

  explicit ForeignChild(uint16_t connectTo) {
    int up[2], down[2];
    if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(up[0]);
      close(down[1]);
      if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
          setresuid(kNobody, kNobody, kNobody) != 0) {
        _exit(2);
      }
      int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      uint16_t p = Listen(l);
      if (connectTo != 0) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(connectTo);
        if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
      }
      if (write(up[1], &p, sizeof p) != sizeof p) _exit(4);
      char b;
      while (read(down[0], &b, 1) > 0) {
      }
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    hold = down[1];
    if (read(up[0], &port, sizeof port) != sizeof port) port = 0;
    close(up[0]);
  }
  ~ForeignChild() {
    if (hold >= 0) close(hold);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

TEST(SocketOwner, OwnConnectionAndListenerAreOurs) {
  Socket listener;
  uint16_t port = Listen(listener.fd());
  ASSERT_NE(port, 0);
  EXPECT_EQ(TcpListenerOwner(port), getuid());

  Socket client;
  sockaddr_in to = Loopback(port);
  ASSERT_EQ(connect(client.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  Socket served(accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(served.fd(), 0);

  // The server's question: who holds the other end of what it accepted.
  EXPECT_EQ(TcpSocketOwner(PeerOf(served.fd()), LocalOf(served.fd())), getuid());
  EXPECT_EQ(TcpSocketOwner(LocalOf(client.fd()), PeerOf(client.fd())), getuid());
}

TEST(SocketOwner, AnyAddressListenerCounts) {
  Socket listener;
  uint16_t port = Listen(listener.fd(), htonl(INADDR_ANY));
  ASSERT_NE(port, 0);
  EXPECT_EQ(TcpListenerOwner(port), getuid());
}

TEST(SocketOwner, NothingThereIsNullopt) {
  uint16_t port = FreePort();
  EXPECT_EQ(TcpListenerOwner(port), std::nullopt);

  Socket listener;
  uint16_t lport = Listen(listener.fd());
  // A listener is no connection's end, and an endpoint pair nobody holds
  // has no owner.
  EXPECT_EQ(TcpSocketOwner(Loopback(lport), Loopback(0, 0)), std::nullopt);
  EXPECT_EQ(TcpSocketOwner(Loopback(port), Loopback(lport)), std::nullopt);
}

TEST(SocketOwner, AnotherUsersSocketsAreReportedAsTheirs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as uid 65534";
  Socket listener;
  uint16_t port = Listen(listener.fd());
  ASSERT_NE(port, 0);

  ForeignChild child(port);
  ASSERT_NE(child.port, 0) << "child could not drop to uid 65534 and listen";
  // A squatter: another uid's listener.
  EXPECT_EQ(TcpListenerOwner(child.port), kNobody);

  Socket served(accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(served.fd(), 0);
  EXPECT_EQ(TcpSocketOwner(PeerOf(served.fd()), LocalOf(served.fd())), kNobody);
  // Our own end of the same connection stays ours.
  EXPECT_EQ(TcpSocketOwner(LocalOf(served.fd()), PeerOf(served.fd())), getuid());
}

}  // namespace
