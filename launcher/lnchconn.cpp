// The services' connections: each accepted client's queue of whole messages,
// the sends and replies through it, the waits for and receives from the
// client, and the socket options of a connection.
#include "lnchsock.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "lnchsock_int.h"

using namespace lnchsock;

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
    int rc;
    {
      // The rest is the client's to send: until it comes the connection is
      // idle, and the stop does not wait for it as for a busy thread.
      const IdleWait idle;
      rc = waitFor(fd, POLLIN, left, stop);
    }
    if (rc == -3) return RECV_STOP;
    if (rc == 0) return RECV_TIMEOUT;
    if (rc < 0) return RECV_ERROR;
  }
  return RECV_OK;
}

namespace {
// TCP keepalive of an accepted connection: probes after a minute of
// silence, four of them 15 s apart.
constexpr int kKeepIdleSeconds = 60, kKeepIntervalSeconds = 15, kKeepCount = 4;
}  // namespace

void SetSocketOptions(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int size = kSendBufSize;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
    logMsg(4105, __LINE__, "bufsize=%d, socket=%d, errno=%d", size, fd, errno);
  // A client that stays connected without a request is served for as long
  // as it likes; one whose host has gone (powered off, its network cut)
  // never closes, and would keep its thread and descriptor while the
  // launcher runs.  The system asks after a silent peer once it has been
  // idle for kKeepIdleSeconds and ends the connection (the receive fails
  // with ETIMEDOUT) when kKeepCount probes kKeepIntervalSeconds apart go
  // unanswered: about two minutes.
  const int keep[][3] = {{SOL_SOCKET, SO_KEEPALIVE, 1},
                         {IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleSeconds},
                         {IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalSeconds},
                         {IPPROTO_TCP, TCP_KEEPCNT, kKeepCount}};
  for (const auto& k : keep)
    if (setsockopt(fd, k[0], k[1], &k[2], sizeof k[2]) != 0) {
      logMsg(4105, __LINE__, "keepalive option %d=%d, socket=%d, errno=%d", k[1], k[2], fd, errno);
      break;
    }
}
