#include "request_deadlines.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <system_error>
#include <vector>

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
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) return;
    it->second.peer = peer;
    it->second.hasPeer = true;
  }
  m_cv.notify_all();
}

void CRequestDeadlines::Disarm(const void* key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_entries.find(key);
  if (it != m_entries.end()) it->second.armed = false;
}

void CRequestDeadlines::Arm(const void* key, Clock::time_point notBefore) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(key);
    if (it == m_entries.end()) return;
    it->second.armed = true;
    if (it->second.deadline < notBefore) it->second.deadline = notBefore;
  }
  m_cv.notify_all();
}

void CRequestDeadlines::End(const void* key) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_entries.erase(key);
}

void CRequestDeadlines::Reap() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_bStop) {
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
    if (next == Clock::time_point::max()) {
      m_cv.wait(lock);
    } else {
      m_cv.wait_until(lock, next);
    }
  }
}

bool CRequestDeadlines::CutConnection(const sockaddr_in& peer) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long fd = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    struct stat st{};
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in local{}, remote{};
    socklen_t ll = sizeof local, rl = sizeof remote;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&remote), &rl) != 0) {
      continue;
    }
    if (local.sin_family != AF_INET || remote.sin_family != AF_INET || local.sin_port != htons(m_localPort) ||
        remote.sin_port != peer.sin_port || remote.sin_addr.s_addr != peer.sin_addr.s_addr) {
      continue;
    }
    shutdown(static_cast<int>(fd), SHUT_RDWR);
    found = true;
    break;
  }
  closedir(dir);
  return found;
}
