// stdfds.h - the standard descriptors of a program started with one of them
// closed: held on /dev/null before the program opens anything of its own.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

// A program started with standard input, output or error closed (an init
// script's `<&- >&- 2>&-`, a parent that closed them) would hand those
// numbers to the first files and sockets it opens, and what it writes to
// standard output or error (its messages, a map's echo output, the error
// output of the programs it starts) would go into them: its message log, a
// shared file of the temporary directory, a client's connection.  Each
// closed one is opened on /dev/null the other way round (standard input for
// writing only, the other two for reading only), so that using it still
// fails as on a closed descriptor (EBADF) and nothing else takes its number.
// Called first thing in main; plain C as well (the version tool includes it).
static inline void holdStandardDescriptors(void) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number: fd itself, as those below it are open.
    const int got = open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY));
    if (got >= 0 && got != fd) {
      dup2(got, fd);
      close(got);
    }
  }
}
