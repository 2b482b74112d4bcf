// Event reporting: the table of connected status clients with their
// subscriptions and thresholds, the unsolicited packets queued to them (state
// changes, threshold crossings, map failures, resource-manager details), the
// extended status requests, the event recorders behind the status reports
// (running maps, failed runs, function failures) with the trigger pause at the
// pending high mark, and the reports computed on demand (pending requests,
// watches, configuration).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lnchsock.h"
#include "lnchstat.h"
#include "lnchwire.h"
#include "quormask.h"
#include "quorrmgr.h"
#include "quorstop.h"
#include "success.h"

using namespace lnchwire;

namespace {
constexpr const char* kSrc = "lnchevnt";
int gEventLogReady;

void logText(int number, int line, const char* text) { QKLogMsg(number, text, -1, kSrc, line); }

// Growing report buffer that starts with the 16-byte header.
struct Report {
  uint8_t* buf = nullptr;
  size_t size = 0, cap = 0;
  bool failed = false;
  uint8_t* grow(size_t n) {
    if (failed) return nullptr;
    if (size + n > cap) {
      size_t c = cap ? cap : 4096;
      while (c < size + n) c *= 2;
      auto* b = static_cast<uint8_t*>(realloc(buf, c));
      if (b == nullptr) {
        failed = true;
        return nullptr;
      }
      buf = b;
      cap = c;
    }
    uint8_t* p = buf + size;
    memset(p, 0, n);
    size += n;
    return p;
  }
  // Hands the buffer over with its header (size, count, 8 bytes of 0).
  void* finish(uint32_t count, uint32_t* outSize, uint32_t* outCount, const char* failText) {
    if (failed || count == 0) {
      if (failed) logText(4122, __LINE__, failText);
      free(buf);
      return nullptr;
    }
    put32(buf, static_cast<uint32_t>(size));
    put32(buf + 4, count);
    *outSize = static_cast<uint32_t>(size);
    *outCount = count;
    return buf;
  }
};

bool appendCard(Report& r, uint32_t flag, unsigned type, const char* name) {
  uint8_t* p = r.grow(kEventCardRecordSize);
  if (p == nullptr) return false;
  put32(p + kCardFlagOff, flag);
  char adapter[kCardAdapterLen] = "";
  GetAdptString(adapter, static_cast<unsigned short>(type), 2, static_cast<int>(kCardAdapterLen), nullptr);
  adapter[kCardAdapterLen - 1] = '\0';
  putText(p + kCardAdapterOff, kCardAdapterLen, adapter, 10);
  lnchPutShownText(p + kCardNameOff, kCardNameLen, name, kCardNameMax);
  return true;
}

// The cards of a request, inputs first: flag 1 for an input that has not
// arrived when `arrival` is set, else 0.
bool appendRequestCards(Report& r, const THREADPARAM* q, bool arrival) {
  const unsigned n = static_cast<unsigned>(q->usInputs) + q->usOutputs;
  for (unsigned c = 0; c < n && q->pCardIO != nullptr; ++c) {
    const THREADIO& io = q->pCardIO[c];
    const uint32_t flag = arrival && c < q->usInputs && !io.bPresent ? 1 : 0;
    if (!appendCard(r, flag, io.usType, lnchCardDisplayName(q->nWatch, c, io.szName))) return false;
  }
  return true;
}

MonitorClientEntry* findClient(int client) {
  for (int i = 0; pti != nullptr && i < nNumPTIs; ++i)
    if (pti[i].nClient == client && pti[i].nSocket != -1 && pti[i].pConn != nullptr) return &pti[i];
  return nullptr;
}

// Queues to a client's connection; a client that has fallen behind gets no
// more unsolicited packets (its requests are still answered).
void sendToClient(MonitorClientEntry& e, const SvcMessage& m) {
  if (!lnchConnQueue(e.pConn, m)) e.nSocket = -1;
}

bool live(const MonitorClientEntry& e) { return e.nSocket != -1 && e.pConn != nullptr; }
}  // namespace

