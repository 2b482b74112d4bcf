// Pending request lists of a watch: the name-ordered list (placed by the
// name of the request's first trigger card) and the arrival-ordered list of
// a watch with a single trigger source, with the high and low marks that
// pause and continue the watch's triggers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ldispatch.h"
#include "lnchglob.h"
#include "lnchstat.h"
#include "quorrmgr.h"

namespace {
constexpr const char* kSrc = "lpending";

const EVENT_TRIGGER* watchOf(int watch) { return &(*se.pWatches)[watch]; }

// The count of a watch's list changes under its pending lock only, but the
// dispatcher and the timer read it without the lock: the change is atomic.
void countPending(TIMETORUN* t, int change) { __atomic_add_fetch(&t->nPending, change, __ATOMIC_ACQ_REL); }

// First trigger input card of the watch, or -1.
int firstTriggerCard(int watch) {
  const EVENT_TRIGGER* w = watchOf(watch);
  for (int c = 0; c < w->usInputs; ++c)
    if (w->pInputCards[c].bTrigger) return c;
  return -1;
}

// The high-mark test; the caller holds the pending lock.  A watch paused at
// its high mark takes no trigger that would make a new request (intake holds
// those back, and the resource manager offers them again), but it still
// takes those that complete the requests it holds: pausing its triggers
// whole would leave those requests waiting for good.
void hiLoPauseTest(int watch) {
  TIMETORUN* t = &ttr[watch];
  const EVENT_TRIGGER* w = watchOf(watch);
  if (w->nPendingHigh == 0 || t->nPending < w->nPendingHigh || t->bHiLoPaused || lnchGet(gnStopLauncher) == 1)
    return;
  lnchSet(t->bHiLoPaused, 1);
  char text[128];
  snprintf(text, sizeof text, "HI-LO PAUSE for watch %d - %u inits, hi=%u lo=%u", watch, t->nPending,
           w->nPendingHigh, w->nPendingLow);
  QKLogMsg(2123, text, watch, kSrc, __LINE__);
}

// The low-mark test; the caller holds the pending lock.
void hiLoContinueTest(int watch) {
  TIMETORUN* t = &ttr[watch];
  const EVENT_TRIGGER* w = watchOf(watch);
  if (w->nPendingHigh == 0 || t->nPending > w->nPendingLow || !t->bHiLoPaused || lnchGet(gnStopLauncher) == 1)
    return;
  lnchSet(t->bHiLoPaused, 0);
  RMOfferAgain(t->hMapObject);  // what was held back is taken now
  char text[128];
  snprintf(text, sizeof text, "HI-LO CONTINUE for watch %d - %u inits, hi=%u lo=%u", watch, t->nPending,
           w->nPendingHigh, w->nPendingLow);
  QKLogMsg(2124, text, watch, kSrc, __LINE__);
}

void appendOrdered(TIMETORUN* t, THREADPARAM* r) {
  r->pNext = nullptr;
  r->pPrev = t->pOrderedTail;
  if (t->pOrderedTail != nullptr) t->pOrderedTail->pNext = r;
  else t->pOrderedHead = r;
  t->pOrderedTail = r;
  countPending(t, 1);
}

void appendFifo(TIMETORUN* t, THREADPARAM* r) {
  r->pFifoNext = nullptr;
  r->pFifoPrev = t->pFifoTail;
  if (t->pFifoTail != nullptr) t->pFifoTail->pFifoNext = r;
  else t->pFifoHead = r;
  t->pFifoTail = r;
  countPending(t, 1);
}

// Places a heap copy (no lock taken); false for a refused duplicate.
bool place(THREADPARAM* copy, int watch) {
  TIMETORUN* t = &ttr[watch];
  if (t->bFifoMode) {
    appendFifo(t, copy);
    return true;
  }
  if (t->nPending == 0) {
    appendOrdered(t, copy);
    return true;
  }
  int card = firstTriggerCard(watch);
  if (card < 0) {
    appendOrdered(t, copy);
    return true;
  }
  THREADPARAM* found = copy;
  return FindPendingThreadByName(&found, copy->pCardIO[card].szName, watch, card, 1) == 1;
}
}  // namespace

THREADPARAM* LinkPendingThread(THREADPARAM* request, int watch) {
  TIMETORUN* t = &ttr[watch];
  EnterCriticalSection(&t->csPending);
  auto* copy = static_cast<THREADPARAM*>(lnchAllocMem(sizeof(THREADPARAM)));
  if (copy == nullptr) {
    QKLogMsg(4111, "", -1, kSrc, __LINE__);
    LeaveCriticalSection(&t->csPending);
    return nullptr;
  }
  if (request->bQueued) QKLogMsg(1124, "", -1, kSrc, __LINE__);
  if (!request->bAllocated || request->pCardIO == nullptr) QKLogMsg(1118, "linkpendingthread", -1, kSrc, __LINE__);
  bool copied = CopyThreadParam(copy, request) == 1;
  FreeThreadParam(request);
  if (request->bHeap) free(request);
  if (!copied) {
    // Nothing of the request survives; the caller sees nothing listed.
    free(copy);
    LeaveCriticalSection(&t->csPending);
    return nullptr;
  }
  copy->bQueued = 1;
  copy->tQueued = time(nullptr);
  copy->bHeap = 1;
  copy->pNext = copy->pPrev = copy->pFifoNext = copy->pFifoPrev = nullptr;
  // A request filled just before a step of the clock back and listed just
  // after the timer moved the queued ones would wait for a time of the old
  // clock: none waits past its watch's next time.
  const time_t next = lnchNextRun(t);
  if (next > 0 && copy->tNotBefore > next) copy->tNotBefore = next;
  if (!place(copy, watch)) {
    FreeThreadParam(copy);
    free(copy);
    LeaveCriticalSection(&t->csPending);
    return nullptr;
  }
  DoStat(5, 1, copy);
  QKLogMsg(121, copy->pszMapName ? copy->pszMapName : "", watch, kSrc, __LINE__);
  // The mark test runs under the lock: its pause and a dispatcher's continue
  // cannot cross, so the watch is never left paused with an empty list.
  hiLoPauseTest(watch);
  LeaveCriticalSection(&t->csPending);
  DispatcherWake();
  return copy;
}

