#include "platform/named_objects.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/folders.h"
#include "platform/text.h"

namespace {

bool FailErrno() {
  SetLastError(ErrnoToWin32(errno));
  return false;
}

// <runtime>/<name><suffix>; false (GetLastError set) when there is no safe
// runtime folder or the name could leave it.
bool ObjectPath(const std::wstring& name, const char* suffix, std::string* path) {
  if (name.empty() || name.find(L'/') != std::wstring::npos || name.find(L'\0') != std::wstring::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const std::wstring dir = GetRuntimeDir();
  if (dir.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  *path = WideToUtf8(dir) + "/" + WideToUtf8(name) + suffix;
  return true;
}

int Flock(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Whether any open file description holds an flock on the file. A probe of
// another process may hold an exclusive lock for an instant; a holder does
// not let go, so a few quick retries tell the two apart.
bool HeldByOthers(int fd, bool keepExclusive) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (Flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (!keepExclusive) Flock(fd, LOCK_UN);
      return false;
    }
    if (errno != EWOULDBLOCK) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Joins as a shared holder. Fails while someone holds the file exclusively
// (an owned mutex); that holder keeps the mutex in existence meanwhile.
void JoinShared(int fd) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (Flock(fd, LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int OfdLock(int fd, short type, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // the whole file
  int rc;
  do {
    rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Writes without letting SIGPIPE end the process when the reader went
// away between open and write; the signal, if raised, is consumed.
ssize_t WriteNoSigpipe(int fd, const void* data, size_t size) {
  sigset_t pipeSet, oldSet, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n;
  do {
    n = ::write(fd, data, size);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  if (n < 0 && err == EPIPE && !wasPending) {
    const struct timespec zero {};
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
  errno = err;
  return n;
}

}  // namespace

// Ownership inside this process: the OFD lock excludes other descriptions
// (other processes, other objects of the same name) but not two threads
// that share this object, so those queue here first.
struct NamedMutex::Owner {
  std::mutex mutex;
  std::condition_variable released;
  std::thread::id thread;
  int count = 0;
};

NamedMutex::NamedMutex(int fd, std::string path) : m_fd(fd), m_path(std::move(path)), m_owner(new Owner) {}

NamedMutex::~NamedMutex() {
  // Closing the only description drops the flock marker and any OFD lock.
  if (m_fd >= 0) ::close(m_fd);
}

std::unique_ptr<NamedMutex> NamedMutex::Create(const std::wstring& name, bool initialOwner) {
  std::string path;
  if (!ObjectPath(name, ".lock", &path)) return nullptr;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    FailErrno();
    return nullptr;
  }
  std::unique_ptr<NamedMutex> mutex(new NamedMutex(fd, path));
  const bool existed = HeldByOthers(fd, true);
  if (existed) {
    JoinShared(fd);
  } else if (!initialOwner) {
    JoinShared(fd);  // the downgrade of our exclusive lock
  } else if (OfdLock(fd, F_WRLCK, false) == 0) {
    mutex->m_owner->thread = std::this_thread::get_id();
    mutex->m_owner->count = 1;
  }
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return mutex;
}

std::unique_ptr<NamedMutex> NamedMutex::Open(const std::wstring& name) {
  std::string path;
  if (!ObjectPath(name, ".lock", &path)) return nullptr;
  int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    FailErrno();
    return nullptr;
  }
  if (!HeldByOthers(fd, false)) {
    ::close(fd);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  JoinShared(fd);
  SetLastError(ERROR_SUCCESS);
  return std::unique_ptr<NamedMutex>(new NamedMutex(fd, path));
}

bool NamedMutex::Exists(const std::wstring& name) {
  std::string path;
  if (!ObjectPath(name, ".lock", &path)) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    FailErrno();
    return false;
  }
  const bool held = HeldByOthers(fd, false);
  ::close(fd);
  SetLastError(held ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
  return held;
}

void NamedMutex::Wait() {
  Owner& o = *m_owner;
  const auto me = std::this_thread::get_id();
  {
    std::unique_lock<std::mutex> lock(o.mutex);
    if (o.count > 0 && o.thread == me) {
      ++o.count;
      return;
    }
    o.released.wait(lock, [&] { return o.count == 0; });
    o.thread = me;
    o.count = 1;
  }
  // Other threads of this object now queue on the condition; this one
  // queues behind every other process (and object) of the same name.
  if (OfdLock(m_fd, F_WRLCK, true) != 0) {
    FailErrno();
  } else {
    SetLastError(ERROR_SUCCESS);
  }
}

void NamedMutex::ReleaseMutex() {
  Owner& o = *m_owner;
  std::lock_guard<std::mutex> lock(o.mutex);
  if (o.count == 0 || o.thread != std::this_thread::get_id()) {
    SetLastError(ERROR_NOT_OWNER);
    return;
  }
  if (--o.count > 0) return;
  OfdLock(m_fd, F_UNLCK, false);
  o.thread = std::thread::id();
  o.released.notify_one();
  SetLastError(ERROR_SUCCESS);
}

NamedEvent::NamedEvent(std::string path, int readFd) : m_path(std::move(path)), m_readFd(readFd) {}

NamedEvent::~NamedEvent() {
  if (m_readFd < 0) return;
  // The creator takes its FIFO along, unless another one replaced it.
  struct stat mine, there;
  if (m_made && ::fstat(m_readFd, &mine) == 0 && ::lstat(m_path.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
      mine.st_ino == there.st_ino) {
    ::unlink(m_path.c_str());
  }
  ::close(m_readFd);
}

std::unique_ptr<NamedEvent> NamedEvent::Open(const std::wstring& name) {
  std::string path;
  if (!ObjectPath(name, ".event", &path)) return nullptr;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    FailErrno();
    return nullptr;
  }
  if (!S_ISFIFO(st.st_mode)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return std::unique_ptr<NamedEvent>(new NamedEvent(path, -1));
}

std::unique_ptr<NamedEvent> NamedEvent::Create(const std::wstring& name) {
  std::string path;
  if (!ObjectPath(name, ".event", &path)) return nullptr;
  bool existed = false;
  if (::mkfifo(path.c_str(), 0600) != 0) {
    if (errno != EEXIST) {
      FailErrno();
      return nullptr;
    }
    existed = true;
  }
  // Read and write at once (Linux allows it on a FIFO): the open never
  // blocks, and with our own writer the FIFO never reads as closed, so a
  // wait sleeps until a byte arrives.
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    FailErrno();
    return nullptr;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(fd);
    SetLastError(ERROR_INVALID_HANDLE);  // a name of another kind of object
    return nullptr;
  }
  std::unique_ptr<NamedEvent> event(new NamedEvent(path, fd));
  event->m_made = !existed;
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return event;
}

bool NamedEvent::Set() {
  int fd = ::open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENXIO || errno == ENOENT) {  // no reader (or none left): nothing to wake
      SetLastError(ERROR_SUCCESS);
      return true;
    }
    return FailErrno();
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(fd);
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  const char signal = '1';
  ssize_t n = WriteNoSigpipe(fd, &signal, 1);
  const int err = errno;
  ::close(fd);
  // A full FIFO is already signalled; a reader that just left is no one.
  if (n == 1 || err == EAGAIN || err == EPIPE) {
    SetLastError(ERROR_SUCCESS);
    return true;
  }
  errno = err;
  return FailErrno();
}

bool NamedEvent::Wait(int milliseconds) {
  if (m_readFd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds);
  for (;;) {
    int timeout = -1;
    if (milliseconds >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      timeout = left > 0 ? static_cast<int>(left) : 0;
    }
    struct pollfd pfd {m_readFd, POLLIN, 0};
    int rc = ::poll(&pfd, 1, timeout);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return FailErrno();
    if (rc == 0) {
      SetLastError(ERROR_SUCCESS);
      return false;
    }
    // Auto-reset: every Set made before this wait is consumed by it.
    char buffer[256];
    bool got = false;
    ssize_t n;
    while ((n = ::read(m_readFd, buffer, sizeof buffer)) > 0) got = true;
    if (got) {
      SetLastError(ERROR_SUCCESS);
      return true;
    }
  }
}