void lnchPutShownText(uint8_t* p, size_t field, const char* text, size_t maxChars) {
  try {
    putText(p, field, MaskSecretsText(text != nullptr ? text : "").c_str(), maxChars);
  } catch (const std::bad_alloc&) {
    putText(p, field, "");  // shown empty rather than unmasked
  }
}

const char* lnchCardDisplayName(unsigned watch, unsigned card, const char* name) {
  if (se.pWatches != nullptr && watch < se.dwWatchCount && ttr[watch].pCardNames != nullptr) {
    const EVENT_TRIGGER& w = (*se.pWatches)[watch];
    if (card < static_cast<unsigned>(w.usInputs) + w.usOutputs && ttr[watch].pCardNames[card].pszMasked != nullptr)
      return ttr[watch].pCardNames[card].pszMasked;
  }
  return name != nullptr ? name : "";
}

MonitorClientEntry* pti;
int nNumPTIs;

// ---- lists behind the reports ----------------------------------------------------
// Failed runs and function failures (under gmtStatus); slot 0 of each is a
// zeroed placeholder, so a report lists slots 1 to count - 1.
ERRORSTATINFO* pesi;
uint32_t pesiCnt;
FunctionFailureRecord* pffi;
uint32_t pffiCnt;
// Running maps (under gmtRunMap).
RunningMapSlot* prunmapi;
uint32_t prunmapCnt, prunmapAlloced;

uint32_t gnFailuresKept = 1000;

namespace {
uint32_t pesiCap, pffiCap;
// Whether the list of failed runs and that of function failures have been
// said to drop their oldest records (once each in a launcher's life).
bool pesiFullTold, pffiFullTold;

void resetClients(int ready) {
  EnterCriticalSection(&gmtPTI);
  free(pti);
  pti = nullptr;
  nNumPTIs = 0;
  gEventLogReady = ready;
  LeaveCriticalSection(&gmtPTI);
}

// Appends one record to a list that doubles as it grows; false (and the
// list as it was) when it cannot grow.
template <typename T>
bool appendRecord(T** list, uint32_t* count, uint32_t* cap, const T& record) {
  if (*list == nullptr) return false;
  if (*count == *cap) {
    const uint32_t grown = *cap * 2;
    auto* t = static_cast<T*>(realloc(*list, sizeof(T) * grown));
    if (t == nullptr) return false;
    *list = t;
    *cap = grown;
  }
  (*list)[(*count)++] = record;
  return true;
}

// Appends as appendRecord, keeping the newest gnFailuresKept records after
// the placeholder: a watch that fails for months does not grow the list
// without end.  The first record dropped is said once (3140, `what`); the
// counter words of the status record keep the number of every failure, so
// a report shows how many of them it still holds.
template <typename T>
bool appendKept(T** list, uint32_t* count, uint32_t* cap, const T& record, bool* told, const char* what) {
  const uint32_t kept = gnFailuresKept > 0 ? gnFailuresKept : 1;
  if (*list == nullptr || *count == 0 || *count - 1 < kept) return appendRecord(list, count, cap, record);
  memmove(*list + 1, *list + 2 + (*count - 1 - kept), sizeof(T) * (kept - 1));
  *count = kept + 1;
  (*list)[kept] = record;
  if (!*told) {
    *told = true;
    char text[96];
    snprintf(text, sizeof text, "%s: the newest %u kept", what, kept);
    logText(3140, __LINE__, text);
  }
  return true;
}

void freeLists() {
  EnterCriticalSection(&gmtStatus);
  free(pesi);
  free(pffi);
  pesi = nullptr;
  pffi = nullptr;
  pesiCnt = pffiCnt = pesiCap = pffiCap = 0;
  pesiFullTold = pffiFullTold = false;
  LeaveCriticalSection(&gmtStatus);
  EnterCriticalSection(&gmtRunMap);
  free(prunmapi);
  prunmapi = nullptr;
  prunmapCnt = prunmapAlloced = 0;
  LeaveCriticalSection(&gmtRunMap);
}
}  // namespace

