// The per-request check of an admitted connection on real loopback sockets:
// it holds while the admitted client socket is at the other end, and fails
// once that socket is gone, also when a newcomer has taken its address pair.
#include "websvrfrmimpl/connection_peer.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

sockaddr_in Loopback(uint16_t port) { return sockaddr_in{AF_INET, htons(port), {htonl(INADDR_LOOPBACK)}, {}}; }

// A listener on 127.0.0.1 (any free port), with one accepted connection.
class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = Loopback(0);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(listen(listener_, 8), 0);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &len);
    port_ = ntohs(bound.sin_port);
    client_ = ConnectFrom(0);
    ASSERT_GE(client_, 0);
    len = sizeof clientAddr_;
    getsockname(client_, reinterpret_cast<sockaddr*>(&clientAddr_), &len);
    server_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server_, 0);
  }
  void TearDown() override {
    for (int fd : {client_, server_, listener_, newcomer_})
      if (fd >= 0) close(fd);
  }

  // A client socket bound to `localPort` (0: any) connected to the listener.
  int ConnectFrom(uint16_t localPort) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local = Loopback(localPort);
    sockaddr_in server = Loopback(port_);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // Closes the client with a reset and waits until our end has seen it.
  void ResetClient() {
    linger hard{1, 0};
    setsockopt(client_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(client_);
    client_ = -1;
    pollfd p{server_, POLLIN, 0};
    poll(&p, 1, 2000);
  }

  int listener_ = -1, client_ = -1, server_ = -1, newcomer_ = -1;
  uint16_t port_ = 0;
  sockaddr_in clientAddr_{};
};

TEST_F(PeerTest, AdmittedConnectionHoldsWhileItsClientSocketLives) {
  ConnectionPeer admitted = AdmitConnection(server_, clientAddr_, port_);
  ASSERT_TRUE(admitted.own);
  EXPECT_TRUE(IsStillConnected(admitted, port_));
  // Requests come and go on it; the client half-closing keeps it too.
  ASSERT_EQ(send(client_, "GET", 3, MSG_NOSIGNAL), 3);
  char buf[8];
  ASSERT_EQ(recv(server_, buf, sizeof buf, 0), 3);
  EXPECT_TRUE(IsStillConnected(admitted, port_));
  shutdown(client_, SHUT_WR);
  EXPECT_TRUE(IsStillConnected(admitted, port_));
}

TEST_F(PeerTest, NeverHoldsForAConnectionNotAdmittedOrAnotherOne) {
  ConnectionPeer admitted = AdmitConnection(server_, clientAddr_, port_);
  ASSERT_TRUE(admitted.own);
  ConnectionPeer refused = admitted;
  refused.own = false;
  EXPECT_FALSE(IsStillConnected(refused, port_));
  // Our descriptor joined to another client address than the one admitted.
  ConnectionPeer other = admitted;
  other.peer.sin_port = htons(static_cast<uint16_t>(ntohs(other.peer.sin_port) ^ 1));
  EXPECT_FALSE(IsStillConnected(other, port_));
  // Or to another listening port.
  EXPECT_FALSE(IsStillConnected(admitted, static_cast<uint16_t>(port_ ^ 1)));
}

TEST_F(PeerTest, FailsOnceTheClientSocketIsGoneEvenWhenANewcomerHasItsPair) {
  ConnectionPeer admitted = AdmitConnection(server_, clientAddr_, port_);
  ASSERT_TRUE(admitted.own);
  ResetClient();
  EXPECT_FALSE(IsStillConnected(admitted, port_)) << "the client socket was reset";
  // A new socket from the same address pair is a new connection: ours is
  // still the old descriptor, which it never reaches.
  newcomer_ = ConnectFrom(ntohs(clientAddr_.sin_port));
  ASSERT_GE(newcomer_, 0) << strerror(errno);
  EXPECT_FALSE(IsStillConnected(admitted, port_)) << "a newcomer took the pair";
}

}  // namespace
