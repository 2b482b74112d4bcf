// Weak stand-ins for what the services call in units not yet built (see
// lnchsvcseam.h):
//   quorStat                 the counter record (zeros until the counters
//                            are reset by their owner)
//   report builders          failures, running maps, pending requests and
//                            function failures report nothing yet, so their
//                            replies are headers with count 0
//   monitor and control      connections are entered in their client table
//   connections              and kept open; what the client sends is read
//                            and set aside until the commands are served
//   InitMapAdapterTraceFlags nothing to reset yet
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "lnchsock.h"
#include "lnchsvcseam.h"

#define WEAK __attribute__((weak))

WEAK uint32_t quorStat[31];

namespace {
void* nothing(uint32_t* size, uint32_t* count) {
  *size = 0;
  *count = 0;
  return nullptr;
}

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

WEAK void* DoEventFailures(THREADPARAM*, long, int, uint32_t* size, uint32_t* count) { return nothing(size, count); }
WEAK void* DoEventRunningMaps(THREADPARAM*, long, int, uint32_t* size, uint32_t* count) {
  return nothing(size, count);
}
WEAK void* DoEventInitPending(THREADPARAM*, long, int, uint32_t* size, uint32_t* count) {
  return nothing(size, count);
}
WEAK void* DoEventFunctionFailures(THREADPARAM*, long, int, uint32_t* size, uint32_t* count) {
  return nothing(size, count);
}

WEAK void InitMapAdapterTraceFlags() {}

WEAK void* MonitorSockThread(void* arg) {
  int fd = takeDescriptor(arg);
  char text[32];
  snprintf(text, sizeof text, "monitor (%d)", fd);
  QKLogMsg(2116, text, -1, "lnchsvcseam", __LINE__);
  SetSocketOptions(fd);
  AddMonitorSocket(fd);
  keepConnection(fd);
  if (!RemoveMonitorSocket(fd)) close(fd);
  lnchConnThreadEnds();
  return nullptr;
}

WEAK void* ControlSockThread(void* arg) {
  int fd = takeDescriptor(arg);
  char text[32];
  snprintf(text, sizeof text, "control (%d)", fd);
  QKLogMsg(2116, text, -1, "lnchsvcseam", __LINE__);
  SetSocketOptions(fd);
  AddControlSocket(fd);
  keepConnection(fd);
  RemoveControlSocket(fd);
  close(fd);
  lnchConnThreadEnds();
  return nullptr;
}