int InitEventLogStuff() {
  freeLists();
  // The test build can keep fewer, so that a test fills a list in seconds.
  gnFailuresKept = QUOR_TEST_SECONDS("failures.kept", gnFailuresKept);
  EnterCriticalSection(&gmtStatus);
  pesi = static_cast<ERRORSTATINFO*>(calloc(16, sizeof(ERRORSTATINFO)));
  pesiCnt = 1;
  pesiCap = 16;
  if (pesi == nullptr) {
    pesiCnt = pesiCap = 0;
    logText(4122, __LINE__, "errorstatinfo");
  }
  pffi = pesi != nullptr ? static_cast<FunctionFailureRecord*>(calloc(16, sizeof(FunctionFailureRecord))) : nullptr;
  pffiCnt = 1;
  pffiCap = 16;
  if (pffi == nullptr) {
    pffiCnt = pffiCap = 0;
    if (pesi != nullptr) logText(4122, __LINE__, "functionfailinfo");
  }
  const bool ready = pffi != nullptr;
  LeaveCriticalSection(&gmtStatus);
  if (ready) {
    EnterCriticalSection(&gmtRunMap);
    prunmapi = static_cast<RunningMapSlot*>(calloc(100, sizeof(RunningMapSlot)));
    prunmapCnt = 0;
    prunmapAlloced = prunmapi != nullptr ? 100 : 0;
    LeaveCriticalSection(&gmtRunMap);
    if (prunmapi == nullptr) logText(4122, __LINE__, "runmap statinfo");
  }
  resetClients(1);
  return 1;
}

// gmtPTI itself stays: it belongs to the launcher's set of locks, which the
// process exit deletes.
void FreeEventLogStuff() {
  resetClients(0);
  freeLists();
}

int lnchAddStatusClient(SvcConn* c) {
  EnterCriticalSection(&gmtPTI);
  int index = -1;
  if (gEventLogReady) {
    for (int i = 0; i < nNumPTIs; ++i)
      if (pti[i].nClient == -1) {
        index = i;
        break;
      }
    if (index < 0) {
      auto* t = static_cast<MonitorClientEntry*>(realloc(pti, (static_cast<size_t>(nNumPTIs) + 1) * sizeof *pti));
      if (t != nullptr) {
        pti = t;
        index = nNumPTIs++;
      }
    }
  }
  if (index < 0) {
    LeaveCriticalSection(&gmtPTI);
    logText(4123, __LINE__, "threshinfo");
    return -1;
  }
  MonitorClientEntry& e = pti[index];
  memset(&e, 0, sizeof e);
  e.nSocket = c->fd;
  e.bStateChange = 1;
  e.bMapFailure = 1;
  e.nClient = index + 1;
  e.pConn = c;
  LeaveCriticalSection(&gmtPTI);
  return index + 1;
}

void lnchRemoveStatusClient(int client) {
  EnterCriticalSection(&gmtPTI);
  for (int i = 0; pti != nullptr && i < nNumPTIs; ++i)
    if (pti[i].nClient == client) {
      pti[i].nSocket = -1;
      pti[i].nClient = -1;
      pti[i].pConn = nullptr;
      break;
    }
  LeaveCriticalSection(&gmtPTI);
}

int SendStateChange(int state) {
  uint8_t pkt[kStatePacketSize];
  put32(pkt, kStatePacketSize);
  put32(pkt + 4, kPacketState);
  put32(pkt + 8, static_cast<uint32_t>(state));
  const SvcMessage m = lnchMessageCopy(pkt, sizeof pkt);
  EnterCriticalSection(&gmtPTI);
  for (int i = 0; pti != nullptr && i < nNumPTIs; ++i)
    if (live(pti[i]) && pti[i].bStateChange) sendToClient(pti[i], m);
  LeaveCriticalSection(&gmtPTI);
  return 1;
}

