// sourcefile.h - the whole of a source file a tool is given (mapc's map
// source, zpfwrite's description): a regular file only, read without
// waiting on a FIFO or reading a device for ever.
#pragma once

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "filekind.h"

// The text of `path` in *text; false with *why saying what is wrong ("No
// such file or directory", "it is not a regular file but a FIFO").  Opened
// without blocking, so that a FIFO without a writer is refused at once
// rather than waited for, and a device such as /dev/zero is refused rather
// than read until memory runs out.
inline bool readSourceFile(const char* path, std::string* text, std::string* why) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *why = strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = fstat(fd, &st) == 0;
  if (!ok)
    *why = strerror(errno);
  else if (!S_ISREG(st.st_mode)) {
    *why = std::string("it is not a regular file but ") + fileKindText(st.st_mode);
    ok = false;
  }
  text->clear();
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
