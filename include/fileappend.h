// fileappend.h - what the commit of outputs and the file adapter's recovery
// of an interrupted commit share: adding the bytes of a file to the end of a
// target, undone when it cannot complete, and flushing the directory of a
// rename.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "writeall.h"

// Appends every byte of the file `from` to `to` (a descriptor opened with
// O_APPEND whose size before this append is sizeBefore), in chunks of 32768
// bytes; `midway`, when given, is called once after the first chunk.  With
// `sync` the target is flushed to the disk before the append counts as done.
// Returns 0, or the errno of what failed (the source cannot be read, a short
// write, a delayed write error, no memory); then the target is cut back to
// sizeBefore and *restored tells whether that succeeded.
inline int appendFileTo(int to, const char* from, off_t sizeBefore, bool sync, bool* restored,
                        void (*midway)() = nullptr) {
  constexpr size_t kChunk = 32768;
  *restored = true;
  int err = 0;
  const int in = open(from, O_RDONLY | O_CLOEXEC);
  char* buffer = in >= 0 ? static_cast<char*>(malloc(kChunk)) : nullptr;
  if (in < 0) {
    err = errno;
  } else if (!buffer) {
    err = ENOMEM;
  } else {
    for (bool first = true;; first = false) {
      const ssize_t got = read(in, buffer, kChunk);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        err = errno;
        break;
      }
      if (got == 0) break;
      errno = 0;
      if (!writeAll(to, buffer, static_cast<size_t>(got))) {
        err = errno ? errno : EIO;
        break;
      }
      if (first && midway) midway();
    }
  }
  free(buffer);
  if (in >= 0) close(in);
  // Closing a duplicate reports delayed write errors (network file systems)
  // while the target stays open.
  if (err == 0) {
    const int probe = dup(to);
    if (probe < 0 || close(probe) != 0) err = errno ? errno : EIO;
  }
  if (err == 0 && sync && fdatasync(to) != 0) err = errno;
  if (err != 0) *restored = ftruncate(to, sizeBefore) == 0;
  return err;
}

// Flushes the directory of `path` (the directory part of the name, "." for
// none), so that a rename or a new name in it is on the disk.  0, or the
// errno of what failed.
inline int syncDirectory(const char* path) {
  const char* slash = strrchr(path, '/');
  char dir[4096];
  if (!slash) {
    dir[0] = '.';
    dir[1] = '\0';
  } else {
    const size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (n >= sizeof dir) return ENAMETOOLONG;
    memcpy(dir, path, n);
    dir[n] = '\0';
  }
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return err;
}
