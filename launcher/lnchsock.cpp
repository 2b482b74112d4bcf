// The launcher's TCP services: ports and buffers, the service-thread counts,
// the listen addresses, set-up and teardown, the readiness wait, the send
// routine with its time-out and the monitor and control client tables.
#include "lnchsock.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "lnchsock_int.h"
#include "quorthr.h"

using namespace lnchsock;

namespace lnchsock {
void sleepMs(long ms) {
  struct timespec ts {ms / 1000, (ms % 1000) * 1000000L};
  // An interrupted nanosleep writes the time still left into ts, so the loop sleeps the rest and
  // signals do not shorten the pause.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

long monotonicMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Returns a positive count when fd is ready, 0 on time-out, -1 on a poll error with errno set and
// -3 when stop() says so. With ms of 0 it returns without polling.
int waitFor(int fd, short events, long ms, bool (*stop)()) {
  long end = monotonicMs() + ms;
  for (;;) {
    if (stop != nullptr && stop()) return -3;
    long left = end - monotonicMs();
    if (left <= 0) return 0;
    struct pollfd p {fd, events, 0};
    // Rounds of at most a second let a stop be noticed during a long wait: 2500 ms become 1000,
    // 1000 and 500. A signal ends a round early, and the remaining time is worked out anew.
    int rc = poll(&p, 1, static_cast<int>(left < 1000 ? left : 1000));
    if (rc > 0) return rc;
    if (rc < 0 && errno != EINTR) return -1;
  }
}

std::mutex gListenLock;  // the listening-socket variables
std::mutex gServiceLock;
}  // namespace lnchsock

// ---- globals ------------------------------------------------------------------
uint16_t portno = 2225, portnoMon = 2226, portnoCtrl = 2224, portnoComm = 2227;
int gSock = -1, gSockMon = -1, sockCtrl = -1;
char* lpszstartbuf;
std::vector<std::string> gListenAddresses;
int* pmonSock;
SvcConn** pmonConn;
// The first counts slots handed out, including those freed and marked -1, so it does not fall when
// a client leaves; the second is the allocated size. gmtMiscMonitor guards both, like the tables.
int nNumMonSockets, nMaxNumSocks;
CRITICAL_SECTION csCtrlSock = PTHREAD_MUTEX_INITIALIZER;
int* pctrlSocks;
SvcConn** pctrlConn;
int numCtrlSocks, nmaxCtrlSocks;
pthread_t tidStatSockThread, tidMonitorSockThread, tidControlSockThread;
int gbQuorMonProcIsReady;
int gnStopSocThreadsNow;
pthread_t tidQuorControlThread, tidQuorStatProcThread, tidQuorMonProcThread;
volatile int gnServiceThreads;

namespace {
// Tells the control functions that csCtrlSock may be locked, and the teardown that it must be
// deleted. It says nothing about the table, which can still be null.
int gCtrlTableMade;
}

extern "C" unsigned GetTickCount(void) {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  // The count follows the wall clock and is cut to unsigned, so with 32 bits it wraps after about
  // 49.7 days. Differences taken in unsigned arithmetic stay right across one wrap.
  return static_cast<unsigned>(static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u);
}

void lnchSvcLog(int number, const char* source, int line, const char* fmt, ...) {
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  QKLogMsg(number, text, -1, source, line);
}

bool lnchStopNow() {
  return __atomic_load_n(&gnStopLauncher, __ATOMIC_ACQUIRE) == 1 &&
         __atomic_load_n(&gnStopSocThreadsNow, __ATOMIC_ACQUIRE) == 1;
}
bool lnchLauncherStopping() { return __atomic_load_n(&gnStopLauncher, __ATOMIC_ACQUIRE) == 1; }

namespace {
int gnControlClosing;
}
// A launcher stop alone is not enough: lnchControlCloses() must have run too, and its flag is not
// set back.
bool lnchControlEnds() { return lnchLauncherStopping() && __atomic_load_n(&gnControlClosing, __ATOMIC_ACQUIRE) == 1; }
void lnchControlCloses() { __atomic_store_n(&gnControlClosing, 1, __ATOMIC_RELEASE); }

// ---- thread counting ---------------------------------------------------------------
namespace lnchsock {
// The locks are taken one after the other, not nested. gnServiceThreads comes last, so when
// lnchWaitServiceThreads() sees zero, gnAdminThreadNo is already adjusted.
void countServiceThread(int change) {
  EnterCriticalSection(&gmtThreadCount);
  gnAdminThreadNo = gnAdminThreadNo + change;
  LeaveCriticalSection(&gmtThreadCount);
  std::lock_guard<std::mutex> g(gServiceLock);
  gnServiceThreads = gnServiceThreads + change;
}
}  // namespace lnchsock

void lnchConnThreadEnds(int* clients) {
  if (clients != nullptr) __atomic_sub_fetch(clients, 1, __ATOMIC_SEQ_CST);
  countServiceThread(-1);
}

void* lnchServeConnection(void* arg, const char* service, int (*add)(SvcConn*), int (*remove)(SvcConn*),
                          void (*serve)(SvcConn*)) {
  // Copied out because arg is freed here: this thread owns the socket and arg, which must come
  // from malloc.
  const SvcConnStart start = *static_cast<SvcConnStart*>(arg);
  const int fd = start.fd;
  free(arg);
  initThreadSpecificData(nullptr);
  SetSocketOptions(fd);
  SvcConn* c = lnchConnNew(fd);
  // The result is not used: a connection that finds no table slot is still served, but gets no
  // broadcasts.
  if (c != nullptr) add(c);
  logMsg(2116, __LINE__, "%s (%d)", service, fd);
  if (c != nullptr) {
    serve(c);
    // Out of the table first: nobody queues to it once it is closed.
    remove(c);
  }
  lnchConnFree(c);
  // Closed after the slot is gone, so a new connection with the same descriptor number is not
  // mixed up with this one. The count-down comes last because QuorStatTerminate() may then free
  // the tables.
  close(fd);
  lnchConnThreadEnds(start.clients);
  return nullptr;
}

bool lnchWaitServiceThreads(long ms) {
  long end = monotonicMs() + ms;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(gServiceLock);
      if (gnServiceThreads <= 0) return true;
    }
    if (monotonicMs() >= end) return false;
    sleepMs(50);
  }
}

