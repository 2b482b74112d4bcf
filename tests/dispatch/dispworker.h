// A pool worker without map work, for the tests and the benchmark of the
// pool: it keeps the pool's protocol (started flag, event, slot given back)
// and the bookkeeping of a run (running flag, counters, request and map
// counts), and calls gpfnDispRunHook with each request while it "runs".
#pragma once

#include <ctime>

#include "ldispatch.h"
#include "lnchglob.h"
#include "lnchstat.h"

inline void (*gpfnDispRunHook)(THREADPARAM* request) = nullptr;

inline void dispRunWithoutMap(THREADPARAM* r) {
  TIMETORUN* t = &ttr[r->nWatch];
  __atomic_store_n(&t->bRunning, 1, __ATOMIC_RELEASE);
  r->tStarted = time(nullptr);
  DoStat(1, r->bQueued ? 1 : 0, r);
  if (gpfnDispRunHook != nullptr) gpfnDispRunHook(r);
  DoStat(4, 0, r);
  DoStat(2, 0, r);
  EnterCriticalSection(&t->csRequests);
  if (t->nRequests > 0) --t->nRequests;
  __atomic_store_n(&t->bRunning, 0, __ATOMIC_RELEASE);
  LeaveCriticalSection(&t->csRequests);
  EnterCriticalSection(&gmtThreadCount);
  lnchAdd(gnThreadNo, -1);
  LeaveCriticalSection(&gmtThreadCount);
}

inline void* dispWorkerWithoutMap(void* arg) {
  auto* slot = static_cast<MapThreadSlot*>(arg);
  __atomic_add_fetch(&gnQuorvaneThreads, 1, __ATOMIC_ACQ_REL);
  const int index = slot->nIndex;
  __atomic_store_n(&slot->bStarted, 1, __ATOMIC_RELEASE);
  for (;;) {
    vpiWaitForSingleObject(slot->hEvent, VPI_INFINITE);
    EnterCriticalSection(&csMapThread);
    THREADPARAM* r = slot->pRequest;
    LeaveCriticalSection(&csMapThread);
    if (r != nullptr) {
      dispRunWithoutMap(r);
      CallMappingThread(nullptr, index);
    } else if (lnchGet(gnStopLauncher) == 1) {
      break;
    }
  }
  __atomic_sub_fetch(&gnQuorvaneThreads, 1, __ATOMIC_ACQ_REL);
  return nullptr;
}
