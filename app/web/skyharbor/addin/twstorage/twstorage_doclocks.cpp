// Per-document turns (see twstorage_doclocks.h).
#include "twstorage_doclocks.h"

// Counts each user under m_mapLock, then waits for the turn outside it, so other file ids are not
// held up.
CDocumentLocks::Turn::Turn(CDocumentLocks& locks, const std::wstring& fileId) : m_locks(locks) {
  {
    std::lock_guard<std::mutex> lock(m_locks.m_mapLock);
    m_entry = m_locks.m_entries.try_emplace(fileId).first;
    ++m_entry->second.users;
  }
  m_entry->second.turn.lock();
}

CDocumentLocks::Turn::~Turn() {
  // Must precede the erase, which destroys this mutex.
  m_entry->second.turn.unlock();
  std::lock_guard<std::mutex> lock(m_locks.m_mapLock);
  if (--m_entry->second.users == 0) m_locks.m_entries.erase(m_entry);
}