int SendThresholdInfo(int kind, uint32_t value) {
  if (kind < 1 || kind > 4) return 1;
  const int k = kind - 1;
  uint8_t pkt[kThresholdPacketSize];
  put32(pkt, kThresholdPacketSize);
  put32(pkt + 4, kPacketThreshold);
  put32(pkt + 8, static_cast<uint32_t>(kind));
  put32(pkt + 12, value);
  SvcMessage m;
  EnterCriticalSection(&gmtPTI);
  for (int i = 0; pti != nullptr && i < nNumPTIs; ++i) {
    MonitorClientEntry& e = pti[i];
    if (!live(e)) continue;
    const uint32_t low = e.dwThresh[k][0], high = e.dwThresh[k][1], notify = e.dwThresh[k][2];
    bool changed = false, send = false;
    if (low != 0) {
      if (value <= low && e.bMet[k][0] == 0) {
        e.bMet[k][0] = 1;
        changed = true;
        send = notify == 3 || notify == 4;
      } else if (value > low && e.bMet[k][0] == 1) {
        e.bMet[k][0] = 0;
        changed = true;
        send = notify == 4;
      }
    }
    if (!changed && high != 0) {
      if (value >= high && e.bMet[k][1] == 0) {
        e.bMet[k][1] = 1;
        send = notify >= 1 && notify <= 4;
      } else if (value < high && e.bMet[k][1] == 1) {
        e.bMet[k][1] = 0;
        send = notify == 2 || notify == 4;
      }
    }
    if (!send) continue;
    char text[128];
    snprintf(text, sizeof text, "val = %u, low = %u, high = %u, notify = %u, pbhmet = %u", value, low, high, notify,
             e.bMet[k][1]);
    logText(2148, __LINE__, text);
    if (m.data == nullptr) m = lnchMessageCopy(pkt, sizeof pkt);
    sendToClient(e, m);
  }
  LeaveCriticalSection(&gmtPTI);
  return 1;
}

int SNMPThreshChangedEx(int kind, uint32_t value) {
  return SendThresholdInfo(static_cast<int>(static_cast<uint16_t>(kind)), value);
}

int SNMPSendDetailsEx(void* buffer, void*, uint32_t length) {
  if (buffer == nullptr || length == 0) return 0;
  // The buffer stays the resource manager's: the clients get a copy.
  const SvcMessage m = lnchMessageCopy(buffer, length);
  EnterCriticalSection(&gmtPTI);
  for (int i = 0; pti != nullptr && i < nNumPTIs; ++i)
    if (live(pti[i])) sendToClient(pti[i], m);
  LeaveCriticalSection(&gmtPTI);
  return 1;
}

void DoExtendedEvents(uint32_t type, const uint8_t* request, size_t count, int client, uint32_t upTime, int) {
  if (type >= STREQ_EXT_FIRST && type <= STREQ_EXT_LAST && type != STREQ_THRESHOLD) return;
  EnterCriticalSection(&gmtPTI);
  MonitorClientEntry* e = findClient(client);
  if (e == nullptr) {
    LeaveCriticalSection(&gmtPTI);
    return;
  }
  if (type == STREQ_THRESHOLD) {
    // The words after the type: kind, notify mode, low, high.  A request too
    // short to hold all four sets nothing; it is answered all the same.
    if (count >= 20) {
      uint32_t kind = get32(request + 4);
      if (kind >= 1 && kind <= 4) {
        const uint32_t k = kind - 1;
        e->dwThresh[k][2] = get32(request + 8);
        e->dwThresh[k][0] = get32(request + 12);
        e->dwThresh[k][1] = get32(request + 16);
        e->bMet[k][0] = e->bMet[k][1] = 0;
      }
    }
    uint8_t ok[kThresholdReplySize];
    put32(ok, kThresholdReplySize);
    put32(ok + 4, 0xFFFFFFFFu);
    put32(ok + 8, STREQ_THRESHOLD);
    put32(ok + 12, 0);
    ok[16] = 'O';
    ok[17] = 'K';
    sendToClient(*e, lnchMessageCopy(ok, sizeof ok));
    LeaveCriticalSection(&gmtPTI);
    return;
  }
  uint32_t length = 0;
  void* details = nullptr;
  const bool self = type == STREQ_RMDETAILS_SELF;
  if (self) {
    if (hrm != nullptr) details = RM_RMGetDetails(hrm, gpidNo, STREQ_RMDETAILS_SELF, upTime, 0, &length);
  } else if (hpt != nullptr) {
    details = RMGetDetails(hpt, static_cast<uint16_t>(type), upTime, 0, &length);
  }
  if (details != nullptr) {
    if (length > 0) sendToClient(*e, lnchMessageCopy(details, length));
    if (self)
      RM_RMFreeDetails(details);
    else
      RMFreeDetails(details);
  }
  LeaveCriticalSection(&gmtPTI);
}

