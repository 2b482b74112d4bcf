// Pending request lists, the dispatcher, the worker pool and the
// time-trigger thread of the launcher.
//
// Lock order: a watch's pending lock csPending, then the pool lock
// csMapThread, then gmtThreadCount; a pending lock before gmtStatus.
#pragma once

#include <cstddef>
#include <cstdint>

#include "threadprm.h"
#include "vpisync.h"

struct TIMETORUN;

// ---- memory of requests ------------------------------------------------------
// Every request and card array comes from here (zeroed GlobalAllocPtr memory,
// released with free).  Tests replace it to make allocations fail.
extern void* (*lnchAllocMem)(size_t size);

// ---- pending lists (lpending) -------------------------------------------------
// Queues a heap copy of `request` and frees request's card array (and request
// itself when bHeap is set).  The listed copy, or null.  The caller must not
// hold the watch's pending lock.
THREADPARAM* LinkPendingThread(THREADPARAM* request, int watch);
// Takes `request` out of its list (caller holds the pending lock and owns the
// request afterwards); 1.
int UnlinkPendingThread(THREADPARAM* request, int watch);
// Search (insert 0) or place (insert 1) by the name of card `card`; the caller
// holds the pending lock.
int FindPendingThreadByName(THREADPARAM** found, const char* name, int watch, int card, int insert);
// The placing and HI-LO part of LinkPendingThread for a heap copy, without the
// lock; the request, or null for a duplicate.
THREADPARAM* LinkPendingThreadByName(THREADPARAM* request, int watch);
// Logs every request still pending for a watch (2142, 2143), in list order;
// the caller holds the pending lock.
void LogPendingRequests(int watch);
// Takes every request still listed for a watch out of its list and frees
// it (at the stop); takes the pending lock itself.
void FreePendingRequests(int watch);

// ---- worker pool (ldispatch) ----------------------------------------------------
struct MapThreadSlot {
  VPI_THREAD_ID tidWorker;
  THREADPARAM* pRequest;  // owned by the slot while bBusy
  VPIHANDLE hEvent;       // the idle worker waits on it
  volatile int32_t bBusy;
  volatile int32_t bStarted;
  int32_t nIndex;
};
inline constexpr int kMapThreadFirst = 100;
inline constexpr int kMapThreadGrow = 50;

// The pool is a table of slot pointers; slots themselves never move when the
// table grows, so a worker's slot pointer stays valid.
extern MapThreadSlot** pmapThread;
extern int nmapThreadMax;
extern int nmapThreadCnt;

// CallMappingThread(request, -1): 1 = a worker has the request; 0 = failure
// (the caller still owns the request); -1 = the launcher is stopping and no
// worker was idle: nothing started, the caller still owns the request and
// must not count it as running.
// CallMappingThread(any, slot): gives slot `slot` back (its request freed),
// then the run it ran no longer counts (gnThreadNo); 1.
int CallMappingThread(THREADPARAM* request, int slot);
// A worker whose run has ended takes the next dispatchable request itself,
// as the dispatcher would hand it (the same limits, one-at-a-time watches,
// the list's order), without giving its slot back: 1 = the slot holds the
// request, which the worker runs next (its last request freed); 0 = none
// (stopping, pausing, nothing ready): the worker gives its slot back.
int TakeNextRequest(MapThreadSlot* slot);
// Clears every idle slot's request and sets its event so the workers end.
void ReleaseMapThreadSlots();
// A worker of a stopping launcher leaves its slot: 1 = left, and no request
// is ever handed to the slot again; 0 = a request was handed to it since
// its last run, which the worker takes first.
int LeaveMapThreadSlot(MapThreadSlot* slot);
// Frees the pool table and slots once no worker uses them (after the stop).
void FreeMapThreadSlots();

// The heap policy of the pool, set once at start-up before any thread runs:
// the workers share a small number of malloc arenas, and the heaps give back
// what is freed above a fixed threshold (glibc would raise it after the
// first large block), so that a worker keeps little once its run is over.
void lnchSetupHeap();
// Hands the heaps' free pages back to the system (malloc_trim), one thread
// at a time: trims that meet can break the heap of a process whose malloc
// is not glibc's (the sanitizer builds), and would only wait on each other.
void lnchTrimHeap();

// The worker.  Its argument is its MapThreadSlot.
void* QuorvaneThread(void* slot);
// Workers alive now.
extern int gnQuorvaneThreads;
// Completes one request of a worker (the map run).
void QuorvaneRunRequest(MapThreadSlot* slot, THREADPARAM* request);
// The routine the pool starts for a new worker: QuorvaneThread.  The
// benchmark of the pool puts a worker without map work here.
extern VPI_THREAD_ROUTINE gpfnMapThreadStart;

// ---- dispatcher and time-trigger thread -----------------------------------------
void* QuorInitPendingProc(void* handshake);
// Wakes the dispatcher: a request may have become dispatchable (linked, made
// ready by its last input, or a worker became free).
void DispatcherWake();
void* QuorTimerProc(void*);
// 1 when a further run of watch `watch` must wait (the dispatcher's limits);
// ownLive: live requests of the caller that are neither pending nor running.
int WatchRunLimitReached(int watch, int ownLive);
extern int gbQuorTimerNotStarted;
extern int gnQuorTimerIsRunning;
extern volatile int gbQuorTimerProcIsSuspended;
extern pthread_t tidQuorTimerThread;
// Seconds the time-trigger thread waits after start-up before its first pass
// (2); tests shorten it.
extern unsigned gnTimerStartDelayMs;
