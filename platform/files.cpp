/*
 * Wraps POSIX file calls: wide paths become UTF-8, and errno becomes the Windows-style last error
 * that callers read. Both whole-file writers share one path: a flushed temporary file in the
 * target's folder, then a rename (replacing) or a link (refusing an existing name), then a flush
 * of the folder. Cleanup calls can overwrite errno, so the failing call's value is saved before
 * them and put back for Fail to translate.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/text.h"
#include "platform/wintypes.h"

namespace {

// Call it directly after the failing call, while errno is still that call's. The constant false
// lets callers write "return Fail()".
bool Fail() {
  SetLastError(ErrnoToWin32(errno));
  return false;
}

// When creating a file, ENOENT can only mean a missing folder, which
// Windows reports as a missing path.
bool FailCreate() {
  SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(errno));
  return false;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take only part of the bytes; the loop drops that part from the view and goes on
    // with the rest.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".".
std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes `bytes` to a new temporary file beside `native` with `mode`,
// flushed to the disk; its name goes to *temp. False (errno set) leaves
// nothing behind.
bool WriteTempBeside(const std::string& native, std::string_view bytes, mode_t mode, std::string* temp) {
  *temp = native + ".tmp.XXXXXX";
  // mkostemp replaces the six X in the string itself, so *temp then holds the real name.
  int fd = ::mkostemp(temp->data(), O_CLOEXEC);
  if (fd < 0) return false;
  // fchmod sets the exact mode, which the umask does not reduce, before any content is written.
  bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, bytes) && ::fsync(fd) == 0;
  int err = errno;
  // close can report a late write error; it counts only when no earlier step failed, so the first
  // cause is kept.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp->c_str());
    errno = err;
  }
  return ok;
}

// Makes a rename or link in the folder of `native` durable; false (errno
// set) when the folder could not be flushed.
bool SyncParentDir(const std::string& native) {
  int dir = ::open(ParentOf(native).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool ok = ::fsync(dir) == 0;
  const int err = errno;
  ::close(dir);
  errno = err;
  return ok;
}

}  // namespace

std::string NativePath(const std::wstring& path) { return WideToUtf8(path); }

bool EndsWithTempSuffix(std::string_view name, std::string_view marker) {
  constexpr size_t kRandom = 6;
  if (name.size() < marker.size() + kRandom) return false;
  // With marker ".tmp.", the 16 characters of "a.log.tmp.Ab12Cd" split into tail "Ab12Cd" from
  // position 10 and before ".tmp." from position 5.
  std::string_view tail = name.substr(name.size() - kRandom);
  std::string_view before = name.substr(name.size() - kRandom - marker.size(), marker.size());
  if (before != marker) return false;
  for (char c : tail) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

int DeleteMatchingFiles(const std::wstring& folder, const std::function<bool(std::string_view)>& match) {
  const std::string native = NativePath(folder);
  int dirFd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dirFd < 0) return 0;
  // On success the stream owns dirFd and closedir closes it; only a failed fdopendir leaves it to
  // be closed by hand.
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    ::close(dirFd);
    return 0;
  }
  int removed = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == ".." || !match(name)) continue;
    struct stat st;
    // Relative to the folder we opened, never following a link.
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(dirFd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

// stat follows links, so a link to a regular file counts as one.
bool FileExists(const std::wstring& path) {
  struct stat st;
  return ::stat(NativePath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirExists(const std::wstring& path) {
  struct stat st;
  return ::stat(NativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDirectoryW(const std::wstring& path, int mode) {
  const std::string native = NativePath(path);
  if (::mkdir(native.c_str(), static_cast<mode_t>(mode)) == 0) {
    SetLastError(ERROR_SUCCESS);
    return true;
  }
  const int err = errno;
  if (err == EEXIST) {
    SetLastError(ERROR_ALREADY_EXISTS);
    // The name may belong to a plain file: then the answer is false, still with
    // ERROR_ALREADY_EXISTS.
    return DirExists(path);
  }
  // Windows reports a missing parent folder as a missing path.
  SetLastError(err == ENOENT ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(err));
  return false;
}

bool DeleteFileW(const std::wstring& path) {
  if (::unlink(NativePath(path).c_str()) != 0) return Fail();
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool ReadFileBytes(const std::wstring& path, std::string* bytes) {
  int fd = ::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail();
  std::string out;
  struct stat st;
  // The size only saves reallocations. The loop below reads until end of file, so a file that
  // grows meanwhile or reports size 0 is still read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
  // Read straight into the string: route handlers run on web server threads
  // with small stacks, so no big buffer goes on the stack.
  constexpr size_t kPiece = 65536;
  for (;;) {
    const size_t have = out.size();
    // Grows by a full piece, then cuts back to what arrived. If a 100000-byte file comes in full
    // pieces, the reads give 65536, 34464 and 0, and the string ends at 100000.
    out.resize(have + kPiece);
    ssize_t n = ::read(fd, out.data() + have, kPiece);
    if (n < 0) {
      out.resize(have);
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      errno = err;
      return Fail();
    }
    out.resize(have + static_cast<size_t>(n));
    if (n == 0) break;
  }
  ::close(fd);
  if (bytes != nullptr) *bytes = std::move(out);
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool WriteFileAtomic(const std::wstring& path, std::string_view bytes, int mode) {
  const std::string native = NativePath(path);
  // A replaced file keeps its permissions; only a new one takes `mode`.
  mode_t finalMode = static_cast<mode_t>(mode) & 07777;
  struct stat st;
  if (::stat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode)) finalMode = st.st_mode & 07777;

  std::string temp;
  if (!WriteTempBeside(native, bytes, finalMode, &temp)) return FailCreate();
  if (::rename(temp.c_str(), native.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    errno = err;
    return Fail();
  }
  SyncParentDir(native);
  SetLastError(ERROR_SUCCESS);
  return true;
}

// With O_APPEND each write lands at the file's current end. A failure midway can leave part of the
// bytes in the file, and the umask can reduce `mode`, unlike in the temporary-file writers.
bool AppendFileBytes(const std::wstring& path, std::string_view bytes, int mode) {
  int fd = ::open(NativePath(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return FailCreate();
  bool ok = WriteAll(fd, bytes);
  int err = errno;
  ::close(fd);
  if (!ok) {
    errno = err;
    return Fail();
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool WriteFileExclusive(const std::wstring& path, std::string_view bytes, int mode) {
  const std::string native = NativePath(path);
  std::string temp;
  if (!WriteTempBeside(native, bytes, static_cast<mode_t>(mode) & 07777, &temp))
    return FailCreate();
  // link() refuses an existing name, which rename() would replace.
  const bool linked = ::link(temp.c_str(), native.c_str()) == 0;
  // Saved before the unlink, which runs in both cases: after a successful link it removes only the
  // second name, and the content stays reachable under `native`.
  const int err = errno;
  ::unlink(temp.c_str());
  if (!linked) {
    if (err == EEXIST) {
      SetLastError(ERROR_FILE_EXISTS);
      return false;
    }
    errno = err;
    return Fail();
  }
  // Unlike in WriteFileAtomic, a failed folder flush is reported as a failure, although the file
  // already stands under its name by then.
  if (!SyncParentDir(native)) return Fail();
  SetLastError(ERROR_SUCCESS);
  return true;
}

bool MoveFileNoReplace(const std::wstring& from, const std::wstring& to) {
  // The kernel checks for an existing target and renames in one step, so no other process can
  // create `to` in between.
  if (::renameat2(AT_FDCWD, NativePath(from).c_str(), AT_FDCWD, NativePath(to).c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) {
      SetLastError(ERROR_FILE_EXISTS);
      return false;
    }
    return Fail();
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}
