// Preloaded into skyhost by a test: holds fsync of a file whose path holds
// $SKYHARBOR_TEST_FSYNC_MATCH until the test writes a byte to the FIFO
// $SKYHARBOR_TEST_FSYNC_GATE, so that a write to the disk takes as long as
// the test wants. "<gate>.held" appears when an fsync waits there.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int fsync(int fd) {
  static int (*real_fsync)(int);
  if (!real_fsync) real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  const char* match = getenv("SKYHARBOR_TEST_FSYNC_MATCH");
  const char* gate = getenv("SKYHARBOR_TEST_FSYNC_GATE");
  if (match && gate) {
    char link[64];
    char path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n > 0) {
      path[n] = '\0';
      if (strstr(path, match)) {
        char held[PATH_MAX];
        snprintf(held, sizeof held, "%s.held", gate);
        int marker = open(held, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (marker >= 0) close(marker);
        int f = open(gate, O_RDONLY | O_CLOEXEC);
        if (f >= 0) {
          char c;
          while (read(f, &c, 1) < 0) {
          }
          close(f);
        }
      }
    }
  }
  return real_fsync(fd);
}
