// Which local user owns a TCP socket.
//
// The design trusts every process that reaches the local service port; on
// a shared Linux machine any account can. The service and the tray ask the
// kernel's socket diagnostics (netlink NETLINK_SOCK_DIAG, inet_diag for
// TCP: the data `ss -tne` shows) who owns the socket at the other end of a
// connection, or the socket listening on a port, and deal only with their
// own user.
//
// Each calling thread keeps one netlink socket (O_CLOEXEC, closed when the
// thread ends) and each call asks it for exactly one socket; it is safe
// from any thread. A socket that no
// process holds any more (a closed client waiting out its FIN or TIME_WAIT)
// has no owner and answers nullopt, as does a kernel without inet_diag.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>

// Owner (uid) of the TCP socket with these endpoints, as the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG / inet_diag) report it; nullopt when not found or on error.
// For a connection accepted by a server, the peer's socket is the one whose
// local end is the connection's remote address.
std::optional<uid_t> TcpSocketOwner(const sockaddr_in& local, const sockaddr_in& remote);

// Inode of the TCP socket with these endpoints (what /proc/<pid>/fd/N names
// as "socket:[inode]"); nullopt when not found, closed or on error.
std::optional<ino_t> TcpSocketInode(const sockaddr_in& local, const sockaddr_in& remote);

// Owner and inode of the TCP socket with these endpoints, from one look-up.
struct TcpSocketIdentity {
  uid_t uid;
  ino_t inode;
};
std::optional<TcpSocketIdentity> TcpSocketIdentityOf(const sockaddr_in& local, const sockaddr_in& remote);

// Owner of the socket listening on 127.0.0.1:port (or 0.0.0.0:port); nullopt when none.
// It is the listener the kernel would hand a connection to 127.0.0.1:port.
std::optional<uid_t> TcpListenerOwner(uint16_t port);
