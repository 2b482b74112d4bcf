// The status service: one thread per status connection.  It registers the
// connection as a status client and answers length-prefixed requests: the
// counter record, the reports, thresholds and resource-manager details.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lnchsock.h"
#include "lnchstat.h"
#include "lnchwire.h"
#include "quorrmgr.h"
#include "quorthr.h"

using namespace lnchwire;

namespace {
constexpr const char* kSrc = "lstatsrv";
constexpr long kWaitMs = 20000;   // one idle wait for a request
constexpr int kBodySeconds = 20;  // the rest of a request, once its length is in

#define logMsg(number, line, ...) lnchSvcLog(number, kSrc, line, __VA_ARGS__)

uint32_t upTimeLocked() { return static_cast<uint32_t>(time(nullptr)) - quorStat.dw[QS_START_TIME]; }

typedef void* (*ReportBuilder)(THREADPARAM*, int, int, uint32_t*, uint32_t*);

ReportBuilder builderOf(uint32_t type) {
  switch (type) {
    case STREQ_WATCHES: return DoEventWatches;
    case STREQ_FAILURES: return DoEventFailures;
    case STREQ_RUNNING: return DoEventRunningMaps;
    case STREQ_PENDING: return DoEventInitPending;
    case STREQ_FUNCFAILURES: return DoEventFunctionFailures;
    case STREQ_CONFIG: return DoEventConfig;
    default: return nullptr;
  }
}

// The words the resource manager's statistics fill (21-25) as it last gave
// them: while the launcher stops it is not asked, and the replies show
// these.
constexpr int kRmFirst = QS_RM_PENDINGS, kRmWords = QS_RM_HELD - QS_RM_PENDINGS + 1;
std::atomic<uint32_t> gRmLast[kRmWords];

void rmStats(uint32_t* copy) {
  uint32_t rm[kStatWords];
  for (int k = 0; k < kRmWords; ++k) rm[kRmFirst + k] = gRmLast[k].load(std::memory_order_relaxed);
  if (!lnchLauncherStopping()) {
    RMGetStats(hpt, rm);
    RM_RMGetStats(hrm, rm);
  }
  for (int k = 0; k < kRmWords; ++k) {
    gRmLast[k].store(rm[kRmFirst + k], std::memory_order_relaxed);
    copy[kRmFirst + k] = rm[kRmFirst + k];
  }
}

}  // namespace

void lnchCounterRecord(uint8_t wire[kStatSize]) {
  uint32_t copy[kStatWords];
  EnterCriticalSection(&gmtStatus);
  memcpy(copy, quorStat.dw, sizeof copy);
  LeaveCriticalSection(&gmtStatus);
  rmStats(copy);
  copy[QS_UPTIME] = static_cast<uint32_t>(time(nullptr)) - copy[QS_START_TIME];
  GetCPUandMemUsage(copy);
  for (size_t i = 0; i < kStatWords; ++i) put32(wire + 4 * i, copy[i]);
}

