/*
 * Checks the Win32-style error layer: the last-error value is separate for each thread, and errno
 * values translate to the listed Win32 codes.
 */
#include "platform/wintypes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_ALREADY_EXISTS);
  // Differs from ERROR_SUCCESS, so the check below fails unless the thread really stored its own
  // initial value.
  DWORD seenByOther = 12345;
  std::thread([&] {
    seenByOther = GetLastError();
    SetLastError(ERROR_ACCESS_DENIED);
  }).join();
  EXPECT_EQ(seenByOther, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Leaves this thread's value clear for later tests.
  SetLastError(ERROR_SUCCESS);
}

TEST(LastError, ErrnoMapping) {
  const struct {
    int err;
    DWORD expected;
  } cases[] = {
      {0, ERROR_SUCCESS},
      {ENOENT, ERROR_FILE_NOT_FOUND},
      {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},
      {EEXIST, ERROR_ALREADY_EXISTS},
      {EBADF, ERROR_INVALID_HANDLE},
      {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {EINVAL, ERROR_INVALID_PARAMETER},
      {ENOSPC, ERROR_DISK_FULL},
      {EWOULDBLOCK, ERROR_LOCK_VIOLATION},
      {EIO, ERROR_GEN_FAILURE},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrnoToWin32(c.err), c.expected) << "errno " << c.err;
}