// ---- listen addresses ------------------------------------------------------------
std::vector<std::string> lnchParseListenAddresses(const char* value) {
  std::vector<std::string> out;
  std::string cur;
  for (const char* p = value ? value : "";; ++p) {
    // The NUL counts as a separator, so the last address is stored before the loop ends. Runs of
    // separators give no empty entries: "a, b" yields two.
    if (*p == '\0' || *p == ',' || *p == ' ' || *p == '\t') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      if (*p == '\0') break;
      continue;
    }
    cur += *p;
  }
  // A missing or blank setting falls back to the two loopback addresses, which reach this host
  // alone.
  if (out.empty()) out = {"::1", "127.0.0.1"};
  return out;
}

std::string lnchLauncherSetting(const char* key) {
  char value[512] = "";
  char work[4096];
  void* prof = szINIfile[0] ? myOpenPrivateProfile(szINIfile, work, sizeof work) : nullptr;
  if (prof != nullptr) {
    myGetPrivateProfileString("Launcher", key, "", value, sizeof value, prof);
    myClosePrivateProfile(prof);
  }
  return value;
}

namespace {
void readListenSetting() {
  gListenAddresses = lnchParseListenAddresses(lnchLauncherSetting("ListenAddress").c_str());
  std::string all;
  for (const std::string& a : gListenAddresses) all += (all.empty() ? "" : ", ") + a;
  trace(__LINE__, "SOCKET: listen addresses", all.c_str());
}
}  // namespace

// ---- set-up -------------------------------------------------------------------------
namespace {
// A client table of `slots` zeroed slots; false when memory is short.
bool makeTable(int** fds, SvcConn*** conns, int* used, int* allocated, int slots) {
  *used = 0;
  *fds = static_cast<int*>(calloc(static_cast<size_t>(slots), sizeof(int)));
  *conns = static_cast<SvcConn**>(calloc(static_cast<size_t>(slots), sizeof(SvcConn*)));
  // One array without the other is of no use, so both are given back. Null pointers are what the
  // add and remove functions test for.
  if (*fds == nullptr || *conns == nullptr) {
    free(*fds);
    free(*conns);
    *fds = nullptr;
    *conns = nullptr;
    *allocated = 0;
    return false;
  }
  *allocated = slots;
  return true;
}

void freeTable(int** fds, SvcConn*** conns, int* used, int* allocated) {
  // Frees the arrays and not the connections, which lnchServeConnection() frees itself. The caller
  // holds the table's lock.
  free(*fds);
  free(*conns);
  *fds = nullptr;
  *conns = nullptr;
  *used = *allocated = 0;
}
}  // namespace

void InitSocketStuff() {
  logMsg(129, __LINE__, "%s", "");
  // Every monitor message is assembled in a buffer of its own, shared by
  // the queues of its clients (no common buffer is held while clients read).
  EnterCriticalSection(&gmtMiscMonitor);
  bool made = makeTable(&pmonSock, &pmonConn, &nNumMonSockets, &nMaxNumSocks, 10);
  LeaveCriticalSection(&gmtMiscMonitor);
  if (!made) {
    logMsg(4113, __LINE__, "monitor socket");
    // Ports, listen addresses and the control table are not set up in this case; gCtrlTableMade
    // stays 0, so control calls return at once.
    return;
  }
  // No service names are configured for the ports: the defaults apply.
  portno = 2225;
  portnoMon = 2226;
  portnoComm = 2227;
  portnoCtrl = portnoCtrlMP;
  // Zero means not configured and keeps the default.
  if (portnoMP != 0) portno = portnoMP;
  if (portnoMonMP != 0) portnoMon = portnoMonMP;
  char host[81] = "";
  gethostname(host, 80);
  host[80] = '\0';
  logMsg(2107, __LINE__, "%s", host);
  logMsg(2106, __LINE__, "status %d, monitor %d, control %d", portno, portnoMon, portnoCtrl);
  readListenSetting();

  InitializeCriticalSection(&csCtrlSock);
  EnterCriticalSection(&csCtrlSock);
  made = makeTable(&pctrlSocks, &pctrlConn, &numCtrlSocks, &nmaxCtrlSocks, 10);
  // Set even when the table could not be made, because the lock exists by now and
  // QuorStatTerminate() has to delete it.
  gCtrlTableMade = 1;
  LeaveCriticalSection(&csCtrlSock);
  if (!made) {
    logMsg(4113, __LINE__, "control socket");
    return;
  }
  InitEventLogStuff();
  logMsg(130, __LINE__, "%s", "");
}

void QuorStatTerminate() {
  // Every listener and connection thread notices the stop within about a
  // second; what they use is freed only once the last of them has ended.
  if (!lnchWaitServiceThreads(15000)) {
    trace(__LINE__, "SOCKET: QuorStatTerminate(); service threads still running, their tables are kept");
    return;
  }
  EnterCriticalSection(&gmtMiscMonitor);
  freeTable(&pmonSock, &pmonConn, &nNumMonSockets, &nMaxNumSocks);
  free(lpszstartbuf);
  lpszstartbuf = nullptr;
  LeaveCriticalSection(&gmtMiscMonitor);
  if (gCtrlTableMade) {
    EnterCriticalSection(&csCtrlSock);
    freeTable(&pctrlSocks, &pctrlConn, &numCtrlSocks, &nmaxCtrlSocks);
    LeaveCriticalSection(&csCtrlSock);
    DeleteCriticalSection(&csCtrlSock);
    // With the flag down, later control calls turn back before they touch the deleted lock.
    gCtrlTableMade = 0;
  }
  FreeEventLogStuff();
  std::lock_guard<std::mutex> g(gListenLock);
  // A negative value marks a socket that is not open; setting -1 keeps a second call from closing
  // a reused descriptor number.
  for (int* s : {&gSock, &gSockMon, &sockCtrl}) {
    if (*s >= 0) close(*s);
    *s = -1;
  }
}

// ---- readiness wait and send ----------------------------------------------------------
int lnchParseSendTimeout(const char* value) {
  if (value == nullptr || *value == '\0') return 5;
  char* end = nullptr;
  long n = strtol(value, &end, 10);
  // The whole text must be a number from 30 to 300. "60" gives 60, while "20", "400" and "60s"
  // give the default of 5.
  return *end == '\0' && n >= 30 && n <= 300 ? static_cast<int>(n) : 5;
}

int lnchSendTimeout() {
  static const int timeout = lnchParseSendTimeout(getenv("TIMEOUT_SLOWNET"));
  return timeout;
}

int quorSocketReady(int fd, int direction, long seconds, long microseconds) {
  if (direction != 1 && direction != 2) {
    // A caller's mistake ends that call, not the launcher.
    logMsg(4105, __LINE__, "quorSocketReady unsupported type");
    errno = EINVAL;
    return -1;
  }
  // Microseconds are rounded down to milliseconds: 2 s and 500000 us make 2500 ms, while 999 us
  // alone become a look without waiting.
  long ms = seconds * 1000 + microseconds / 1000;
  for (;;) {
    struct pollfd p {fd, static_cast<short>(direction == 1 ? POLLIN : POLLOUT), 0};
    int rc = poll(&p, 1, static_cast<int>(ms));
    if (rc < 0 && errno == EINTR) {
      logMsg(4105, __LINE__, "quorSocketReady -- EINTR");
      continue;
    }
    return rc;
  }
}

// Returns 0 when all bytes are handed over and -1 otherwise. Part of the packet may have gone out
// before a failure, so a fresh packet cannot simply follow on the same stream.
int Send_Packet(int fd, const void* data, size_t length, int flags, int tag) {
  const int timeout = lnchSendTimeout();
  const auto* p = static_cast<const uint8_t*>(data);
  size_t left = length;
  while (left > 0) {
    // The send is tried first; only a full socket buffer waits, in
    // one-second rounds so that a stop of the services does not sit out a
    // long network time-out.
    ssize_t n = send(fd, p, left, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
    // MSG_NOSIGNAL makes a closed peer show up here as an error instead of a signal that would end
    // the process.
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The time-out runs anew for each full buffer, so a slow but moving client can take longer
        // than that in total.
        int rc = waitFor(fd, POLLOUT, timeout * 1000L, lnchStopNow);
        if (rc <= 0) {
          // A time-out sets no errno, so ETIMEDOUT is put in for the log; ret=-3 stands for a
          // stop.
          logMsg(4105, __LINE__, "err=%d socket=%d ret=%d timeout=%d", rc == 0 ? ETIMEDOUT : errno, fd, rc,
                 timeout);
          return -1;
        }
        continue;
      }
      if (!lnchPeerGone(errno)) logMsg(4105, __LINE__, "ERR = %d Line=%d", errno, tag);
      return -1;
    }
    if (static_cast<size_t>(n) == left) return 0;
    logMsg(1128, __LINE__, "SENDMORE = %d size=%d sock=%d Line=%d", static_cast<int>(n), static_cast<int>(left), fd,
           tag);
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// ---- monitor and control client tables -----------------------------------------------
namespace {
// Adds c to a table: the first free slot in use, else appended, growing by
// 10 slots when the slots in use reach the allocated count minus 1.
int tableAdd(int** fds, SvcConn*** conns, int* used, int* allocated, SvcConn* c) {
  if (*fds == nullptr || *conns == nullptr) return 0;
  for (int i = 0; i < *used; ++i)
    if ((*fds)[i] == -1) {
      (*fds)[i] = c->fd;
      (*conns)[i] = c;
      return 1;
    }
  // With 10 slots allocated, the tenth client finds 9 in use and makes the table grow to 20.
  if (*used >= *allocated - 1) {
    const int grown = *allocated + 10;
    auto* f = static_cast<int*>(realloc(*fds, static_cast<size_t>(grown) * sizeof(int)));
    if (f == nullptr) return 0;
    *fds = f;
    auto* k = static_cast<SvcConn**>(realloc(*conns, static_cast<size_t>(grown) * sizeof(SvcConn*)));
    // The larger fds array is already stored, since realloc gave up the old one. allocated keeps
    // its old value, so both arrays hold at least that many slots and a later add can try again.
    if (k == nullptr) return 0;
    *conns = k;
    memset(f + *allocated, 0, 10 * sizeof(int));
    memset(k + *allocated, 0, 10 * sizeof(SvcConn*));
    *allocated = grown;
  }
  (*fds)[*used] = c->fd;
  (*conns)[*used] = c;
  ++*used;
  return 1;
}

int tableRemove(int* fds, SvcConn** conns, int used, const SvcConn* c) {
  if (fds == nullptr || conns == nullptr) return 0;
  // Matched by pointer, as descriptor numbers are reused. The slot is marked free and left in
  // place for tableAdd(), so the other clients do not move.
  for (int i = 0; i < used; ++i)
    if (conns[i] == c && fds[i] != -1) {
      fds[i] = -1;
      conns[i] = nullptr;
      return 1;
    }
  return 0;
}
}  // namespace

int AddMonitorSocket(SvcConn* c) {
  EnterCriticalSection(&gmtMiscMonitor);
  int ok = tableAdd(&pmonSock, &pmonConn, &nNumMonSockets, &nMaxNumSocks, c);
  LeaveCriticalSection(&gmtMiscMonitor);
  if (!ok) logMsg(4123, __LINE__, "monitor socket");
  return ok;
}

int RemoveMonitorSocket(SvcConn* c) {
  EnterCriticalSection(&gmtMiscMonitor);
  int found = tableRemove(pmonSock, pmonConn, nNumMonSockets, c);
  LeaveCriticalSection(&gmtMiscMonitor);
  return found;
}

bool lnchMonitorClients() {
  EnterCriticalSection(&gmtMiscMonitor);
  bool any = false;
  for (int i = 0; pmonSock != nullptr && i < nNumMonSockets && !any; ++i) any = pmonSock[i] != -1;
  LeaveCriticalSection(&gmtMiscMonitor);
  return any;
}

void lnchBroadcastMonitor(const SvcMessage& m) {
  // Queued under the lock: a connection leaves the table under the same lock before it is freed,
  // so none can vanish during the loop.
  EnterCriticalSection(&gmtMiscMonitor);
  for (int i = 0; pmonConn != nullptr && i < nNumMonSockets; ++i)
    if (pmonSock[i] != -1 && pmonConn[i] != nullptr) lnchConnQueue(pmonConn[i], m);
  LeaveCriticalSection(&gmtMiscMonitor);
}

int AddControlSocket(SvcConn* c) {
  // Tested before the lock is taken, since the lock is deleted at teardown.
  if (!gCtrlTableMade) return 0;
  EnterCriticalSection(&csCtrlSock);
  int ok = tableAdd(&pctrlSocks, &pctrlConn, &numCtrlSocks, &nmaxCtrlSocks, c);
  LeaveCriticalSection(&csCtrlSock);
  return ok;
}

int RemoveControlSocket(SvcConn* c) {
  if (!gCtrlTableMade) return 0;
  EnterCriticalSection(&csCtrlSock);
  int found = tableRemove(pctrlSocks, pctrlConn, numCtrlSocks, c);
  LeaveCriticalSection(&csCtrlSock);
  return found;
}

void SendControlUpdate(const SvcConn* except, const void* data, size_t length) {
  if (!gCtrlTableMade) return;
  // One message is made before the lock is taken and then queued to the receivers. A null except
  // leaves nobody out.
  SvcMessage m = lnchMessageCopy(data, length);
  EnterCriticalSection(&csCtrlSock);
  for (int i = 0; pctrlConn != nullptr && i < numCtrlSocks; ++i)
    if (pctrlSocks[i] != -1 && pctrlConn[i] != nullptr && pctrlConn[i] != except) lnchConnQueue(pctrlConn[i], m);
  LeaveCriticalSection(&csCtrlSock);
}

// ---- service names --------------------------------------------------------------------
int quorGetServiceByName(const char* name, const char* protocol, struct servent** out) {
  constexpr size_t kWork = 512;
  if (out == nullptr || *out != nullptr || name == nullptr) return -1;
  // The entry's strings and lists are stored in the 512 bytes behind it. The caller has one block
  // to free and must not use a copy of the struct after that.
  auto* record = static_cast<struct servent*>(malloc(sizeof(struct servent) + kWork));
  if (record == nullptr) {
    fnDoDebug(kSrc, __LINE__, errno, "Error: quorGetServiecByName() - pQuorSe 'malloc' Error.", nullptr, 1);
    return -1;
  }
  struct servent* found = nullptr;
  char* work = reinterpret_cast<char*>(record + 1);
  if (getservbyname_r(name, protocol, record, work, kWork, &found) != 0 || found == nullptr) {
    char text[300];
    snprintf(text, sizeof text, "Error: GetServiceByName(): [%.256s]", name);
    fnDoDebug(kSrc, __LINE__, 0, text, nullptr, 1);
    free(record);
    return -1;
  }
  *out = record;
  return 0;
}