void GetCPUandMemUsage(uint32_t* stat) {
  stat[19] = 0;
  stat[20] = 0;
}

void* DoEventWatches(THREADPARAM*, int, int mode, uint32_t* size, uint32_t* count) {
  *size = *count = 0;
  if (mode != 0 || se.pWatches == nullptr || lnchLauncherStopping()) return nullptr;
  Report r;
  r.grow(kReportHeaderSize);
  const uint32_t n = se.dwWatchCount;
  for (uint32_t i = 0; i < n && !r.failed; ++i) {
    const EVENT_TRIGGER& w = (*se.pWatches)[i];
    uint8_t* p = r.grow(kWatchRecordSize);
    if (p == nullptr) break;
    put32(p + kWatchIndexOff, i);
    putText(p + kWatchSystemOff, kWatchSystemLen, ttr[i].szSystem);
    putText(p + kWatchComponentOff, kWatchComponentLen, w.szComponent);
    putText(p + kWatchMapOff, kWatchMapLen, w.mapFile());
    putText(p + kWatchFileOff, kWatchFileLen, ttr[i].systemFile());
    put32(p + kWatchIntervalOff, w.timeTrigger.usInterval);
    put32(p + kWatchUnitOff, w.timeTrigger.usUnit);
    put32(p + kWatchInputsOff, w.usInputs);
    put32(p + kWatchOutputsOff, w.usOutputs);
    for (unsigned c = 0; c < w.usInputs && w.pInputCards != nullptr; ++c)
      if (!appendCard(r, w.pInputCards[c].bTrigger, w.pInputCards[c].usType,
                      lnchCardDisplayName(i, c, w.pInputCards[c].szSource)))
        break;
    for (unsigned c = 0; c < w.usOutputs && w.pOutputCards != nullptr; ++c)
      if (!appendCard(r, 0, w.pOutputCards[c].usType,
                      lnchCardDisplayName(i, w.usInputs + c, w.pOutputCards[c].szTarget)))
        break;
  }
  return r.finish(n, size, count, "status watches");
}

void* DoEventConfig(THREADPARAM*, int, int mode, uint32_t* size, uint32_t* count) {
  *size = *count = 0;
  if (mode != 0) return nullptr;
  Report r;
  r.grow(kReportHeaderSize);
  uint8_t* p = r.grow(kConfigRecordSize);
  if (p != nullptr) {
    put32(p, static_cast<uint32_t>(gnMaxThreads));
    put32(p + 4, static_cast<uint32_t>(gnWatchMaxThreads));
    put32(p + 8, static_cast<uint32_t>(nInitPendingHigh));
    put32(p + 12, static_cast<uint32_t>(nInitPendingLow));
  }
  return r.finish(1, size, count, "EventConfig");
}

