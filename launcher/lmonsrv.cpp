// The monitor service: one thread per monitor connection (it answers the
// request for the start text that lists the loaded watches), the numbering of
// runs, and the records of every run's start and end queued to each monitor
// client.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lnchsock.h"
#include "lnchwire.h"
#include "quorcard.h"

using namespace lnchwire;

namespace {
constexpr const char* kSrc = "lmonsrv";
constexpr long kWaitMs = 5000;    // one idle wait for a request
constexpr int kBodySeconds = 20;  // the rest of a request, once it begins
size_t gStartTextLen;             // characters of lpszstartbuf

#define logMsg(number, line, ...) lnchSvcLog(number, kSrc, line, __VA_ARGS__)

// A card's source and backup as clients see them: the masked forms the run
// keeps for its aliases, else the watch's display form.
const char* cardSource(const THREADPARAM* r, unsigned card, const CARDINFO& c) {
  const auto* alias = static_cast<const CARDALIAS*>(c.pResourceInfo);
  if (alias != nullptr && alias->pszMasked != nullptr) return alias->pszMasked;
  return lnchCardDisplayName(r->nWatch, card, c.szSource);
}
const char* cardBackup(const CARDINFO& c) {
  const auto* alias = static_cast<const CARDALIAS*>(c.pResourceInfo);
  return alias != nullptr && alias->pszBackup != nullptr ? alias->pszBackup : c.szKText;
}

// The type 3 message: the start text after the launcher's start time and
// the current time.
SvcMessage startTextMessage() {
  const char* text = lpszstartbuf != nullptr ? lpszstartbuf : "";
  const size_t len = lpszstartbuf != nullptr ? gStartTextLen : 0;
  const size_t size = kStartTextOff + len + 1;
  auto* b = static_cast<uint8_t*>(malloc(size));
  if (b == nullptr) return SvcMessage{};
  putMonitorHeader(b, MON_START_TEXT, dwstarttime, static_cast<uint32_t>(len + 1));
  put32(b + kMonitorHeaderSize, GetTickCount());
  memcpy(b + kStartTextOff, text, len + 1);
  return lnchMessageTake(b, size);
}

void serve(SvcConn* c) {
  const int fd = c->fd;
  for (;;) {
    const ConnWait rc = lnchConnAwait(c, kWaitMs, lnchLauncherStopping);
    if (rc == CONN_BEHIND) {
      // Too far behind the runs it is sent: dropped, the others go on.
      logMsg(4105, __LINE__, "err=%d socket=%d ret=%d", ENOBUFS, fd, rc);
      return;
    }
    if (rc != CONN_READABLE) return;
    uint8_t request[kMonitorRequestSize] = {};
    RecvResult r = lnchRecvExact(fd, request, sizeof request, kBodySeconds, lnchLauncherStopping);
    if (r == RECV_CLOSED) logMsg(2133, __LINE__, "no status-sock %d", fd);
    if (r == RECV_ERROR) logMsg(4115, __LINE__, "error %d", errno);
    if (r == RECV_TIMEOUT) logMsg(4105, __LINE__, "err=%d socket=%d ret=%d", ETIMEDOUT, fd, 0);
    if (r != RECV_OK) return;
    if (!lnchMonitorWantsStartText(request, sizeof request)) continue;
    logMsg(1129, __LINE__, "%s", "");
    if (lnchConnReply(c, startTextMessage()) != 0) {
      if (!lnchPeerGone(errno)) logMsg(4114, __LINE__, "error %d", errno);
      return;
    }
  }
}
}  // namespace

int lnchMonitorWantsStartText(const uint8_t* request, size_t length) {
  return length >= 1 && request[0] == '1' ? 1 : 0;
}

void InitStartBuf() {
  // Sized for what it holds: the watch count, then for each watch its map,
  // component and card count, each after a BEL.
  const uint32_t n = se.pWatches != nullptr ? se.dwWatchCount : 0;
  std::string text;
  try {
    text = std::to_string(n);
    for (uint32_t i = 0; i < n; ++i) {
      const EVENT_TRIGGER& w = (*se.pWatches)[i];
      text += '\a';
      text.append(w.mapFile());
      text += '\a';
      text.append(w.szComponent, strnlen(w.szComponent, sizeof w.szComponent));
      text += '\a';
      text += std::to_string(static_cast<unsigned>(w.usInputs) + w.usOutputs);
    }
  } catch (const std::bad_alloc&) {
    logMsg(4113, __LINE__, "init start buf");
    return;
  }
  char* buf = static_cast<char*>(malloc(text.size() + 1));
  if (buf == nullptr) {
    logMsg(4113, __LINE__, "init start buf");
    return;
  }
  memcpy(buf, text.c_str(), text.size() + 1);
  EnterCriticalSection(&gmtMiscMonitor);
  free(lpszstartbuf);
  lpszstartbuf = buf;
  gStartTextLen = text.size();
  LeaveCriticalSection(&gmtMiscMonitor);
}

