// Who sits at the other end of a connection the server accepted.
//
// The server names a client only by its address pair, and a pair names a
// socket only while our end of the connection lives: a client that resets
// its socket frees the pair for another process's new socket while a
// worker may still hold the bytes the first one sent. So the verdict is
// tied to sockets, not to the pair: when a worker takes the connection up
// (before it reads a byte) the kernel's socket diagnostics name the
// client's socket by the pair, and that counts only if our own end is
// still connected afterwards (a reset end is never connected again, so the
// socket found was our peer). A connection has one client socket for its
// whole life, so each request is served only while our end is still
// connected to the address admitted: a reset ends that, and a newcomer at
// the same pair comes as a new connection, judged afresh.
//
// The server's interface does not give a connection's descriptor. It is
// read from the server's connection object, found there by what it must
// hold (the context pointer the interface returns, then our listening
// address and the client's right after the descriptor) and checked
// against the kernel before use; a connection whose descriptor cannot be
// found so is refused.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>

struct mg_connection;

struct ConnectionPeer {
  int fd = -1;         // our end, as the server holds it
  sockaddr_in peer{};  // the client's address and port
  std::optional<uid_t> owner;  // of the client's socket; none: not found
  bool own = false;    // owner is this user and our end was still connected to it
};

// Finds our end of `conn` (a connection accepted on 127.0.0.1:port) and the
// client's address; false when the object does not hold them as expected.
bool FindConnectionSocket(const mg_connection* conn, uint16_t port, int* fd, sockaddr_in* peer);

// The verdict on a connection just taken up; `fd` and `peer` as found above.
ConnectionPeer AdmitConnection(int fd, const sockaddr_in& peer, uint16_t port);

// Whether the connection admitted is still ours and still connected to the
// client socket admitted (our descriptor still joins the listener to its address).
bool IsStillConnected(const ConnectionPeer& admitted, uint16_t port);

// Answers 403 without reading anything and leaves the server a descriptor
// at end of file in place of the connection, so it reads no request.
void RefuseConnection(int fd);
