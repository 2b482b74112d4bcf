// Status clients: the table of connected status clients with their
// subscriptions and thresholds, the unsolicited packets sent to them (state
// changes, threshold crossings, resource-manager details), the extended
// status requests, and the reports computed on demand from the loaded
// watches and the configuration.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lnchsock.h"
#include "lnchwire.h"
#include "quorrmgr.h"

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

void putText(uint8_t* p, size_t field, size_t maxChars, const char* text) {
  size_t n = strnlen(text, maxChars < field ? maxChars : field - 1);
  memcpy(p, text, n);
  p[n] = '\0';
}

bool appendCard(Report& r, uint32_t flag, unsigned type, const char* name) {
  uint8_t* p = r.grow(kEventCardRecordSize);
  if (p == nullptr) return false;
  put32(p + kCardFlagOff, flag);
  char adapter[kCardAdapterLen] = "";
  GetAdptString(adapter, static_cast<unsigned short>(type), 2, static_cast<int>(kCardAdapterLen), nullptr);
  adapter[kCardAdapterLen - 1] = '\0';
  putText(p + kCardAdapterOff, kCardAdapterLen, 10, adapter);
  putText(p + kCardNameOff, kCardNameLen, kCardNameMax, name);
  return true;
}

MonitorClientEntry* findClient(int client) {
  for (int i = 0; pti != nullptr && i < nNumPTIs; ++i)
    if (pti[i].nClient == client && pti[i].nSocket != -1 && pti[i].pConn != nullptr) return &pti[i];
  return nullptr;
}

// Sends to a client's connection; a failure ends unsolicited packets to it.
void sendToClient(MonitorClientEntry& e, const void* data, size_t n, int tag) {
  if (lnchConnSend(e.pConn, data, n, tag) != 0) e.nSocket = -1;
}
}  // namespace

MonitorClientEntry* pti;
int nNumPTIs;

namespace {
void resetClients(int ready) {
  EnterCriticalSection(&gmtPTI);
  free(pti);
  pti = nullptr;
  nNumPTIs = 0;
  gEventLogReady = ready;
  LeaveCriticalSection(&gmtPTI);
}
}  // namespace

int InitEventLogStuff() {
  resetClients(1);
  return 1;
}

// gmtPTI itself stays: it belongs to the launcher's set of locks, which the
// process exit deletes.
void FreeEventLogStuff() { resetClients(0); }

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
  EnterCriticalSection(&gmtPTI);
  for (int i = 0; pti != nullptr && i < nNumPTIs; ++i)
    if (pti[i].nSocket != -1 && pti[i].pConn != nullptr && pti[i].bStateChange)
      sendToClient(pti[i], pkt, sizeof pkt, __LINE__);
  LeaveCriticalSection(&gmtPTI);
  return 1;
}

int SendThresholdInfo(int kind, uint32_t value) {
  if (kind < 1 || kind > 4) return 1;
  const int k = kind - 1;
  EnterCriticalSection(&gmtPTI);
  for (int i = 0; pti != nullptr && i < nNumPTIs; ++i) {
    MonitorClientEntry& e = pti[i];
    if (e.nSocket == -1 || e.pConn == nullptr) continue;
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
    uint8_t pkt[kThresholdPacketSize];
    put32(pkt, kThresholdPacketSize);
    put32(pkt + 4, kPacketThreshold);
    put32(pkt + 8, static_cast<uint32_t>(kind));
    put32(pkt + 12, value);
    sendToClient(e, pkt, sizeof pkt, __LINE__);
  }
  LeaveCriticalSection(&gmtPTI);
  return 1;
}

int SNMPThreshChangedEx(int kind, uint32_t value) {
  return SendThresholdInfo(static_cast<int>(static_cast<uint16_t>(kind)), value);
}

int SNMPSendDetailsEx(void* buffer, void*, uint32_t length) {
  if (buffer == nullptr || length == 0) return 0;
  EnterCriticalSection(&gmtPTI);
  for (int i = 0; pti != nullptr && i < nNumPTIs; ++i)
    if (pti[i].nSocket != -1 && pti[i].pConn != nullptr) sendToClient(pti[i], buffer, length, __LINE__);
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
    sendToClient(*e, ok, sizeof ok, __LINE__);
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
    if (length > 0) sendToClient(*e, details, length, __LINE__);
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
    putText(p + kWatchSystemOff, kWatchSystemLen, kWatchSystemLen - 1, ttr[i].szSystem);
    putText(p + kWatchComponentOff, kWatchComponentLen, kWatchComponentLen - 1, w.szComponent);
    putText(p + kWatchMapOff, kWatchMapLen, kWatchMapLen - 1, w.szMapFile);
    putText(p + kWatchFileOff, kWatchFileLen, kWatchFileLen - 1, ttr[i].szSystemFile);
    put32(p + kWatchIntervalOff, w.timeTrigger.usInterval);
    put32(p + kWatchUnitOff, w.timeTrigger.usUnit);
    put32(p + kWatchInputsOff, w.usInputs);
    put32(p + kWatchOutputsOff, w.usOutputs);
    for (unsigned c = 0; c < w.usInputs && w.pInputCards != nullptr; ++c)
      if (!appendCard(r, w.pInputCards[c].bTrigger, w.pInputCards[c].usType, w.pInputCards[c].szSource)) break;
    for (unsigned c = 0; c < w.usOutputs && w.pOutputCards != nullptr; ++c)
      if (!appendCard(r, 0, w.pOutputCards[c].usType, w.pOutputCards[c].szTarget)) break;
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
