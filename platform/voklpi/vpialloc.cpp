// The platform allocator and the legacy create call.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vpiprofile.h"

extern "C" void *GlobalAllocPtr(unsigned /*flags*/, size_t size) { return calloc(1, size != 0 ? size : 1); }

extern "C" int _lcreat(const char *path, int /*flags*/, mode_t mode) {
  if (path == nullptr || *path == '\0') {
    errno = EINVAL;
    return -1;
  }
  // Created without touching the process umask: the new file gets its mode
  // through the descriptor.  An existing file keeps its mode.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fchmod(fd, mode);
      return fd;
    }
    if (errno != EEXIST)
      return -1;
    fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT)
      return fd;
  }
  return -1;
}