namespace {
// Type 0: the counter record (lnchCounterRecord); false when the send
// failed.
bool sendCounters(SvcConn* c) {
  uint8_t wire[kStatSize];
  lnchCounterRecord(wire);
  if (lnchConnReplyCopy(c, wire, sizeof wire) != 0) {
    if (!lnchPeerGone(errno)) logMsg(4114, __LINE__, "error %d", errno);
    return false;
  }
  return true;
}

// A report: built under its lock, its header rewritten as size, type,
// count, up-time, and sent once the lock is left (a slow client holds up
// nobody else); a header alone when there is nothing in it.
bool sendReport(SvcConn* c, uint32_t type, ReportBuilder build) {
  const bool pending = type == STREQ_PENDING;
  EnterCriticalSection(pending ? &gmtStatInfo : &gmtStatus);
  uint32_t size = 0, count = 0;
  auto* buf = static_cast<uint8_t*>(build(nullptr, 0, 0, &size, &count));
  if (pending) {
    LeaveCriticalSection(&gmtStatInfo);
    EnterCriticalSection(&gmtStatus);
  }
  const uint32_t up = upTimeLocked();
  LeaveCriticalSection(&gmtStatus);
  if (buf == nullptr || size < kReportHeaderSize) {
    free(buf);
    buf = static_cast<uint8_t*>(malloc(kReportHeaderSize));
    size = kReportHeaderSize;
    count = 0;
  }
  SvcMessage m = lnchMessageTake(buf, size);
  if (m.data != nullptr) {
    put32(buf, size);
    put32(buf + 4, type);
    put32(buf + 8, count);
    put32(buf + 12, up);
  }
  if (lnchConnReply(c, m) != 0) {
    if (!lnchPeerGone(errno)) logMsg(4114, __LINE__, "error %d", errno);
    return false;
  }
  return true;
}

// Answers one request (the received bytes start with the type word); false
// when the connection must end.
bool answer(SvcConn* c, int client, const uint8_t* req, size_t n) {
  const uint32_t type = get32(req);
  if (type == STREQ_COUNTERS) return sendCounters(c);
  if (ReportBuilder b = builderOf(type)) return sendReport(c, type, b);
  if (type == STREQ_IGNORED) return true;
  EnterCriticalSection(&gmtStatus);
  DoExtendedEvents(type, req, n, client, upTimeLocked(), 0);
  LeaveCriticalSection(&gmtStatus);
  return true;
}

// What the client has sent and is not yet answered: each receive takes
// what has come (a request, several, or part of one).
struct Received {
  uint8_t data[2 * kRequestMax];
  size_t have = 0;
  void drop(size_t n) {
    memmove(data, data + n, have - n);
    have -= n;
  }
};

// Receives until `want` bytes are in; false (logged) when the connection
// must end.
bool receive(int fd, Received& in, size_t want) {
  const RecvResult r = lnchRecvAtLeast(fd, in.data, want, sizeof in.data, &in.have, kBodySeconds, lnchStopNow);
  if (r == RECV_ERROR) logMsg(4115, __LINE__, "error %d", errno);
  // A request that does not come whole in time leaves the stream out of
  // step with the client's requests: the connection ends.
  if (r == RECV_TIMEOUT) logMsg(4105, __LINE__, "err=%d socket=%d ret=%d", ETIMEDOUT, fd, 0);
  return r == RECV_OK;
}

void serve(SvcConn* c, int client) {
  const int fd = c->fd;
  Received in;
  for (;;) {
    // The rest of a length word that came in part is waited for as the
    // rest of a request is.
    if (in.have > 0 && in.have < 4 && !receive(fd, in, 4)) return;
    if (in.have < 4) {
      const ConnWait rc = lnchConnReceive(c, in.data, sizeof in.data, &in.have, kWaitMs, lnchStopNow);
      // Fallen behind with its unsolicited packets: it gets no more of them
      // (its entry is marked by the next sender); requests are still answered.
      if (rc == CONN_BEHIND) continue;
      // A silent client stays connected, and is no error.
      if (rc == CONN_TIMEOUT) continue;
      if (rc == CONN_ERROR) logMsg(4115, __LINE__, "error %d", errno);
      if (rc != CONN_READABLE) return;
      continue;
    }
    const uint32_t length = get32(in.data);
    // An impossible length: only its word is consumed, the next word is
    // taken as a new length.
    if (length < kRequestMin || length > kRequestMax) {
      in.drop(4);
      continue;
    }
    if (in.have < length && !receive(fd, in, length)) return;
    const size_t body = length - 4;
    // A request without a type word is passed over.
    const bool ok = body < 4 || answer(c, client, in.data + 4, body);
    in.drop(length);
    if (!ok) return;
  }
}
}  // namespace

void* StatSockThread(void* arg) {
  const SvcConnStart start = *static_cast<SvcConnStart*>(arg);
  const int fd = start.fd;
  free(arg);
  initThreadSpecificData(nullptr);
  logMsg(2116, __LINE__, "status (%d)", fd);
  SetSocketOptions(fd);
  SvcConn* c = lnchConnNew(fd);
  const int client = c != nullptr ? lnchAddStatusClient(c) : -1;
  if (client > 0) {
    serve(c, client);
    // No unsolicited sender reaches the connection once its entry is free.
    lnchRemoveStatusClient(client);
    logMsg(2131, __LINE__, "SSSOCKET: closed sock=%d", fd);
  }
  lnchConnFree(c);
  close(fd);
  lnchConnThreadEnds(start.clients);
  return nullptr;
}
