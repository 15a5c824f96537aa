// The HTTP bridge that stands in for the SkyLink component: each Call is
// one HTTP POST to http://127.0.0.1:<port>/<module>/<action>, the input
// pairs as a form body ("application/x-www-form-urlencoded", every byte
// outside A-Z a-z 0-9 - . _ ~ percent-encoded, so a space is %20 and '+'
// is %2B), "Host: 127.0.0.1:<port>", no proxy whatever the environment.
//
// The reply must be status 200 and arrive whole within the limits; it is
// parsed as skylink.h says. Failures: SKY_E_REFUSED (nothing listens),
// SKY_E_TIMEOUT (no connection within the connect limit, or no whole
// reply within the total limit), SKY_E_STATUS (any status but 200),
// SKY_E_CUT (reply cut short, reset, or not HTTP), SKY_E_FOREIGN (the
// socket at the other end belongs to another user: nothing is sent),
// E_FAIL (a reply above kMaxReplyBytes, or no socket).
//
// Before the first request on a connection is sent, the kernel's socket
// diagnostics must show that the socket it reached belongs to our own
// user: a port that another user's process took must not receive our
// requests. The connection is kept for the next call of the same thread
// through the same port (any of its callers), so a poll round of many calls
// costs one connect and one check; every new connection is checked again.
// A reply without a length is read to the end of its connection.
//
// When the server ended a kept connection before any byte of the reply
// came, a call whose action starts with "get_" (those only read) goes once
// more on a fresh connection and reports no failure; any other call reports
// SKY_E_CUT rather than risk acting twice. After any failure but
// SKY_E_STATUS (a whole reply) the thread's connection is dropped.
//
// Callers and sets are used by one thread at a time; separate callers may
// run on separate threads, each with a connection of its own.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/web/skytray/skylink.h"

struct TBridgeOptions {
  uint16_t Port = 3888;
  int ConnectTimeoutMs = 1000;
  int TotalTimeoutMs = 5000;
};

// Port from SKYHARBOR_PORT; limits from SKYHARBOR_BRIDGE_CONNECT_MS and
// SKYHARBOR_BRIDGE_TIMEOUT_MS (for tests) when set to positive numbers.
TBridgeOptions BridgeOptionsFromEnv();

CComPtr<ISkyPort> NewHttpSkyPort(const TBridgeOptions& options);

// The form body for these pairs.
std::string EncodeSkyForm(const std::vector<std::pair<std::wstring, std::wstring>>& pairs);

constexpr size_t kMaxReplyBytes = 16u << 20;

// Owner check of the connection (server end first, then ours). The real one
// asks platform/socket_owner.h and compares with our effective uid.
using SocketOwnerCheck = std::function<bool(const sockaddr_in& server, const sockaddr_in& client)>;
// Replaces the check (empty: the real one again). Tests only.
void SetSocketOwnerCheckForTest(SocketOwnerCheck check);
