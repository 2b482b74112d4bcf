// sourcefile.h - the whole of a source file a tool is given (mapc's map
// source, zpfwrite's description) and the open of a file the launcher reads
// at its start (a system file): a regular file only, opened without waiting
// on a FIFO, never a device read for ever.
#pragma once

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "filekind.h"

// `path` opened for reading, when it is a regular file: the descriptor, or
// -1 with *why saying what is wrong ("No such file or directory", "it is
// not a regular file but a FIFO").  Opened without blocking, so that a FIFO
// without a writer is refused at once rather than waited for.
inline int openRegularFile(const char* path, std::string* why) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *why = strerror(errno);
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0)
    *why = strerror(errno);
  else if (!S_ISREG(st.st_mode))
    *why = std::string("it is not a regular file but ") + fileKindText(st.st_mode);
  else
    return fd;
  close(fd);
  return -1;
}

// The text of `path` in *text; false with *why saying what is wrong, as
// openRegularFile says it: a device such as /dev/zero is refused rather
// than read until memory runs out.
inline bool readSourceFile(const char* path, std::string* text, std::string* why) {
  text->clear();
  const int fd = openRegularFile(path, why);
  if (fd < 0) return false;
  bool ok = true;
  char chunk[65536];
  while (ok) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = strerror(errno);
      ok = false;
    } else if (n == 0) {
      break;
    } else {
      text->append(chunk, static_cast<size_t>(n));
    }
  }
  close(fd);
  return ok;
}
