// How the kind of a file that is not a regular file is told to an operator.
#ifndef QUOR_FILEKIND_H
#define QUOR_FILEKIND_H

#include <sys/stat.h>

// What a file that is not a regular file is: "a directory", "a FIFO", ...
// (and, for a mode that lstat gave, "a symbolic link").
inline const char *fileKindText(mode_t mode) {
  if (S_ISLNK(mode))
    return "a symbolic link";
  if (S_ISDIR(mode))
    return "a directory";
  if (S_ISFIFO(mode))
    return "a FIFO";
  if (S_ISCHR(mode))
    return "a character device";
  if (S_ISBLK(mode))
    return "a block device";
  if (S_ISSOCK(mode))
    return "a socket";
  return "not a plain file";
}

#endif
