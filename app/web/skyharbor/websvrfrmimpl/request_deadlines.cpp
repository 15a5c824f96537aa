#include "request_deadlines.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/socket_owner.h"

CRequestDeadlines::CRequestDeadlines(uint16_t localPort, std::function<void(const sockaddr_in&)> onCut)
    : m_localPort(localPort), m_onCut(std::move(onCut)) {}

CRequestDeadlines::~CRequestDeadlines() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStop = true;
  }
  m_cv.notify_all();
  if (m_reaper.joinable()) m_reaper.join();
}

bool CRequestDeadlines::Start() {
  try {
    m_reaper = std::thread([this] { Reap(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void CRequestDeadlines::Begin(const void* key, Clock::time_point deadline) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_entries[key] = Entry{deadline, true, false, {}};
}

void CRequestDeadlines::SetPeer(const void* key, const sockaddr_in& peer) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) return;
    it->second.peer = peer;
    it->second.hasPeer = true;
    wake = WakesReaper(it->second);
  }
  if (wake) m_cv.notify_all();
}

void CRequestDeadlines::Disarm(const void* key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_entries.find(key);
  if (it != m_entries.end()) it->second.armed = false;
}

void CRequestDeadlines::Arm(const void* key, Clock::time_point notBefore) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) return;
    it->second.armed = true;
    if (it->second.deadline < notBefore) it->second.deadline = notBefore;
    wake = WakesReaper(it->second);
  }
  if (wake) m_cv.notify_all();
}

bool CRequestDeadlines::WakesReaper(const Entry& entry) const {
  // Every request arms and names its connection; waking the reaper for each
  // would cost a thread switch and a scan per request. It only needs waking
  // when this deadline comes before the one it sleeps until.
  return entry.armed && entry.hasPeer && entry.deadline < m_reaperWake;
}

void CRequestDeadlines::End(const void* key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_entries.erase(key);
}

void CRequestDeadlines::Reap() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_bStop) {
    // Awake and about to scan every entry: nobody needs to wake us.
    m_reaperWake = Clock::time_point::min();
    Clock::time_point next = Clock::time_point::max();
    std::vector<sockaddr_in> cut;
    Clock::time_point now = Clock::now();
    for (auto& [key, entry] : m_entries) {
      if (!entry.armed || !entry.hasPeer) continue;
      if (entry.deadline <= now) {
        // The entry stays until the server's close callback, which cannot
        // run before we release the lock: the descriptor is still valid.
        if (CutConnection(entry.peer)) cut.push_back(entry.peer);
        entry.armed = false;
      } else if (entry.deadline < next) {
        next = entry.deadline;
      }
    }
    if (!cut.empty() && m_onCut) {
      lock.unlock();
      for (const sockaddr_in& peer : cut) m_onCut(peer);
      lock.lock();
      continue;
    }
    m_reaperWake = next;
    if (next == Clock::time_point::max()) {
      m_cv.wait(lock);
    } else {
      m_cv.wait_until(lock, next);
    }
  }
}

bool CRequestDeadlines::CutConnection(const sockaddr_in& peer) {
  // The kernel names the connection's socket by inode; the descriptor is
  // found by that name alone, so no other descriptor of the process is
  // ever touched.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(m_localPort);
  std::optional<ino_t> inode = TcpSocketInode(local, peer);
  if (!inode) return false;
  const std::string name = "socket:[" + std::to_string(*inode) + "]";
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return false;
  bool found = false;
  char link[64];
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long fd = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    ssize_t n = readlinkat(dirfd(dir), e->d_name, link, sizeof link - 1);
    if (n <= 0 || std::string_view(link, static_cast<size_t>(n)) != name) continue;
    shutdown(static_cast<int>(fd), SHUT_RDWR);
    found = true;
    break;
  }
  closedir(dir);
  return found;
}