void SendMonitorInfo(int type, uint32_t count, const void* data) {
  if (lnchStopNow() || data == nullptr || !lnchMonitorClients()) return;
  size_t length;
  if (type == MON_MAP_START && count == 0)
    length = kMapStartRecordSize;
  else if (type == MON_MAP_END && count <= kMonitorMaxCards)
    length = static_cast<size_t>(count) * kCardRecordSize;
  else
    return;
  auto* b = static_cast<uint8_t*>(malloc(kMonitorHeaderSize + length));
  if (b == nullptr) return;
  putMonitorHeader(b, static_cast<MonitorMessage>(type), count, static_cast<uint32_t>(length));
  memcpy(b + kMonitorHeaderSize, data, length);
  lnchBroadcastMonitor(lnchMessageTake(b, kMonitorHeaderSize + length));
}

size_t lnchMonitorEndMessage(const THREADPARAM* r, uint8_t** out) {
  *out = nullptr;
  const auto* run = static_cast<const MAPSTORUN*>(r->pMapRun);
  uint32_t n = 0;
  if (run != nullptr && run->loadOptions.pCards != nullptr && run->loadOptions.nCards > 0)
    n = run->loadOptions.nCards < static_cast<int32_t>(kMonitorMaxCards) ? static_cast<uint32_t>(run->loadOptions.nCards)
                                                                          : kMonitorMaxCards;
  const size_t size = kMonitorHeaderSize + static_cast<size_t>(n) * kCardRecordSize;
  auto* b = static_cast<uint8_t*>(malloc(size));
  if (b == nullptr) return 0;
  putMonitorHeader(b, MON_MAP_END, n, static_cast<uint32_t>(n * kCardRecordSize));
  for (uint32_t i = 0; i < n; ++i) {
    const CARDINFO& c = run->loadOptions.pCards[i];
    uint8_t* rec = b + kMonitorHeaderSize + i * kCardRecordSize;
    putCardRecord(rec, c);
    lnchPutShownText(rec + kCardSourceOff, kCardSourceLen, cardSource(r, i, c));
    lnchPutShownText(rec + kCardBackupOff, kCardBackupLen, cardBackup(c));
  }
  // The run's numbers go over the first record of the message only: the
  // run's own cards keep their bytes, and a run without cards has no record
  // to carry them.
  if (n > 0)
    putCardOverlay(b + kMonitorHeaderSize, r->nInstance, r->dwEndMS, static_cast<uint16_t>(r->nWatch),
                   r->usReturnCode);
  *out = b;
  return size;
}

void DoMonitor(THREADPARAM* r, int start) {
  if (r == nullptr || lnchStopNow()) return;
  if (!start) {
    r->dwEndMS = GetTickCount();
    if (!lnchMonitorClients()) return;
    uint8_t* msg = nullptr;
    const size_t size = lnchMonitorEndMessage(r, &msg);
    if (size > 0) lnchBroadcastMonitor(lnchMessageTake(msg, size));
    return;
  }
  r->dwStartMS = GetTickCount();
  EnterCriticalSection(&gmtMonitor);
  r->dwMapNumber = ++dwMapCount;
  r->dwWatchRunNumber = r->nWatch < kMaxWatches ? static_cast<uint32_t>(++ttr[r->nWatch].nRuns) : 0;
  r->dwEndMS = 0;
  LeaveCriticalSection(&gmtMonitor);
  uint8_t record[kMapStartRecordSize] = {};
  put32(record + kStartSecondsOff, static_cast<uint32_t>(r->tStarted));
  put32(record + kStartWatchOff, r->nWatch);
  put32(record + kStartWatchRunOff, r->dwWatchRunNumber);
  put32(record + kStartInstanceOff, r->nInstance);
  put32(record + kStartMapNumberOff, r->dwMapNumber);
  put32(record + kStartMsOff, r->dwStartMS);
  put32(record + kStartExeFlagsOff, static_cast<uint32_t>(r->nExeFlags));
  const auto* run = static_cast<const MAPSTORUN*>(r->pMapRun);
  if (run != nullptr && run->exeOpts.bAudit)
    lnchPutShownText(record + kStartAuditOff, kStartAuditLen, lnchAuditDisplayName(run));
  SendMonitorInfo(MON_MAP_START, 0, record);
}

void* MonitorSockThread(void* arg) {
  return lnchServeConnection(arg, "monitor", AddMonitorSocket, RemoveMonitorSocket, serve);
}
