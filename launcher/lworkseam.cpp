// The pooled worker.  QuorvaneThread waits on its slot's event, runs the
// request it was given and gives the slot back; an event without a request
// (the stop) ends it.
//
// QuorvaneRunRequest stands in for the map run until the map-run worker is
// built: it does the bookkeeping of a run's start and end (running flag,
// status counters, map and request counts) and completes the request
// without running a map.  Tests and benchmarks may hook it.
#include <ctime>

#include "ldispatch.h"
#include "lnchglob.h"
#include "lnchstat.h"

// Called with the request between the start and the end of the run (tests).
void (*gpfnQuorvaneRunHook)(THREADPARAM* request) = nullptr;
int gnQuorvaneThreads;

void QuorvaneRunRequest(MapThreadSlot*, THREADPARAM* r) {
  TIMETORUN* t = &ttr[r->nWatch];
  __atomic_store_n(&t->bRunning, 1, __ATOMIC_RELEASE);
  r->tStarted = time(nullptr);
  DoStat(1, r->bQueued ? 1 : 0, r);
  if (gpfnQuorvaneRunHook != nullptr) gpfnQuorvaneRunHook(r);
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

void* QuorvaneThread(void* arg) {
  auto* slot = static_cast<MapThreadSlot*>(arg);
  initThreadSpecificData(nullptr);
  __atomic_add_fetch(&gnQuorvaneThreads, 1, __ATOMIC_ACQ_REL);
  __atomic_store_n(&slot->bStarted, 1, __ATOMIC_RELEASE);
  for (;;) {
    vpiWaitForSingleObject(slot->hEvent, VPI_INFINITE);
    EnterCriticalSection(&csMapThread);
    THREADPARAM* r = slot->pRequest;
    LeaveCriticalSection(&csMapThread);
    if (r == nullptr) {
      if (lnchGet(gnStopLauncher) == 1) {
        __atomic_sub_fetch(&gnQuorvaneThreads, 1, __ATOMIC_ACQ_REL);
        return nullptr;
      }
      continue;
    }
    QuorvaneRunRequest(slot, r);
    CallMappingThread(r, slot->nIndex);
  }
}
