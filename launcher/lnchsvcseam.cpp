// Weak stand-ins for what the services call in units not yet built (see
// lnchsvcseam.h):
//   monitor and control      connections are entered in their client table
//   connections              and kept open; what the client sends is read
//                            and set aside until the commands are served
//   InitMapAdapterTraceFlags nothing to reset yet
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "lnchsock.h"
#include "lnchsvcseam.h"

#define WEAK __attribute__((weak))

namespace {
// Keeps one connection open until its client closes it, an error ends it
// or the launcher stops; what arrives is read and dropped.
void keepConnection(int fd) {
  char scratch[4096];
  while (!lnchLauncherStopping()) {
    struct pollfd p {fd, POLLIN, 0};
    int rc = poll(&p, 1, 1000);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    ssize_t n = recv(fd, scratch, sizeof scratch, 0);
    if (n == 0) break;
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) break;
  }
}

int takeDescriptor(void* arg) {
  int fd = *static_cast<int*>(arg);
  free(arg);
  return fd;
}
}  // namespace

WEAK void InitMapAdapterTraceFlags() {}

namespace {
// One monitor or control connection: entered in its table, kept open, left.
void* serveKept(void* arg, const char* service, int (*add)(int), int (*remove)(int)) {
  int fd = takeDescriptor(arg);
  lnchSvcLog(2116, "lnchsvcseam", __LINE__, "%s (%d)", service, fd);
  SetSocketOptions(fd);
  add(fd);
  keepConnection(fd);
  // The monitor table closes what it removes; anything else is closed here.
  if (!remove(fd) || remove != RemoveMonitorSocket) close(fd);
  lnchConnThreadEnds();
  return nullptr;
}
}  // namespace

WEAK void* MonitorSockThread(void* arg) { return serveKept(arg, "monitor", AddMonitorSocket, RemoveMonitorSocket); }
WEAK void* ControlSockThread(void* arg) { return serveKept(arg, "control", AddControlSocket, RemoveControlSocket); }
