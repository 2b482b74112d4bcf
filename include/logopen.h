// Opening a log file by name, as the message log, the launcher log, the
// exit-status file and the adapter traces are: a symbolic link an
// administrator made in the log's place is followed, one anybody could
// have planted is not.
#ifndef QUOR_LOGOPEN_H
#define QUOR_LOGOPEN_H

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace logopen {

// Why the last refused open of this thread refused a link (errno ELOOP),
// or nullptr when the system's own ELOOP (too many links) stands.
inline thread_local const char *tRefusedLink = nullptr;

constexpr int kMostLinks = 8;
constexpr const char *kLinkInOpenDirectory =
    "it is a symbolic link in a directory other users can write (world-writable or sticky), and such a link is not "
    "followed";
constexpr const char *kLinkOfAnotherUser =
    "it is a symbolic link of another user than the launcher's and the file's, and such a link is not followed";

inline std::string directoryOf(const std::string &name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : name.substr(0, slash);
}

// The name the links at path lead to (each the last part of a name; a
// directory on the way is the system's business), with the owner of each
// link; false with errno, ELOOP and tRefusedLink for a link in a directory
// other users can write.
inline bool followLinks(const char *path, std::string *target, std::vector<uid_t> *owners) {
  std::string name = path;
  for (int links = 0;; ++links) {
    struct stat st;
    if (lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;  // missing: it is made
    if (links == kMostLinks) {
      errno = ELOOP;
      return false;
    }
    const std::string dir = directoryOf(name);
    struct stat ds;
    if (stat(dir.c_str(), &ds) != 0) return false;
    if ((ds.st_mode & (S_IWOTH | S_ISVTX)) != 0) {
      tRefusedLink = kLinkInOpenDirectory;
      errno = ELOOP;
      return false;
    }
    owners->push_back(st.st_uid);
    char to[PATH_MAX];
    const ssize_t n = readlink(name.c_str(), to, sizeof to - 1);
    if (n < 0) return false;
    to[n] = '\0';
    name = to[0] == '/' ? std::string(to) : dir + "/" + to;
  }
  *target = name;
  return true;
}

// Opens path with flags (O_CREAT, O_APPEND, O_TRUNC as the caller asks;
// close-on-exec and not blocking are added), following the links that lead
// to it when each sits in a directory no other user can write and belongs
// to the process's user, the file's owner or root.  *created tells whether
// this open made the file (with createMode less the umask).  O_TRUNC
// empties a regular file only once it is known to be the one to write.
// The descriptor, or -1 with errno (ELOOP with tRefusedLink for a link not
// followed).
inline int openFollowingTrustedLinks(const char *path, int flags, mode_t createMode, bool *created) {
  tRefusedLink = nullptr;
  *created = false;
  const int base = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string target;
    std::vector<uid_t> owners;
    if (!followLinks(path, &target, &owners)) return -1;
    int fd = open(target.c_str(), base);
    if (fd < 0 && errno == ENOENT && (flags & O_CREAT) != 0) {
      fd = open(target.c_str(), base | O_CREAT | O_EXCL, createMode);
      if (fd >= 0) *created = true;
    }
    if (fd < 0) {
      // Made or replaced by a link between the looks: again.  ENOENT is a
      // directory on the way missing (or, without O_CREAT, the file), which
      // another look does not mend.
      if (errno == EEXIST || errno == ELOOP || errno == EINTR) continue;
      return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
      const int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
    for (uid_t owner : owners)
      if (owner != geteuid() && owner != st.st_uid && owner != 0) {
        close(fd);
        tRefusedLink = kLinkOfAnotherUser;
        errno = ELOOP;
        return -1;
      }
    if ((flags & O_TRUNC) != 0 && S_ISREG(st.st_mode) && !*created) (void)ftruncate(fd, 0);
    return fd;
  }
  errno = ELOOP;
  return -1;
}

}  // namespace logopen

#endif
