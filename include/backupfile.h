// backupfile.h - how a backup file is opened for writing, for the backups of
// file cards and of stream cards alike, and the record of a backup that the
// run of its input may yet take back.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fileappend.h"
#include "writeall.h"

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

// ---- a backup its input's run may yet take back --------------------------------
// A launcher run backs its file input up before its commits; killed before
// they are made, its input runs again and is backed up again.  So that the
// backup then holds the input once, the run leaves beside the backup, from
// the moment it is whole until its commits are made, what it added: the
// backup's file, the range it appended (or that it made the file), and the
// input as it was backed up.  The start-up sweep takes back such a backup of
// a launcher that has ended, when its input still stands as it was (it runs
// again) and nothing was added to the backup since; otherwise it stays.
// ".<backup's name>.<owner>.pending.tmp", the owner the launcher's
// process-and-time digits and a number of the run's.
struct PendingBackup {
  unsigned long long dev = 0, ino = 0;  // the backup's file
  long long from = -1, to = 0;          // the bytes appended; from -1: a file the run made
  unsigned long long inputDev = 0, inputIno = 0;
  long long inputSize = 0, inputModified = 0;
  std::string backup, input;  // paths
};

inline std::string pendingName(const std::string& backup, const std::string& owner) {
  const size_t slash = backup.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  return backup.substr(0, base) + "." + backup.substr(base) + "." + owner + ".pending.tmp";
}

// Written whole under `name` (0600, replacing what stands there); false
// when it cannot be (or a path holds a line break).
inline bool writePending(const std::string& name, const PendingBackup& p) {
  if (p.backup.find('\n') != std::string::npos || p.input.find('\n') != std::string::npos) return false;
  char head[256];
  const int n = snprintf(head, sizeof head, "pending dev=%llu ino=%llu from=%lld to=%lld idev=%llu iino=%llu isize=%lld imod=%lld\n",
                         p.dev, p.ino, p.from, p.to, p.inputDev, p.inputIno, p.inputSize, p.inputModified);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof head) return false;
  const std::string text = head + p.backup + "\n" + p.input + "\nend\n";
  return writeRecordFile(name, text.data(), text.size());
}

// 1 read whole, 0 none or cut short or not this user's own (a stranger's
// file never steers a take-back).
inline int readPending(const std::string& name, PendingBackup* p) {
  const int fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  std::string text;
  if (fstat(fd, &st) == 0 && ownRecordFile(st) && st.st_size < 65536) {
    text.resize(static_cast<size_t>(st.st_size));
    if (read(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) text.clear();
  }
  close(fd);
  const size_t first = text.find('\n');
  const size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
  const size_t third = second == std::string::npos ? second : text.find('\n', second + 1);
  if (third == std::string::npos || text.compare(third + 1, std::string::npos, "end\n") != 0) return 0;
  if (sscanf(text.c_str(), "pending dev=%llu ino=%llu from=%lld to=%lld idev=%llu iino=%llu isize=%lld imod=%lld", &p->dev,
             &p->ino, &p->from, &p->to, &p->inputDev, &p->inputIno, &p->inputSize, &p->inputModified) != 8)
    return 0;
  p->backup = text.substr(first + 1, second - first - 1);
  p->input = text.substr(second + 1, third - second - 1);
  return 1;
}
