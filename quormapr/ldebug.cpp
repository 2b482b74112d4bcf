// The process's diagnostic files and the report hooks.

#include "ldebug.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string_view>

#include "lnchlog.h"
#include "logopen.h"
#include "quorutil.h"

namespace {

constexpr mode_t kFileMode = 0666;

// Opens path read-write, creating it when missing, with mode 0666 less the
// umask.  `handedOver`: a file of one fixed name in the shared temporary
// directory that every process using that directory opens, whoever its user
// (the registry's record files, the abort log, the shared map-debug file):
// it gets exactly 0666 through its descriptor (the umask stays as it is).
// No diagnostic file is ever opened through a symbolic link: one planted in
// its place would have the process write, or change the mode of, whatever
// the link names.
int openDiagnostic(const char *path, bool /*shared*/, bool handedOver) {
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = open(path, flags | O_CREAT | O_EXCL, kFileMode);
    if (fd >= 0) {
      if (handedOver) fchmod(fd, kFileMode);
      return fd;
    }
    if (errno != EEXIST)
      return -1;
    fd = open(path, flags);
    if (fd >= 0 || errno != ENOENT)
      return fd;
    // Removed between the two opens: try again.
  }
  return -1;
}

// <dir>/<name> with one leading '/' of name dropped; false when the joined
// path exceeds 259 characters.
bool joinPath(char (&out)[QUOR_MAX_PATH], const char *dir, const char *name) {
  if (dir == nullptr || name == nullptr)
    return false;
  if (*name == '/')
    ++name;
  int n = snprintf(out, sizeof out, "%s/%s", dir, name);
  return n >= 0 && n < QUOR_MAX_PATH;
}

int closeFd(int *fd) {
  if (fd != nullptr && *fd != -1) {
    close(*fd);
    *fd = -1;
  }
  return 0;
}

}  // namespace

extern "C" {

int openLogFile(const char *path, int flags, mode_t mode) {
  if (path == nullptr || *path == '\0') {
    errno = ENOENT;
    return -1;
  }
  int fd;
  bool created = false;
  // Not blocking: a FIFO in the log's place must not hold up the process.
  do
    fd = logopen::openFollowingTrustedLinks(path, flags, 0600, &created);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A FIFO without a reader, opened for writing only.
    if (errno == ENXIO)
      errno = EINVAL;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode))) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  // The mode is the launcher's to give only to a file it made: an existing
  // one (an administrator's, reached through a link or not) keeps its own.
  if (created && mode != 0)
    fchmod(fd, mode);
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0)
    fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

const char *openLogFileError(int err) {
  if (err == ELOOP && logopen::tRefusedLink != nullptr)
    return logopen::tRefusedLink;
  if (err == EINVAL)
    return "it is not a regular file";
  return strerror(err);
}

int fnOpenDebug(const char *name) {
  if (!gnQuorDoDebug)
    return 0;
  char path[QUOR_MAX_PATH];
  if (!joinPath(path, gpszQuorTmpDir, name))
    return -1;
  return openDiagnostic(path, true, false);
}

int fnCloseDebug(int *fd) {
  if (gnQuorDoDebug)
    closeFd(fd);
  return 0;
}

int fnOpenAbortLog(void) {
  closeFd(&ghQuorAbortLog);
  char path[QUOR_MAX_PATH];
  struct stat st;
  if (gpszQuorTmpDir == nullptr || stat(gpszQuorTmpDir, &st) != 0 || !S_ISDIR(st.st_mode))
    return -1;
  if (!joinPath(path, gpszQuorTmpDir, "zyrAbort.log"))
    return -1;
  ghQuorAbortLog = openDiagnostic(path, true, true);
  return ghQuorAbortLog == -1 ? -1 : 0;
}

void fnDoAbortLog(const char *text) {
  if (ghQuorAbortLog == -1)
    return;
  char when[32] = "";
  time_t now = time(nullptr);
  struct tm tm;
  if (localtime_r(&now, &tm) != nullptr)
    asctime_r(&tm, when);
  lseek(ghQuorAbortLog, 0, SEEK_END);
  std::string_view parts[3] = {when, text != nullptr ? text : "", "\n\n"};
  for (auto part : parts) {
    const char *p = part.data();
    size_t left = part.size();
    while (left > 0) {
      ssize_t n = write(ghQuorAbortLog, p, left);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  closeFd(&ghQuorAbortLog);
}

void fnCloseAbortLog(void) { closeFd(&ghQuorAbortLog); }

int fnOpenTxt(const char *name) {
  char path[QUOR_MAX_PATH];
  if (!joinPath(path, gpszQuorHomeDir, name))
    return -1;
  return openDiagnostic(path, false, false);
}

int fnCloseTxt(int *fd) { return closeFd(fd); }

int fnOpenJodsDebug(const char *path, int inTmp) {
  if (path == nullptr)
    return -1;
  if (!inTmp)
    return openDiagnostic(path, false, false);
  char full[QUOR_MAX_PATH];
  if (!joinPath(full, gpszQuorTmpDir, path))
    return -1;
  return openDiagnostic(full, true, true);
}

int fnCloseJodsDebug(int *fd) { return closeFd(fd); }

int fnOpenShmFile(const char *name) {
  if (!gnQuorDoFileLocks)
    return 0;
  char *path = nullptr;
  if (getQuorTmpDirFile(&path, name) != 0)
    return -1;
  int fd = openDiagnostic(path, true, true);
  free(path);
  // A record file is read and written at fixed offsets: a FIFO, socket or
  // device in its place is refused (EINVAL), never waited on or written into.
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

int fnCloseShmFile(int *fd) {
  if (gnQuorDoFileLocks)
    closeFd(fd);
  return 0;
}

int ReportError(const char *text) { return QKLogMsg(5116, text, -1, "ldebug", 110); }

int DoDebugRM(void) { return 0; }
int DoDebugCM(void) { return 0; }
void DoDebug(void) {}
void DoDebug2(void) {}
void DoDebug3(void) {}
void DoDebug4(void) {}
void DoDebug5(void) {}
void DoDebug6(void) {}

}  // extern "C"
