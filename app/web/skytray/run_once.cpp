/*
 * Opens the lock file once, tries its lock without waiting, and reports another instance only when
 * the lock is held elsewhere. RunOnceStart must come before RunOnceCheck; RunOnceEnd closes the
 * file, which gives up the lock.
 */
#include "app/web/skytray/run_once.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/folders.h"
#include "platform/text.h"

namespace {
int g_fd = -1;
bool g_registered = false;
}  // namespace

void RunOnceStart() {
  if (g_fd >= 0) return;
  std::wstring dir = GetRuntimeDir();
  if (dir.empty()) return;
  std::string path = WideToUtf8(dir) + "/{E8CF2D5A-BC7C-4849-B3ED-7516F707F40D}.lock";
  g_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

void RunOnceEnd() {
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
  g_registered = false;
}

bool RunOnceCheck(uint32_t handle) {
  if (g_fd < 0 || g_registered) return false;
  // Any other failure answers false, so this instance runs unregistered.
  if (::flock(g_fd, LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  g_registered = true;
  // The handle is for whoever looks; the lock is what counts.
  if (::ftruncate(g_fd, 0) == 0) {
    uint32_t v = handle;
    [[maybe_unused]] ssize_t n = ::pwrite(g_fd, &v, sizeof v, 0);
  }
  return false;
}
