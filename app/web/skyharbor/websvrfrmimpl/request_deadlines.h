// Total deadlines for reading requests.
//
// The embedded server limits the time for a request's headers, but for the
// body only each wait for a read: a client that trickles its body a byte at
// a time keeps a worker for as long as it likes. The frame registers every
// connection when a worker takes it up (the deadline counts from then),
// tells us the client's address once the headers are in, and disarms the
// deadline while a handler runs. A reaper thread shuts down the socket of
// a connection whose armed deadline has passed; the worker's pending read
// then ends at once and the server drops the connection. While the headers
// are still being read the client's address is not known yet: the server's
// own header time limit (set below the deadline) covers that part.
//
// The server does not tell us a connection's descriptor; the reaper asks
// the kernel's socket diagnostics for the socket's inode and finds the
// descriptor that /proc/self/fd names so. Entries live from
// the server's init_connection until its connection_close callback, which
// runs before the socket is closed, so a descriptor the reaper finds under
// the lock is still that connection's.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

class CRequestDeadlines {
 public:
  using Clock = std::chrono::steady_clock;

  // `localPort`: the port the server listens on (127.0.0.1). `onCut` is
  // called (under no lock of ours) for every connection that was dropped.
  CRequestDeadlines(uint16_t localPort, std::function<void(const sockaddr_in&)> onCut);
  ~CRequestDeadlines();
  CRequestDeadlines(const CRequestDeadlines&) = delete;
  CRequestDeadlines& operator=(const CRequestDeadlines&) = delete;

  // Starts the reaper thread; false when it cannot be started.
  bool Start();

  // A worker took up a connection; its deadline is armed.
  void Begin(const void* key, Clock::time_point deadline);
  // The connection's client address, known once its headers are in.
  void SetPeer(const void* key, const sockaddr_in& peer);
  // Disarms the deadline (a handler runs) or arms it again, at the first
  // deadline or at `notBefore` if that is later.
  void Disarm(const void* key);
  void Arm(const void* key, Clock::time_point notBefore = Clock::time_point::min());
  void End(const void* key);

 private:
  struct Entry {
    Clock::time_point deadline;
    bool armed = true;
    bool hasPeer = false;
    sockaddr_in peer{};
  };
  void Reap();
  // Whether a change to `entry` (under m_mutex) needs the sleeping reaper.
  bool WakesReaper(const Entry& entry) const;
  bool CutConnection(const sockaddr_in& peer);

  const uint16_t m_localPort;
  std::function<void(const sockaddr_in&)> m_onCut;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::map<const void*, Entry> m_entries;
  bool m_bStop = false;
  // When the reaper wakes by itself next (max: never); min while it is not
  // asleep, since it looks at every entry before it sleeps again.
  Clock::time_point m_reaperWake = Clock::time_point::min();
  std::thread m_reaper;
};
