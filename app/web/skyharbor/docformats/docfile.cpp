/*
 * Reads document files and replaces them so that a reader of the target path sees either the old
 * content or the complete new one. New bytes go to a temporary file beside the target; Create
 * comes first, then the writes, then Commit, which seals the file and renames it over the target.
 * Until that rename the target is untouched, and a failed or abandoned replacement deletes its
 * temporary file. Failures are reported as false or -1, with the reason left in the thread's last
 * error.
 */
#include "app/web/skyharbor/docformats/docfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/files.h"
#include "platform/wintypes.h"

namespace {

void SetErrnoError() { SetLastError(ErrnoToWin32(errno)); }

bool WriteAllAt(int fd, const void* data, size_t length, bool positioned, uint64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    // Bounded chunks keep every single call well inside ssize_t.
    size_t chunk = length < (size_t{1} << 30) ? length : (size_t{1} << 30);
    ssize_t n = positioned ? pwrite(fd, p, chunk, static_cast<off_t>(offset)) : write(fd, p, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetErrnoError();
      return false;
    }
    // No progress without an errno: looping again could spin forever, so it counts as a failure.
    if (n == 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    p += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

CDocReadFile::~CDocReadFile() { Close(); }

bool CDocReadFile::Open(const std::wstring& path) {
  Close();
  // O_NONBLOCK keeps a FIFO planted under a document's name from blocking
  // the open; regular files are not affected by it.
  m_fd = open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (m_fd < 0) {
    SetErrnoError();
    return false;
  }
  return true;
}

bool CDocReadFile::GetSize(uint64_t* size) const {
  struct stat st;
  if (m_fd < 0 || fstat(m_fd, &st) != 0) {
    SetErrnoError();
    return false;
  }
  // Open also accepts a FIFO or a directory, whose st_size is no document length, so they are
  // refused here.
  if (!S_ISREG(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// Loops over short reads, so a count below length means the end of the file, and 0 means nothing
// was left. An error gives -1 even if earlier chunks already landed in the buffer.
long long CDocReadFile::Read(void* buffer, size_t length) {
  char* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < length) {
    size_t chunk = length - done < (size_t{1} << 30) ? length - done : (size_t{1} << 30);
    ssize_t n = read(m_fd, p + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetErrnoError();
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long long>(done);
}

// All or nothing, unlike Read: reaching the end of the file early is a failure. pread leaves the
// file position alone, so calls may be mixed with Read.
bool CDocReadFile::ReadAt(uint64_t offset, void* buffer, size_t length) const {
  char* p = static_cast<char*>(buffer);
  while (length > 0) {
    ssize_t n = pread(m_fd, p, length, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      SetErrnoError();
      return false;
    }
    if (n == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    p += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

void CDocReadFile::Close() {
  if (m_fd >= 0) {
    close(m_fd);
    m_fd = -1;
  }
}

CDocReplaceFile::CDocReplaceFile(std::wstring target) : m_target(std::move(target)) {}

CDocReplaceFile::~CDocReplaceFile() { Discard(); }

bool CDocReplaceFile::Create() {
  Discard();
  // Same directory as the target, because rename cannot cross file systems. mkostemp overwrites
  // the X's in place, hence the writable, null-terminated copy.
  std::string pattern = NativePath(m_target) + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkostemp creates the file with mode 0600 and a name nobody can guess.
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    SetErrnoError();
    return false;
  }
  m_fd = fd;
  m_tempPath.assign(name.data());
  return true;
}

bool CDocReplaceFile::Write(const void* data, size_t length) {
  if (m_fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return WriteAllAt(m_fd, data, length, false, 0);
}

// pwrite does not move the file position, so a later Write continues where the last Write ended.
bool CDocReplaceFile::WriteAt(uint64_t offset, const void* data, size_t length) {
  if (m_fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return WriteAllAt(m_fd, data, length, true, offset);
}

bool CDocReplaceFile::GetPosition(uint64_t* position) const {
  off_t pos = m_fd < 0 ? -1 : lseek(m_fd, 0, SEEK_CUR);
  if (pos < 0) {
    SetErrnoError();
    return false;
  }
  *position = static_cast<uint64_t>(pos);
  return true;
}

bool CDocReplaceFile::Seal() {
  if (m_fd < 0) {
    // Sealed already, or never created.
    if (!m_tempPath.empty()) return true;
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // The data must be on the disk before the name points at it; otherwise a
  // crash right after the rename could leave an empty file in place of the
  // good one.
  if (fsync(m_fd) != 0) {
    SetErrnoError();
    Discard();
    return false;
  }
  int fd = m_fd;
  // Cleared before close, so that Discard on the failure path cannot close the same descriptor
  // number twice.
  m_fd = -1;
  if (close(fd) != 0) {
    SetErrnoError();
    Discard();
    return false;
  }
  return true;
}

bool CDocReplaceFile::Commit() {
  if (!Seal()) return false;
  if (rename(m_tempPath.c_str(), NativePath(m_target).c_str()) != 0) {
    SetErrnoError();
    Discard();
    return false;
  }
  // The temporary name is gone after the rename; forgetting it keeps Discard from unlinking it.
  m_tempPath.clear();
  return true;
}

void CDocReplaceFile::Discard() {
  if (m_fd >= 0) {
    close(m_fd);
    m_fd = -1;
  }
  if (!m_tempPath.empty()) {
    unlink(m_tempPath.c_str());
    m_tempPath.clear();
  }
}

bool CopyDocFile(const std::wstring& src, const std::wstring& dst) {
  CDocReadFile in;
  if (!in.Open(src)) return false;
  CDocReplaceFile out(dst);
  if (!out.Create()) return false;
  std::vector<char> buffer(size_t{1} << 20);
  for (;;) {
    long long n = in.Read(buffer.data(), buffer.size());
    // Every early return leaves dst as it was: the destructor of out removes the partial copy.
    if (n < 0) return false;
    if (n == 0) break;
    if (!out.Write(buffer.data(), static_cast<size_t>(n))) return false;
  }
  return out.Commit();
}
