// backupfile.h - how a backup file is opened for writing, for the backups of
// file cards and of stream cards alike.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Opens path to write a backup into, never through a link: at its end when
// append is asked and the file is there; otherwise the old backup goes
// first and the file is made exclusively, so that a link planted in its
// place meanwhile is not followed either.  -1 on failure (errno tells).
inline int openBackupFile(const char* path, bool append) {
  struct stat st;
  if (append && stat(path, &st) == 0) {
    const int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && lseek(fd, 0, SEEK_END) < 0) {
      const int err = errno;
      close(fd);
      errno = err;
      return -1;
    }
    return fd;
  }
  unlink(path);
  return open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}
