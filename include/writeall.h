// writeall.h - the full write of the system: every byte of a buffer to a
// descriptor, for the launcher, the map-run code and the plug-ins alike.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <unistd.h>

// Writes all of size bytes of data to fd, repeating a write that a signal
// interrupted or that wrote only part; false on an error (errno tells) or a
// write that wrote nothing.
inline bool writeAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