// ---- failed runs and function failures ---------------------------------------------
namespace {
ERRORSTATINFO failureOf(const THREADPARAM* r) {
  ERRORSTATINFO e{};
  e.nWatch = r->nWatch;
  e.nInstance = r->nInstance;
  e.tStarted = static_cast<uint32_t>(r->tStarted);
  e.usReturnCode = r->usReturnCode;
  if (const auto* run = static_cast<const MAPSTORUN*>(r->pMapRun)) {
    e.usActivityCard = static_cast<uint16_t>(run->nActivityCard);
    e.nActivity = run->nActivity;
  }
  return e;
}

void putFailure(uint8_t* p, const ERRORSTATINFO& e) {
  put32(p + kErrWatchOff, e.nWatch);
  put32(p + kErrInstanceOff, e.nInstance);
  put32(p + kErrStartOff, e.tStarted);
  put16(p + kErrReturnCodeOff, e.usReturnCode);
  put16(p + kErrCardOff, e.usActivityCard);
  put32(p + kErrStatusOff, static_cast<uint32_t>(e.nActivity));
}

void queueMapFailure(const ERRORSTATINFO& e) {
  uint8_t pkt[kMapFailurePacketSize];
  put32(pkt, kMapFailurePacketSize);
  put32(pkt + 4, kPacketMapFailure);
  put32(pkt + 8, 1);
  put32(pkt + 12, 0);
  putFailure(pkt + 16, e);
  const SvcMessage m = lnchMessageCopy(pkt, sizeof pkt);
  EnterCriticalSection(&gmtPTI);
  for (int i = 0; pti != nullptr && i < nNumPTIs; ++i)
    if (live(pti[i]) && pti[i].bMapFailure) sendToClient(pti[i], m);
  LeaveCriticalSection(&gmtPTI);
}
}  // namespace

void SendMapFailure(THREADPARAM* request) {
  if (request != nullptr) queueMapFailure(failureOf(request));
}

void* DoEventFailures(THREADPARAM* r, int, int mode, uint32_t* size, uint32_t* count) {
  *size = *count = 0;
  if (mode == 1) {
    if (r == nullptr) return nullptr;
    const ERRORSTATINFO e = failureOf(r);
    queueMapFailure(e);
    if (!appendKept(&pesi, &pesiCnt, &pesiCap, e, &pesiFullTold, "failed runs"))
      logText(4122, __LINE__, "event failures");
    return nullptr;
  }
  if (pesi == nullptr || pesiCnt <= 1) return nullptr;
  Report rep;
  rep.grow(kReportHeaderSize);
  for (uint32_t i = 1; i < pesiCnt; ++i) {
    uint8_t* p = rep.grow(kErrorStatInfoSize);
    if (p == nullptr) break;
    putFailure(p, pesi[i]);
  }
  return rep.finish(pesiCnt - 1, size, count, "status failures");
}

void* DoEventFunctionFailures(THREADPARAM* r, int, int mode, uint32_t* size, uint32_t* count) {
  *size = *count = 0;
  if (mode == 1) {
    // The failure record is handed over in the request for this call only.
    const auto* f = r != nullptr ? reinterpret_cast<const FunctionFailureRecord*>(r->pWaitName) : nullptr;
    if (f == nullptr) return nullptr;
    FunctionFailureRecord copy = *f;
    copy.wFlag = 1;
    copy.szName[FAILURE_NAME_LEN] = '\0';
    if (!appendKept(&pffi, &pffiCnt, &pffiCap, copy, &pffiFullTold, "function failures"))
      logText(4122, __LINE__, "functionfailinfo");
    return nullptr;
  }
  if (pffi == nullptr || pffiCnt <= 1) return nullptr;
  Report rep;
  rep.grow(kReportHeaderSize);
  for (uint32_t i = 1; i < pffiCnt; ++i) {
    uint8_t* p = rep.grow(kFunctionFailureSize);
    if (p == nullptr) break;
    const FunctionFailureRecord& f = pffi[i];
    put32(p + kFuncWatchOff, f.dwWatch);
    put32(p + kFuncInstanceOff, f.dwInstance);
    put32(p + kFuncClassOff, f.dwClass);
    put32(p + kFuncReturnCodeOff, static_cast<uint32_t>(f.nReturnCode));
    put16(p + kFuncFlagOff, f.wFlag);
    putText(p + kFuncNameOff, kFuncNameLen, f.szName);
  }
  return rep.finish(pffiCnt - 1, size, count, "function status failures");
}

