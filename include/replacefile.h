// replacefile.h - a file of the tools (compiled maps, system files) written
// whole under another name beside it and renamed into place.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "filekind.h"
#include "writeall.h"

// Writes size bytes of data as the file path: a launcher that has the old
// file open or mapped keeps it whole, and one that opens the name meanwhile
// finds the old file or the new one, never half of it.  A file it replaces
// keeps its permissions; a new one is made 0644 less the umask.  On failure
// path is as it was, nothing is left beside it, and error says what failed
// (the system's text).
inline bool replaceFileWhole(const std::string& path, const void* data, size_t size, std::string* error) {
  // The rename replaces whatever has the name: what is there and is neither
  // a regular file nor a link (a device such as /dev/null, a FIFO, a
  // directory) is left as it is, and nothing is written.
  struct stat there {};
  if (lstat(path.c_str(), &there) == 0 && !S_ISREG(there.st_mode) && !S_ISLNK(there.st_mode)) {
    if (error != nullptr)
      *error = path + " is " + fileKindText(there.st_mode) + ", not a regular file: it is left as it is and nothing is written";
    return false;
  }
  const std::string tmp = path + ".tmp" + std::to_string(getpid());
  auto fail = [&](const char* what, const std::string& name, int fd) {
    const int e = errno;
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    if (error != nullptr) *error = std::string("cannot ") + what + " " + name + ": " + strerror(e);
    return false;
  };
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int e = errno;
    if (error != nullptr) *error = "cannot create " + tmp + ": " + strerror(e);
    return false;
  }
  struct stat old {};
  if (stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode) && fchmod(fd, old.st_mode & 07777) != 0)
    return fail("keep the permissions of", path, fd);
  if (!writeAll(fd, data, size)) return fail("write", tmp, fd);
  if (fsync(fd) != 0) return fail("write", tmp, fd);
  if (close(fd) != 0) return fail("write", tmp, -1);
  if (rename(tmp.c_str(), path.c_str()) != 0) return fail("replace", path, -1);
  return true;
}
