// Named mutexes and events, shared between processes of one user.
//
// The design uses Windows named kernel objects to find a running instance,
// to tell a starter that the service is up and to serialise log lines.
// Ours live as files in the per-user runtime folder (see folders.h):
//
// Mutex NAME  = file <runtime>/NAME.lock. It "exists" while any process
//   holds an flock on that file: holders take a shared lock, the creator of
//   an owned mutex an exclusive one. A process that dies releases it.
//   Existence probes try a non-blocking exclusive lock and drop it at once,
//   so they never disturb holders. From a shell:
//   `flock -s <runtime>/NAME.lock sleep 600 &` holds one.
//   Wait/Release (mutual exclusion, used by the log) take an OFD write lock
//   on the same file, which is independent of the flock existence marker,
//   and are recursive per thread like a Windows mutex.
//
// Event NAME  = FIFO <runtime>/NAME.event made by its creator. Setting it
//   writes one byte without blocking; with no reader nothing happens.
//   From a shell: `mkfifo F; timeout 20 cat F`.
//
// Every descriptor is opened with O_CLOEXEC. Failures set GetLastError:
// ERROR_INVALID_PARAMETER for an empty name or one with '/', and
// ERROR_ACCESS_DENIED when there is no safe runtime folder.
#pragma once

#include <memory>
#include <string>

#include "wintypes.h"

class NamedMutex {
 public:
  // CreateMutex: makes or joins the mutex and holds it for this object's
  // lifetime. When another process already holds it, the object is still
  // returned (as a shared holder; with initialOwner, still returned but
  // not owned) and GetLastError() is ERROR_ALREADY_EXISTS, else
  // ERROR_SUCCESS. An owned new mutex is also owned by the calling thread
  // as after Wait (ReleaseMutex gives it up). Null when the lock file
  // cannot be opened.
  static std::unique_ptr<NamedMutex> Create(const std::wstring& name, bool initialOwner);
  // OpenMutex: null with ERROR_FILE_NOT_FOUND when no process holds it;
  // otherwise joins as a shared holder.
  static std::unique_ptr<NamedMutex> Open(const std::wstring& name);
  // Whether any process holds the mutex; never disturbs holders.
  static bool Exists(const std::wstring& name);

  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // WaitForSingleObject(INFINITE) and ReleaseMutex: mutual exclusion
  // between every process and thread that uses this name. ReleaseMutex by
  // a thread that does not own it does nothing (ERROR_NOT_OWNER). A process
  // that dies releases its ownership.
  void Wait();
  void ReleaseMutex();

 private:
  NamedMutex(int fd, std::string path);
  struct Owner;
  int m_fd;
  std::string m_path;
  std::unique_ptr<Owner> m_owner;
};

class NamedEvent {
 public:
  // OpenEvent: null with ERROR_FILE_NOT_FOUND when the FIFO does not exist.
  static std::unique_ptr<NamedEvent> Open(const std::wstring& name);
  // CreateEvent (for tests and for clients that start skyhost): makes the
  // FIFO; ERROR_ALREADY_EXISTS when it was there.
  static std::unique_ptr<NamedEvent> Create(const std::wstring& name);

  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // SetEvent: one byte to a waiting reader, if any; never blocks. True
  // also when nobody reads.
  bool Set();
  // For the creator: waits up to `milliseconds` (negative: no limit) for a
  // Set. Auto-reset: one wait consumes every Set made before it. Only
  // meaningful on an object made by Create (else false,
  // ERROR_INVALID_HANDLE). The creator keeps the FIFO open for reading and
  // writing while it lives, so Set always reaches it, and removes the FIFO
  // it made when destroyed.
  bool Wait(int milliseconds);

 private:
  NamedEvent(std::string path, int readFd);
  std::string m_path;
  int m_readFd;
  bool m_made = false;  // this object made the FIFO
};