// ---- running maps --------------------------------------------------------------------
const char* lnchAuditDisplayName(const MAPSTORUN* run) {
  if (run == nullptr) return "";
  return run->pszAuditAlias != nullptr ? run->pszAuditAlias : run->szAuditPath;
}

namespace {
// Enters a run in the first free slot, growing the table by 100 slots when
// every one is in use; a run that cannot be entered is left out.
void addRunning(THREADPARAM* r) {
  if (prunmapi == nullptr) return;
  uint32_t slot = prunmapAlloced;
  for (uint32_t i = 0; i < prunmapAlloced; ++i)
    if (!prunmapi[i].bInUse) {
      slot = i;
      break;
    }
  if (slot == prunmapAlloced) {
    auto* t = static_cast<RunningMapSlot*>(realloc(prunmapi, sizeof(RunningMapSlot) * (prunmapAlloced + 100)));
    if (t == nullptr) {
      logText(4122, __LINE__, "Stat Running Maps");
      return;
    }
    memset(t + prunmapAlloced, 0, sizeof(RunningMapSlot) * 100);
    prunmapi = t;
    prunmapAlloced += 100;
  }
  prunmapi[slot].pRequest = r;
  prunmapi[slot].bInUse = 1;
  r->nRunSlot = slot;
  ++prunmapCnt;
}

void removeRunning(const THREADPARAM* r) {
  // A run left out at its start (or a stale slot number copied with the
  // request) names no slot of its own: nothing changes.
  if (prunmapi == nullptr || r->nRunSlot >= prunmapAlloced) return;
  RunningMapSlot& s = prunmapi[r->nRunSlot];
  if (!s.bInUse || s.pRequest != r) return;
  s = RunningMapSlot{};
  --prunmapCnt;
}
}  // namespace

void* DoEventRunningMaps(THREADPARAM* r, int value, int mode, uint32_t* size, uint32_t* count) {
  *size = *count = 0;
  EnterCriticalSection(&gmtRunMap);
  if (mode == 1) {
    if (r != nullptr) {
      if (value >= 1)
        addRunning(r);
      else
        removeRunning(r);
    }
    LeaveCriticalSection(&gmtRunMap);
    return nullptr;
  }
  if (prunmapi == nullptr || prunmapCnt == 0) {
    LeaveCriticalSection(&gmtRunMap);
    return nullptr;
  }
  Report rep;
  rep.grow(kReportHeaderSize);
  uint32_t seen = 0, empty = 0;
  for (uint32_t i = 0; i < prunmapAlloced && seen < prunmapCnt && !rep.failed; ++i) {
    const RunningMapSlot& s = prunmapi[i];
    if (!s.bInUse) continue;
    ++seen;
    const THREADPARAM* q = s.pRequest;
    if (q == nullptr) {
      ++empty;
      continue;
    }
    uint8_t* p = rep.grow(kRunningMapRecordSize);
    if (p == nullptr) break;
    const auto* run = static_cast<const MAPSTORUN*>(q->pMapRun);
    put32(p + kRunWatchOff, q->nWatch);
    put32(p + kRunInstanceOff, q->nInstance);
    put32(p + kRunInputsOff, q->usInputs);
    put32(p + kRunOutputsOff, q->usOutputs);
    if (run != nullptr) {
      put32(p + kRunActivityOff, static_cast<uint32_t>(run->nActivity));
      put32(p + kRunActivityCardOff, run->nActivityCard + 1);
      putText(p + kRunActivityNameOff, kRunActivityNameLen, run->szActivityName);
      lnchPutShownText(p + kRunAuditOff, kRunAuditLen, lnchAuditDisplayName(run));
    }
    appendRequestCards(rep, q, false);
  }
  void* out = rep.finish(prunmapCnt - empty, size, count, "Status running maps");
  LeaveCriticalSection(&gmtRunMap);
  return out;
}