THREADPARAM* LinkPendingThreadByName(THREADPARAM* request, int watch) {
  request->bQueued = 1;
  request->tQueued = time(nullptr);
  request->bHeap = 1;
  if (!place(request, watch)) return nullptr;
  hiLoPauseTest(watch);
  return request;
}

int UnlinkPendingThread(THREADPARAM* r, int watch) {
  TIMETORUN* t = &ttr[watch];
  if (t->bFifoMode) {
    if (r->pFifoPrev != nullptr) r->pFifoPrev->pFifoNext = r->pFifoNext;
    else t->pFifoHead = r->pFifoNext;
    if (r->pFifoNext != nullptr) r->pFifoNext->pFifoPrev = r->pFifoPrev;
    else t->pFifoTail = r->pFifoPrev;
    r->pFifoNext = r->pFifoPrev = nullptr;
  } else {
    if (r->pPrev != nullptr) r->pPrev->pNext = r->pNext;
    else t->pOrderedHead = r->pNext;
    if (r->pNext != nullptr) r->pNext->pPrev = r->pPrev;
    else t->pOrderedTail = r->pPrev;
    r->pNext = r->pPrev = nullptr;
  }
  if (t->nPending > 0) countPending(t, -1);
  hiLoContinueTest(watch);
  return 1;
}

int FindPendingThreadByName(THREADPARAM** found, const char* name, int watch, int card, int insert) {
  TIMETORUN* t = &ttr[watch];
  // The list is ordered by the names of the watch's first trigger card only:
  // the names of any other card stand in it in no order, so a halving walk
  // misses them.  Every request is looked at.
  if (!insert) {
    for (THREADPARAM* r = t->pOrderedHead; r != nullptr; r = r->pNext) {
      if (r->pCardIO != nullptr && strcmp(name, r->pCardIO[card].szName) == 0) {
        *found = r;
        return 1;
      }
    }
    return 0;
  }
  // Placed after the last request whose name is not greater (at the tail
  // while the watch's time trigger is active); a second request for the same
  // file on a file input is refused.
  THREADPARAM* after = nullptr;
  for (THREADPARAM* r = t->pOrderedHead; r != nullptr; r = r->pNext) {
    if (r->pCardIO == nullptr) {
      after = r;
      continue;
    }
    const int c = strcmp(name, r->pCardIO[card].szName);
    if (c == 0 && r->pCardIO[card].usType == 0) {
      QKLogMsg(1123, name, watch, kSrc, __LINE__);
      return 0;
    }
    if (c >= 0 || t->bTimeTrigger) after = r;
  }
  THREADPARAM* r = *found;
  r->pPrev = after;
  r->pNext = after != nullptr ? after->pNext : t->pOrderedHead;
  if (r->pNext != nullptr) r->pNext->pPrev = r;
  else t->pOrderedTail = r;
  if (after != nullptr) after->pNext = r;
  else t->pOrderedHead = r;
  countPending(t, 1);
  return 1;
}

void LogPendingRequests(int watch) {
  TIMETORUN* t = &ttr[watch];
  for (THREADPARAM* r = t->bFifoMode ? t->pFifoHead : t->pOrderedHead; r != nullptr;
       r = t->bFifoMode ? r->pFifoNext : r->pNext) {
    char text[64];
    snprintf(text, sizeof text, "all triggers = %d: (inputs follow)", r->bReady);
    QKLogMsg(2142, text, watch, kSrc, __LINE__);
    unsigned cards = static_cast<unsigned>(r->usInputs) + r->usOutputs;
    for (unsigned c = 0; c < cards && r->pCardIO != nullptr; ++c) {
      snprintf(text, sizeof text, "#%u = %d", c + 1, r->pCardIO[c].bPresent);
      QKLogMsg(2143, text, watch, kSrc, __LINE__);
      QKLogMsg(2143, r->pCardIO[c].szName, watch, kSrc, __LINE__);
    }
  }
}

void FreePendingRequests(int watch) {
  TIMETORUN* t = &ttr[watch];
  EnterCriticalSection(&t->csPending);
  for (THREADPARAM* r; (r = t->bFifoMode ? t->pFifoHead : t->pOrderedHead) != nullptr;) {
    UnlinkPendingThread(r, watch);
    FreeThreadParam(r);
    free(r);
  }
  LeaveCriticalSection(&t->csPending);
}
