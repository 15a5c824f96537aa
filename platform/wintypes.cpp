/*
 * Keeps a Windows-style last error for each thread and translates errno values into the same
 * numbering. The two are not connected: ErrnoToWin32 just returns its answer, so a caller must
 * pass that to SetLastError before GetLastError can report it.
 */
#include "platform/wintypes.h"

#include <cerrno>

namespace {
thread_local DWORD t_lastError = ERROR_SUCCESS;
}  // namespace

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD error) { t_lastError = error; }

DWORD ErrnoToWin32(int err) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
    case ERANGE:
    case EFAULT:
      return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ERROR_DISK_FULL;
    // On Linux EWOULDBLOCK equals EAGAIN, so it maps here too.
    case EAGAIN:
    case EDEADLK:
      return ERROR_LOCK_VIOLATION;
    default:
      return ERROR_GEN_FAILURE;
  }
}