// ---- pending requests and the trigger pause at the high mark -----------------------
namespace {
// Thresholds of kind 1 for every client, then the global high mark: while
// the pending count stands at it or above, until it falls to the low mark,
// intake takes no trigger that would make a new request (the resource
// manager offers those again), but still those that complete pending
// requests (under gmtStatus, from DoStat).
void pendingMarks() {
  const uint32_t pending = GetStatWord(QS_PENDING);
  SendThresholdInfo(1, pending);
  const auto high = static_cast<uint32_t>(nInitPendingHigh), low = static_cast<uint32_t>(nInitPendingLow);
  if (high == 0) return;
  if (!bInitPendingMet && pending >= high) {
    lnchSet(bInitPendingMet, 1);
    logText(2137, __LINE__, "");
  } else if (bInitPendingMet && pending <= low) {
    lnchSet(bInitPendingMet, 0);
    logText(2138, __LINE__, "");
    RMOfferAgain(nullptr);
  }
}
}  // namespace

void* DoEventInitPending(THREADPARAM*, int, int mode, uint32_t* size, uint32_t* count) {
  *size = *count = 0;
  if (mode == 1) {
    pendingMarks();
    return nullptr;
  }
  if (se.pWatches == nullptr || lnchLauncherStopping()) return nullptr;
  const uint32_t n = se.dwWatchCount;
  // Every list at once, in watch order (under gmtStatInfo, never gmtStatus:
  // threads holding a pending lock call DoStat).
  for (uint32_t i = 0; i < n; ++i)
    if (ttr[i].bLocksCreated) EnterCriticalSection(&ttr[i].csPending);
  Report rep;
  rep.grow(kReportHeaderSize);
  uint32_t records = 0;
  for (uint32_t i = 0; i < n && !rep.failed; ++i) {
    const TIMETORUN& t = ttr[i];
    if (!t.bLocksCreated) continue;
    for (const THREADPARAM* q = t.bFifoMode ? t.pFifoHead : t.pOrderedHead; q != nullptr && !rep.failed;
         q = t.bFifoMode ? q->pFifoNext : q->pNext) {
      uint8_t* p = rep.grow(kPendingRecordSize);
      if (p == nullptr) break;
      put32(p + kPendWatchOff, q->nWatch);
      put32(p + kPendInstanceOff, q->nInstance);
      put32(p + kPendInputsOff, q->usInputs);
      put32(p + kPendOutputsOff, q->usOutputs);
      appendRequestCards(rep, q, true);
      ++records;
    }
  }
  for (uint32_t i = n; i-- > 0;)
    if (ttr[i].bLocksCreated) LeaveCriticalSection(&ttr[i].csPending);
  return rep.finish(records, size, count, "InitPending");
}

// Watched directories and exits keep nothing to report.
void* DoEventWatchDirs(THREADPARAM*, int, int, uint32_t* size, uint32_t* count) {
  *size = *count = 0;
  return nullptr;
}
void* DoEventExits(THREADPARAM*, int, int, uint32_t* size, uint32_t* count) {
  *size = *count = 0;
  return nullptr;
}

// ---- the failing card of a run, and the listener pause --------------------------------
void PMIOtoLPTP(IOFUNCTABLE* io, MAPSTORUN* run) {
  if (run == nullptr) return;
  run->nActivityCard = 0;
  run->nActivity = 0;
  const IOSTATE* st = io != nullptr ? io->pIOState : nullptr;
  if (st == nullptr || st->pSlots == nullptr) return;
  for (int c = 0; c < run->loadOptions.nCards; ++c)
    for (uint16_t s = 1; s < st->wSlots; ++s) {
      const IOSLOT& slot = st->pSlots[s];
      if (slot.nCardIndex == c && slot.nStatus < 0) {
        run->nActivityCard = static_cast<uint32_t>(c + 1);
        run->nActivity = slot.nStatus;
        return;
      }
    }
}

int DoListenerPause() { return RMPauseTriggers(); }
int DoListenerContinue() { return RMContinueTriggers(); }
