// Critical sections, interlocked operations and sleeping.
//
// A Windows critical section may be entered again by the thread that holds
// it; ours is a recursive mutex. Interlocked operations act on 32-bit values
// shared between threads (the host's exit flag).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "wintypes.h"

class CCriticalSection {
 public:
  void Lock() { m_mutex.lock(); }
  void Unlock() { m_mutex.unlock(); }
  bool TryLock() { return m_mutex.try_lock(); }
  // BasicLockable, so std::lock_guard and std::scoped_lock work too.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

 private:
  std::recursive_mutex m_mutex;
};

class CAutoLock {
 public:
  explicit CAutoLock(CCriticalSection& cs) : m_cs(cs) { m_cs.Lock(); }
  ~CAutoLock() { m_cs.Unlock(); }
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

 private:
  CCriticalSection& m_cs;
};

inline LONG InterlockedExchange(volatile LONG* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(volatile LONG* target, LONG value, LONG comparand) {
  __atomic_compare_exchange_n(target, &comparand, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONG InterlockedIncrement(volatile LONG* target) { return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(volatile LONG* target) { return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedRead(const volatile LONG* target) { return __atomic_load_n(target, __ATOMIC_SEQ_CST); }

inline void Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }
