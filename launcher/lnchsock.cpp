// The launcher's TCP services: ports and buffers, the three listener
// threads with one thread per accepted connection, the readiness wait, the
// send routine with its time-out, the monitor and control client tables and
// the teardown.
#include "lnchsock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "quorthr.h"

namespace {
constexpr const char* kSrc = "lnchsock";

void trace(int line, const char* msg, const char* data = nullptr, long err = 0) {
  fnDoDebug(kSrc, line, err, msg, data, 1);
}

#define logMsg(number, line, ...) lnchSvcLog(number, kSrc, line, __VA_ARGS__)

void sleepMs(long ms) {
  struct timespec ts {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

long monotonicMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Waits on one descriptor with poll, in rounds of at most one second so a
// stop is noticed; returns >0 ready, 0 time-out, -1 error (errno), -3 stop.
int waitFor(int fd, short events, long ms, bool (*stop)()) {
  long end = monotonicMs() + ms;
  for (;;) {
    if (stop != nullptr && stop()) return -3;
    long left = end - monotonicMs();
    if (left <= 0) return 0;
    struct pollfd p {fd, events, 0};
    int rc = poll(&p, 1, static_cast<int>(left < 1000 ? left : 1000));
    if (rc > 0) return rc;
    if (rc < 0 && errno != EINTR) return -1;
  }
}

std::mutex gListenLock;  // the listening-socket variables
std::mutex gServiceLock;
}  // namespace

// ---- globals ------------------------------------------------------------------
uint16_t portno = 2225, portnoMon = 2226, portnoCtrl = 2224, portnoComm = 2227;
int gSock = -1, gSockMon = -1, sockCtrl = -1;
char* lpszstartbuf;
std::vector<std::string> gListenAddresses;
int* pmonSock;
SvcConn** pmonConn;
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
int gCtrlTableMade;
}

extern "C" unsigned GetTickCount(void) {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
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

// ---- thread counting ---------------------------------------------------------------
namespace {
void countServiceThread(int change) {
  EnterCriticalSection(&gmtThreadCount);
  gnAdminThreadNo = gnAdminThreadNo + change;
  LeaveCriticalSection(&gmtThreadCount);
  std::lock_guard<std::mutex> g(gServiceLock);
  gnServiceThreads = gnServiceThreads + change;
}
}  // namespace

void lnchConnThreadEnds() { countServiceThread(-1); }

void* lnchServeConnection(void* arg, const char* service, int (*add)(SvcConn*), int (*remove)(SvcConn*),
                          void (*serve)(SvcConn*)) {
  const int fd = *static_cast<int*>(arg);
  free(arg);
  initThreadSpecificData(nullptr);
  SetSocketOptions(fd);
  SvcConn* c = lnchConnNew(fd);
  if (c != nullptr) add(c);
  logMsg(2116, __LINE__, "%s (%d)", service, fd);
  if (c != nullptr) {
    serve(c);
    // Out of the table first: nobody queues to it once it is closed.
    remove(c);
  }
  lnchConnFree(c);
  close(fd);
  lnchConnThreadEnds();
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
    if (*p == '\0' || *p == ',' || *p == ' ' || *p == '\t') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      if (*p == '\0') break;
      continue;
    }
    cur += *p;
  }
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
    return;
  }
  // No service names are configured for the ports: the defaults apply.
  portno = 2225;
  portnoMon = 2226;
  portnoComm = 2227;
  portnoCtrl = portnoCtrlMP;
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
    gCtrlTableMade = 0;
  }
  FreeEventLogStuff();
  std::lock_guard<std::mutex> g(gListenLock);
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

int Send_Packet(int fd, const void* data, size_t length, int flags, int tag) {
  const int timeout = lnchSendTimeout();
  const auto* p = static_cast<const uint8_t*>(data);
  size_t left = length;
  while (left > 0) {
    // The send is tried first; only a full socket buffer waits, in
    // one-second rounds so that a stop of the services does not sit out a
    // long network time-out.
    ssize_t n = send(fd, p, left, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        int rc = waitFor(fd, POLLOUT, timeout * 1000L, lnchStopNow);
        if (rc <= 0) {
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

// ---- connections and their queues --------------------------------------------------
namespace {
int sendQueued(SvcConn* c);
}
SvcMessage lnchMessageCopy(const void* data, size_t length) {
  SvcMessage m;
  void* copy = malloc(length > 0 ? length : 1);
  if (copy == nullptr) return m;
  memcpy(copy, data, length);
  return lnchMessageTake(copy, length);
}

SvcMessage lnchMessageTake(void* buffer, size_t length) {
  SvcMessage m;
  if (buffer == nullptr) return m;
  try {
    m.data = std::shared_ptr<const uint8_t>(static_cast<const uint8_t*>(buffer),
                                            [](const uint8_t* b) { free(const_cast<uint8_t*>(b)); });
  } catch (const std::bad_alloc&) {
    return m;  // the deleter has freed the buffer
  }
  m.size = length;
  return m;
}

namespace {
// Every connection being served, for the stop; under gConnLock.
std::mutex gConnLock;
std::set<SvcConn*> gConns;
std::atomic<int> gIdleConns;

// Marks its thread idle for as long as it waits for the client.
struct IdleWait {
  IdleWait() { gIdleConns.fetch_add(1); }
  ~IdleWait() { gIdleConns.fetch_sub(1); }
  IdleWait(const IdleWait&) = delete;
  IdleWait& operator=(const IdleWait&) = delete;
};
}  // namespace

SvcConn* lnchConnNew(int fd) {
  auto* c = new (std::nothrow) SvcConn;
  if (c == nullptr) return nullptr;
  c->fd = fd;
  try {
    std::lock_guard<std::mutex> g(gConnLock);
    gConns.insert(c);
  } catch (const std::bad_alloc&) {
    delete c;
    return nullptr;
  }
  return c;
}

void lnchConnFree(SvcConn* c) {
  if (c == nullptr) return;
  {
    std::lock_guard<std::mutex> g(gConnLock);
    gConns.erase(c);
  }
  delete c;
}

int lnchIdleConnections() { return gIdleConns.load(); }

bool lnchWaitConnectionsSent(long ms) {
  const long end = monotonicMs() + ms;
  for (;;) {
    bool waiting = false;
    {
      std::lock_guard<std::mutex> g(gConnLock);
      for (SvcConn* c : gConns) {
        std::lock_guard<std::mutex> q(c->lock);
        if (!c->queue.empty() && sendQueued(c) == 0) waiting = true;
      }
    }
    if (!waiting) return true;
    if (monotonicMs() >= end) return false;
    sleepMs(20);
  }
}

void lnchEndConnections() {
  // Only the receiving side is shut: what was sent stays on its way, and the
  // thread, woken from its receive, sees the stop and closes.
  std::lock_guard<std::mutex> g(gConnLock);
  for (SvcConn* c : gConns) shutdown(c->fd, SHUT_RD);
}

namespace {
// The client has taken nothing for the send time-out while data waited.
bool stalled(const SvcConn* c, long now) {
  return !c->queue.empty() && now - c->lastProgressMs > lnchSendTimeout() * 1000L;
}

// Sends from the queue what goes without waiting (under c->lock): 1 the
// queue is empty, 0 the client's buffer is full, -1 the send failed.
int sendQueued(SvcConn* c) {
  while (!c->queue.empty()) {
    const SvcMessage& m = c->queue.front();
    ssize_t n = send(c->fd, m.data.get() + c->sent, m.size - c->sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    c->sent += static_cast<size_t>(n);
    c->totalSent += static_cast<uint64_t>(n);
    c->lastProgressMs = monotonicMs();
    if (c->sent >= m.size) {
      c->queue.pop_front();
      c->sent = 0;
    }
  }
  return 1;
}

// Appends and sends what goes at once (under c->lock; a send never waits);
// false when full or behind.  *end: the byte count sent once the message
// has gone.
bool pushLocked(SvcConn* c, const SvcMessage& m, bool bounded, long now, uint64_t* end) {
  if (bounded) {
    if (!c->behind && (c->totalQueued - c->totalSent + m.size > kConnQueueMax || stalled(c, now)))
      c->behind = true;
    if (c->behind) return false;
  }
  try {
    c->queue.push_back(m);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (c->queue.size() == 1) c->lastProgressMs = now;
  c->totalQueued += m.size;
  if (end != nullptr) *end = c->totalQueued;
  // A failed send is left to the connection's thread, which meets it too.
  sendQueued(c);
  return true;
}

bool push(SvcConn* c, const SvcMessage& m, bool bounded, uint64_t* end = nullptr) {
  const long now = monotonicMs();
  std::lock_guard<std::mutex> g(c->lock);
  return pushLocked(c, m, bounded, now, end);
}
}  // namespace

bool lnchConnQueue(SvcConn* c, const SvcMessage& m) {
  return c != nullptr && m.data != nullptr && push(c, m, true);
}

int lnchConnFlush(SvcConn* c) {
  std::lock_guard<std::mutex> g(c->lock);
  return sendQueued(c);
}

namespace {
// Tells the owner once that its client fell behind (under c->lock).
bool takeBehind(SvcConn* c) {
  if (!c->behind && stalled(c, monotonicMs())) c->behind = true;
  if (!c->behind || c->behindTold) return false;
  c->behindTold = true;
  return true;
}
}  // namespace

namespace {
// Sends until the connection has sent `target` bytes in all (see
// lnchConnReply).
int sendUntil(SvcConn* c, uint64_t target) {
  for (;;) {
    long idleFor;
    {
      std::lock_guard<std::mutex> g(c->lock);
      if (sendQueued(c) < 0) return -1;
      if (c->totalSent >= target) return 0;
      idleFor = monotonicMs() - c->lastProgressMs;
    }
    const long timeout = lnchSendTimeout() * 1000L;
    if (idleFor > timeout || lnchStopNow()) {
      logMsg(4105, __LINE__, "err=%d socket=%d ret=%d timeout=%d", ETIMEDOUT, c->fd, 0, lnchSendTimeout());
      return -1;
    }
    struct pollfd p {c->fd, POLLOUT, 0};
    long wait = timeout - idleFor;
    if (poll(&p, 1, static_cast<int>(wait < 1000 ? wait + 1 : 1000)) < 0 && errno != EINTR) return -1;
  }
}
}  // namespace

int lnchConnReply(SvcConn* c, const SvcMessage& m) {
  uint64_t target = 0;
  if (m.data == nullptr || !push(c, m, false, &target)) return -1;
  return sendUntil(c, target);
}

bool lnchPeerGone(int err) { return err == ECONNRESET || err == EPIPE || err == ENOTCONN || err == ESHUTDOWN; }

ConnWait lnchConnAwait(SvcConn* c, long ms, bool (*stop)()) {
  for (;;) {
    ConnWait rc = lnchConnWait(c, ms, stop);
    if (rc == CONN_TIMEOUT) continue;  // a silent client stays connected
    if (rc == CONN_ERROR) logMsg(4105, __LINE__, "err=%d socket=%d ret=%d", errno, c->fd, rc);
    return rc;
  }
}

int lnchConnReplyCopy(SvcConn* c, const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint64_t target = 0;
  {
    std::lock_guard<std::mutex> g(c->lock);
    size_t sent = 0;
    if (c->queue.empty()) {
      // Nothing waits before it: the reply goes from the caller's buffer.
      while (sent < length) {
        ssize_t n = send(c->fd, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          return -1;
        }
        sent += static_cast<size_t>(n);
      }
      c->totalQueued += sent;
      c->totalSent += sent;
      if (sent == length) return 0;
    }
    // Only what the client cannot take now is copied, and queued before the
    // lock is left: no other message can come between the reply's parts.
    SvcMessage rest = lnchMessageCopy(bytes + sent, length - sent);
    if (rest.data == nullptr || !pushLocked(c, rest, false, monotonicMs(), &target)) return -1;
  }
  return sendUntil(c, target);
}

namespace {
// Sends what is queued; CONN_READABLE when nothing is left, CONN_TIMEOUT
// when some waits for the client, else CONN_ERROR or CONN_BEHIND.
ConnWait flushForWait(SvcConn* c) {
  std::lock_guard<std::mutex> g(c->lock);
  const int f = sendQueued(c);
  if (f < 0) return lnchPeerGone(errno) ? CONN_CLOSED : CONN_ERROR;
  if (takeBehind(c)) return CONN_BEHIND;
  return f == 0 ? CONN_TIMEOUT : CONN_READABLE;
}
}  // namespace

ConnWait lnchConnWait(SvcConn* c, long ms, bool (*stop)()) {
  const IdleWait idle;
  const long end = monotonicMs() + ms;
  for (;;) {
    if (stop != nullptr && stop()) return CONN_STOP;
    // What other threads queued is sent as the client takes it; they send
    // what goes at once themselves, so the rest waits at most one round.
    const ConnWait f = flushForWait(c);
    if (f == CONN_ERROR || f == CONN_BEHIND || f == CONN_CLOSED) return f;
    long left = end - monotonicMs();
    if (left <= 0) return CONN_TIMEOUT;
    struct pollfd p {c->fd, static_cast<short>(POLLIN | (f == CONN_TIMEOUT ? POLLOUT : 0)), 0};
    int rc = poll(&p, 1, static_cast<int>(left < 1000 ? left : 1000));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return CONN_ERROR;
    }
    if (rc > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) return CONN_READABLE;
  }
}

ConnWait lnchConnReceive(SvcConn* c, void* buffer, size_t size, size_t* have, long ms, bool (*stop)()) {
  if (!c->roundReceive) {
    const int fl = fcntl(c->fd, F_GETFL);
    const struct timeval round {1, 0};
    if (fl < 0 || fcntl(c->fd, F_SETFL, fl & ~O_NONBLOCK) != 0 ||
        setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &round, sizeof round) != 0)
      return CONN_ERROR;
    c->roundReceive = true;
  }
  const IdleWait idle;
  auto* p = static_cast<uint8_t*>(buffer) + *have;
  const size_t room = size - *have;
  // The clock is read only once a round has passed without a request.
  long end = -1;
  for (;;) {
    if (stop != nullptr && stop()) return CONN_STOP;
    const ConnWait f = flushForWait(c);
    if (f == CONN_ERROR || f == CONN_BEHIND || f == CONN_CLOSED) return f;
    int flags = 0;
    bool ready = true;
    if (f == CONN_TIMEOUT) {
      // Data waits for the client: the wait is for either direction.
      struct pollfd pf {c->fd, POLLIN | POLLOUT, 0};
      const int rc = poll(&pf, 1, 1000);
      if (rc < 0 && errno != EINTR) return CONN_ERROR;
      ready = rc > 0 && (pf.revents & (POLLIN | POLLHUP | POLLERR));
      flags = MSG_DONTWAIT;
    }
    if (ready) {
      const ssize_t r = recv(c->fd, p, room, flags);
      if (r > 0) {
        *have += static_cast<size_t>(r);
        return CONN_READABLE;
      }
      if (r == 0 || lnchPeerGone(errno)) return CONN_CLOSED;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return CONN_ERROR;
    }
    const long now = monotonicMs();
    if (end < 0) end = now + ms - 1000;
    if (now >= end) return CONN_TIMEOUT;
  }
}

RecvResult lnchRecvExact(int fd, void* buffer, size_t n, int seconds, bool (*stop)()) {
  size_t got = 0;
  return lnchRecvAtLeast(fd, buffer, n, n, &got, seconds, stop);
}

RecvResult lnchRecvAtLeast(int fd, void* buffer, size_t want, size_t size, size_t* have, int seconds,
                           bool (*stop)()) {
  auto* p = static_cast<uint8_t*>(buffer);
  size_t& got = *have;
  long end = -1;  // the clock is read only once the socket has had to wait
  while (got < want) {
    // What has arrived is taken at once; only an empty socket waits.
    ssize_t r = recv(fd, p + got, size - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0 || lnchPeerGone(errno)) return RECV_CLOSED;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return RECV_ERROR;
    if (stop != nullptr && stop()) return RECV_STOP;
    const long now = monotonicMs();
    if (end < 0) end = now + seconds * 1000L;
    long left = end - now;
    if (left <= 0) return RECV_TIMEOUT;
    int rc = waitFor(fd, POLLIN, left, stop);
    if (rc == -3) return RECV_STOP;
    if (rc == 0) return RECV_TIMEOUT;
    if (rc < 0) return RECV_ERROR;
  }
  return RECV_OK;
}

void SetSocketOptions(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int size = kSendBufSize;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
    logMsg(4105, __LINE__, "bufsize=%d, socket=%d, errno=%d", size, fd, errno);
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
  if (*used >= *allocated - 1) {
    const int grown = *allocated + 10;
    auto* f = static_cast<int*>(realloc(*fds, static_cast<size_t>(grown) * sizeof(int)));
    if (f == nullptr) return 0;
    *fds = f;
    auto* k = static_cast<SvcConn**>(realloc(*conns, static_cast<size_t>(grown) * sizeof(SvcConn*)));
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
  EnterCriticalSection(&gmtMiscMonitor);
  for (int i = 0; pmonConn != nullptr && i < nNumMonSockets; ++i)
    if (pmonSock[i] != -1 && pmonConn[i] != nullptr) lnchConnQueue(pmonConn[i], m);
  LeaveCriticalSection(&gmtMiscMonitor);
}

int AddControlSocket(SvcConn* c) {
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
  SvcMessage m = lnchMessageCopy(data, length);
  EnterCriticalSection(&csCtrlSock);
  for (int i = 0; pctrlConn != nullptr && i < numCtrlSocks; ++i)
    if (pctrlSocks[i] != -1 && pctrlConn[i] != nullptr && pctrlConn[i] != except) lnchConnQueue(pctrlConn[i], m);
  LeaveCriticalSection(&csCtrlSock);
}

// ---- listener threads ---------------------------------------------------------------------
namespace {
struct Service {
  const char* name;        // "status", "monitor", "control" in the texts
  const char* thread;      // listener name in the texts
  const char* sockThread;  // connection-thread name
  const char* createError;
  const char* optionName;  // in the option-failure texts
  uint16_t* port;
  int* sockVar;
  void* (*conn)(void*);
  pthread_t* tid;
  bool linger;
  int* ready;
};

// One address a listener is bound to: what the setting named, and the
// address itself; `every` for the IPv6 any-address that takes IPv4 too.
struct Bound {
  std::string given;
  struct sockaddr_storage addr;
  bool every;
};

std::string numericHost(const struct sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST] = "?";
  getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  return host;
}

bool anyAddress(const struct sockaddr_storage& a) {
  if (a.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr == htonl(INADDR_ANY);
  return a.ss_family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
}

bool sameAddress(const struct sockaddr_storage& a, const struct sockaddr* b) {
  if (a.ss_family != b->sa_family) return false;
  if (a.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(b)->sin_addr.s_addr;
  return memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                &reinterpret_cast<const sockaddr_in6*>(b)->sin6_addr, sizeof(in6_addr)) == 0;
}

// The bound address that already takes what ai names on the port (the same
// address, or an any-address of its family or of both), else null: two
// sockets on one port cannot both listen there.
const Bound* coveredBy(const std::vector<Bound>& bound, const struct addrinfo* ai) {
  for (const Bound& b : bound)
    if (b.every || sameAddress(b.addr, ai->ai_addr) || (anyAddress(b.addr) && b.addr.ss_family == ai->ai_family))
      return &b;
  return nullptr;
}

// Binds one address; the descriptor, -1 when it cannot be bound (logged),
// -2 when the launcher stops meanwhile.  *err: why it failed.
int bindOne(const Service& s, const struct addrinfo* ai, bool every, int* err) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  if (ai->ai_family == AF_INET6) {
    // The wildcard IPv6 socket also takes IPv4 clients; a named IPv6
    // address keeps to IPv6 so its IPv4 twin can be bound beside it.
    int only = every ? 0 : 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  char text[160];
  if (s.linger) {
    struct linger l {1, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) {
      snprintf(text, sizeof text, "Error- %s(): Unable To Set Linger Option.", s.optionName);
      trace(__LINE__, text, nullptr, errno);
    }
  }
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    snprintf(text, sizeof text, "Error- %s(): Unable To Set Port Addr. Reuse Option.", s.optionName);
    trace(__LINE__, text, nullptr, errno);
  }
  for (int attempt = 0;; ++attempt) {
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EADDRINUSE || attempt >= 9) break;
    sleepMs(500);
    if (lnchLauncherStopping()) {
      close(fd);
      return -2;
    }
  }
  *err = errno;
  snprintf(text, sizeof text, "SOCKET: %s(); bind failed", s.thread);
  trace(__LINE__, text, nullptr, *err);
  close(fd);
  return -1;
}

// An address that cannot be listened on: logged once, with the port, the
// address and why, and told on standard error (listeners are made once, at
// the start), where the operator starting the launcher sees it; a host
// without the address's family (IPv6) is only logged.
void reportUnbound(const Service& s, unsigned port, const std::string& host, int err) {
  logMsg(4105, __LINE__, "port %u on %s cannot be bound: %s", port, host.c_str(), strerror(err));
  if (err != EAFNOSUPPORT)
    fprintf(stderr, "launcher: the %s service cannot listen on %s port %u: %s\n", s.name, host.c_str(), port,
            strerror(err));
}

// The listening sockets of every configured address, each address bound
// once.  The addresses that take others in (* first, then the any-address
// of one family) are bound before the rest, so that an address they
// already take is skipped with a warning instead of failing them all.  A
// port of 0 is chosen by the system at the first bind and used for the
// others.
std::vector<int> bindAll(const Service& s, bool* stopped) {
  std::vector<int> fds;
  std::vector<Bound> bound;
  uint16_t port = *s.port;
  std::vector<std::string> order;
  for (int pass = 0; pass < 3; ++pass)
    for (const std::string& a : gListenAddresses) {
      const int rank = a == "*" ? 0 : (a == "::" || a == "0.0.0.0") ? 1 : 2;
      if (rank == pass) order.push_back(a);
    }
  for (const std::string& a : order) {
    const bool every = a == "*";
    bool done = false;
    // The wildcard is asked for as IPv6 first; where IPv6 is not available
    // the IPv4 wildcard serves.
    for (int family : every ? std::vector<int>{AF_INET6, AF_INET} : std::vector<int>{AF_UNSPEC}) {
      struct addrinfo hints {};
      hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
      hints.ai_family = family;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_protocol = IPPROTO_TCP;
      char service[8];
      snprintf(service, sizeof service, "%u", port);
      struct addrinfo* list = nullptr;
      int rc = getaddrinfo(every ? nullptr : a.c_str(), service, &hints, &list);
      if (rc != 0) {
        logMsg(4105, __LINE__, "error %d", rc == EAI_SYSTEM ? errno : rc);
        trace(__LINE__, "SOCKET: address not resolved", a.c_str(), rc);
        continue;
      }
      const Bound* cover = nullptr;
      int err = 0;
      std::string failedHost;
      for (struct addrinfo* ai = list; ai != nullptr && !done; ai = ai->ai_next) {
        if (!every && (cover = coveredBy(bound, ai)) != nullptr) continue;
        const std::string host = every && family == AF_INET6 ? "*" : numericHost(ai->ai_addr, ai->ai_addrlen);
        int fd = bindOne(s, ai, every && family == AF_INET6, &err);
        if (fd == -2) {
          *stopped = true;
          break;
        }
        if (fd < 0) {
          failedHost = host;
          continue;
        }
        struct sockaddr_storage ss {};
        socklen_t len = sizeof ss;
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len);
        if (port == 0)
          port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        bound.push_back(Bound{a, ss, every && family == AF_INET6});
        fds.push_back(fd);
        logMsg(2174, __LINE__, "%s port %u on %s", s.name, port, host.c_str());
        done = true;  // one socket per configured address
      }
      freeaddrinfo(list);
      if (*stopped) break;
      if (done) break;  // the wildcard: IPv4 only when IPv6 failed
      if (cover != nullptr && failedHost.empty()) {
        // Every address it names is bound already.
        if (cover->given == a)
          logMsg(3127, __LINE__, "%s port %u: %s skipped, given twice", s.name, port, a.c_str());
        else
          logMsg(3127, __LINE__, "%s port %u: %s skipped, bound already through %s", s.name, port, a.c_str(),
                 cover->given.c_str());
        done = true;
        break;
      }
      if (!failedHost.empty() && !(every && family == AF_INET6)) reportUnbound(s, port, failedHost, err);
    }
    if (*stopped) break;
  }
  if (*stopped) {
    for (int fd : fds) close(fd);
    fds.clear();
  }
  if (*s.port == 0 && port != 0) logMsg(2106, __LINE__, "%s %u, chosen by the system", s.name, port);
  *s.port = port;
  return fds;
}

void closeListeners(const Service& s, std::vector<int>& fds) {
  std::lock_guard<std::mutex> g(gListenLock);
  for (int fd : fds)
    if (fd != *s.sockVar) close(fd);
  if (*s.sockVar >= 0) close(*s.sockVar);
  *s.sockVar = -1;
  fds.clear();
}

// accept failures that say the process or the system is short of
// descriptors or memory: they last until some are freed.
bool shortage(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

// accept failures after which the service goes on.
bool passingAcceptError(int e) {
  return e == EINTR || e == ECONNABORTED || e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM ||
         e == EPROTO || e == EAGAIN || e == EWOULDBLOCK || e == EPERM || e == ENETDOWN || e == EHOSTUNREACH ||
         e == ENETUNREACH || e == ETIMEDOUT;
}

void* runListener(const Service& s) {
  initThreadSpecificData(nullptr);
  bool stopped = false;
  std::vector<int> fds = bindAll(s, &stopped);
  if (s.ready != nullptr) __atomic_store_n(s.ready, 1, __ATOMIC_RELEASE);
  // A socket that cannot listen is given up; the others serve.
  for (size_t i = 0; i < fds.size();) {
    if (listen(fds[i], 10) == 0) {
      ++i;
      continue;
    }
    const int err = errno;
    struct sockaddr_storage ss {};
    socklen_t len = sizeof ss;
    getsockname(fds[i], reinterpret_cast<struct sockaddr*>(&ss), &len);
    reportUnbound(s, *s.port, numericHost(reinterpret_cast<struct sockaddr*>(&ss), len), err);
    close(fds[i]);
    fds.erase(fds.begin() + static_cast<long>(i));
  }
  if (fds.empty()) {
    countServiceThread(-1);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> g(gListenLock);
    *s.sockVar = fds[0];
  }
  std::vector<struct pollfd> polls(fds.size());
  long shortSince = -1;  // when the descriptor shortage began, -1: none
  while (!lnchLauncherStopping()) {
    for (size_t i = 0; i < fds.size(); ++i) polls[i] = {fds[i], POLLIN, 0};
    // A stop is noticed within a quarter of a second.
    int rc = poll(polls.data(), polls.size(), 250);
    if (rc < 0) {
      if (errno == EINTR) continue;
      logMsg(4105, __LINE__, "error %d", errno);
      char text[96];
      snprintf(text, sizeof text, "Error: %s()- Failed Select.", s.thread);
      trace(__LINE__, text, nullptr, errno);
      break;
    }
    for (size_t i = 0; rc > 0 && i < polls.size() && !lnchLauncherStopping(); ++i) {
      if ((polls[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
      int fd = accept4(polls[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        int e = errno;
        if (shortage(e)) {
          // Logged once for the whole shortage, not at every try.
          if (shortSince < 0) {
            shortSince = monotonicMs();
            logMsg(4155, __LINE__, "error %d (%s): %s port %u; new connections wait until descriptors are free", e,
                   strerror(e), s.name, *s.port);
          }
        } else if (e != EINTR && e != EAGAIN && e != EWOULDBLOCK && e != ECONNABORTED) {
          // A client that went before it was accepted is no error.
          logMsg(4105, __LINE__, "error %d", e);
        }
        if (!passingAcceptError(e)) {
          closeListeners(s, fds);
          countServiceThread(-1);
          return nullptr;
        }
        // Too many open files, an aborted connection or a signal: pause
        // briefly and go on serving.
        if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR) sleepMs(200);
        continue;
      }
      if (shortSince >= 0) {
        logMsg(2175, __LINE__, "%s port %u: connections accepted again after %ld ms", s.name, *s.port,
               monotonicMs() - shortSince);
        shortSince = -1;
      }
      logMsg(2130, __LINE__, "socket %d", fd);
      auto* block = static_cast<int*>(malloc(sizeof(int)));
      THREADSTART t{};
      snprintf(t.szName, sizeof t.szName, "%s", s.sockThread);
      t.start = s.conn;
      t.arg = block;
      t.usPriority = static_cast<uint16_t>(nThreadPriority[0]);
      t.usReserved = 1;
      t.pTid = s.tid;
      // Counted before it starts, so its end can never come first.
      countServiceThread(1);
      if (block == nullptr || (*block = fd, CreateThread(&t) != 0)) {
        countServiceThread(-1);
        free(block);
        close(fd);
        trace(__LINE__, s.createError, nullptr, errno);
        // This client is refused; the service goes on for the next.
        sleepMs(200);
      }
    }
  }
  closeListeners(s, fds);
  countServiceThread(-1);
  return nullptr;
}

// The listener threads are counted in gnAdminThreadNo by the main thread;
// they are counted here as service threads when they start.
void startedListener() {
  std::lock_guard<std::mutex> g(gServiceLock);
  gnServiceThreads = gnServiceThreads + 1;
}
}  // namespace

void* QuorControlProcThread(void*) {
  startedListener();
  InitMapAdapterTraceFlags();
  static const Service s{"control", "QuorControlProcThread", "ControlSockThread",
                         "Error: In Creating ControlSockThread.", "QuorControlSockThread", &portnoCtrl, &sockCtrl, ControlSockThread, &tidControlSockThread, false, nullptr};
  return runListener(s);
}

void* QuorStatProcThread(void*) {
  startedListener();
  static const Service s{"status", "QuorStatProcThread", "StatSockThread", "Error: In Creating StatSock Thread.",
                         "QuorStatSockThread", &portno, &gSock, StatSockThread, &tidStatSockThread, true, nullptr};
  return runListener(s);
}

void* QuorMonProcThread(void*) {
  startedListener();
  static const Service s{"monitor", "QuorMonProcThread", "MonitorSockThread",
                         "Error: In Creating MonitorSockThread.", "QuorMonSockThread", &portnoMon, &gSockMon, MonitorSockThread, &tidMonitorSockThread, false,
                         &gbQuorMonProcIsReady};
  return runListener(s);
}

// ---- service names --------------------------------------------------------------------
int quorGetServiceByName(const char* name, const char* protocol, struct servent** out) {
  constexpr size_t kWork = 512;
  if (out == nullptr || *out != nullptr || name == nullptr) return -1;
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
