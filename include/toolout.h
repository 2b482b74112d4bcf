// The output files of the command-line tools (zpfwrite, mapc), which are
// written beside their name and renamed onto it.
#ifndef QUOR_TOOLOUT_H
#define QUOR_TOOLOUT_H

#include <stdio.h>
#include <sys/stat.h>

#include "filekind.h"

// Whether the rename of a new output onto path may replace what is there:
// nothing, a regular file or a link.  Anything else (a device such as
// /dev/null, a FIFO, a directory) would be lost to a regular file: refused,
// said on standard error as `prog`'s.
inline bool outputMayBeReplaced(const char *prog, const char *path) {
  struct stat st;
  if (lstat(path, &st) != 0 || S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))
    return true;
  fprintf(stderr, "%s: %s is %s, not a regular file: it is left as it is and nothing is written\n", prog, path,
          fileKindText(st.st_mode));
  return false;
}

#endif
