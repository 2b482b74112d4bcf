// lnchsock_int.h - helpers shared by the units of the launcher's TCP services
// (lnchsock, lnchconn, lnchlisn).  Not part of any interface.
#ifndef LNCHSOCK_INT_H
#define LNCHSOCK_INT_H

#include "lnchsock.h"

#include <mutex>

namespace lnchsock {
// The three units trace and log under the one source name of the services.
constexpr const char* kSrc = "lnchsock";

inline void trace(int line, const char* msg, const char* data = nullptr, long err = 0) {
  fnDoDebug(kSrc, line, err, msg, data, 1);
}

#define logMsg(number, line, ...) lnchSvcLog(number, kSrc, line, __VA_ARGS__)

void sleepMs(long ms);
long monotonicMs();
// Waits on one descriptor with poll, in rounds of at most one second so a
// stop is noticed; returns >0 ready, 0 time-out, -1 error (errno), -3 stop.
int waitFor(int fd, short events, long ms, bool (*stop)());

extern std::mutex gListenLock;  // the listening-socket variables
extern std::mutex gServiceLock;
// Changes the counts of service threads (gnAdminThreadNo and gnServiceThreads).
void countServiceThread(int change);
}  // namespace lnchsock

#endif
