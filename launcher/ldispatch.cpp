// The dispatcher QuorInitPendingProc, the worker pool (CallMappingThread)
// and the time-trigger thread QuorTimerProc.
#include "ldispatch.h"

#include <malloc.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lnchglob.h"
#include "lnchstat.h"
#include "lthread.h"

namespace {
constexpr const char* kSrc = "ldispatch";

void trace(int line, long err, const char* text) { fnDoDebug(kSrc, line, err, text, nullptr, 1); }

void sleepMs(long ms) {
  struct timespec ts {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

bool stopping() { return lnchGet(gnStopLauncher) == 1; }
bool pauseRequested() { return lnchGet(gnPauseLauncher) == 1 && lnchGet(bReallyPaused) == 0; }

void adminThreadEnds() {
  EnterCriticalSection(&gmtThreadCount);
  lnchAdd(gnAdminThreadNo, -1);
  LeaveCriticalSection(&gmtThreadCount);
}

void mapThreadStarted() {
  EnterCriticalSection(&gmtThreadCount);
  lnchAdd(gnThreadNo, 1);
  LeaveCriticalSection(&gmtThreadCount);
}

void mapThreadEnded() {
  EnterCriticalSection(&gmtThreadCount);
  lnchAdd(gnThreadNo, -1);
  LeaveCriticalSection(&gmtThreadCount);
}

uint32_t pendingOf(int watch) { return __atomic_load_n(&ttr[watch].nPending, __ATOMIC_ACQUIRE); }

// A one-at-a-time watch is taken by the thread that hands its run to a
// worker, before the hand-over.  The timer and the dispatcher decide apart,
// and a request being handed over still counts as pending, and is not yet
// marked running by its worker, so both could find the watch idle: only one
// of them takes it.  The worker marks the end of the run.
bool takeSingleRun(TIMETORUN* t) {
  if (!t->bSingleRun) return true;
  int32_t idle = 0;
  return __atomic_compare_exchange_n(&t->bRunning, &idle, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// A run taken but never handed over.
void giveBackSingleRun(TIMETORUN* t) {
  if (t->bSingleRun) __atomic_store_n(&t->bRunning, 0, __ATOMIC_RELEASE);
}

// Gives back a request that will never run.
void dropRequest(int watch) {
  TIMETORUN* t = &ttr[watch];
  EnterCriticalSection(&t->csRequests);
  if (t->nRequests > 0) --t->nRequests;
  LeaveCriticalSection(&t->csRequests);
}

void freeRequest(THREADPARAM* r) {
  if (r->bAllocated) FreeThreadParam(r);
  free(r);
}

void reportThreadFailure(int place, int err) {
  memset(&tpDebug, 0, sizeof tpDebug);
  tpDebug.nExeFlags = err;
  tpDebug.lRunEntry = place;
  DoStat(13, QS_STATE_ERROR, &tpDebug);
  trace(__LINE__, err, "Error: QuorTimerProc(); In Creating Brantell Thread.");
}

// Suspends the dispatcher for a pause; it holds no pending lock here.
void dispatcherPause() {
  SuspendThreadWhile(pthread_self(), &ttr[0].bDispatcherSuspended, pauseRequested);
}

// ---- wake-ups of the dispatcher ----------------------------------------------
// Whatever can make a request dispatchable bumps the sequence number and
// signals: a request linked or joined by its last input, a worker handing
// back its slot.  The dispatcher waits for a number other than the one it
// read before its last round, so a wake-up between the round and the wait is
// never lost.
pthread_mutex_t gWakeLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gWakeCond;
pthread_once_t gWakeOnce = PTHREAD_ONCE_INIT;
unsigned long gWakeSeq;

void initWake() {
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(&gWakeCond, &a);
  pthread_condattr_destroy(&a);
}

unsigned long wakeSeq() {
  pthread_mutex_lock(&gWakeLock);
  unsigned long v = gWakeSeq;
  pthread_mutex_unlock(&gWakeLock);
  return v;
}

// Waits at most `ms` milliseconds for a wake-up after `seen`.
void waitWake(unsigned long seen, long ms) {
  pthread_once(&gWakeOnce, initWake);
  struct timespec until {};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += (ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    ++until.tv_sec;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&gWakeLock);
  while (gWakeSeq == seen)
    if (pthread_cond_timedwait(&gWakeCond, &gWakeLock, &until) == ETIMEDOUT) break;
  pthread_mutex_unlock(&gWakeLock);
}

// The longest wait while no watch has a pending request: a stop or a pause is
// seen within it.
constexpr long kIdleWaitMs = 100;

// kVisitNoWorker: a request is ready, and no worker can be had for it now.
enum Visit { kVisitDone, kVisitDispatched, kVisitEnd, kVisitNoWorker };

// A worker could not be started while others run: said once until no
// request waits any more.
std::atomic<bool> gWorkerShort;

void noteWorkerShort(int watch, int err) {
  if (gWorkerShort.exchange(true)) return;
  QKLogMsg(2170, strerror(err), watch, kSrc, __LINE__);
}

// No map-run worker can be started at all (err: why): told (5111) with
// `place`, and the launcher stops, and ends with a failure status.
void stopNoWorker(const char* place, int watch, int line, const char* cause, int err) {
  char text[256];
  snprintf(text, sizeof text, "%s: %s", place, strerror(err));
  QKLogMsg(5111, text, watch, kSrc, line);
  snprintf(text, sizeof text, "%s: %s", cause, strerror(err));
  lnchNoteStopCause(text);
  lnchNoteStopFailed();
  lnchSet(gnStopLauncher, 1);
}
// How long the dispatcher waits, at most, for a busy worker to free before
// it tries to start another again.
constexpr long kNoWorkerRetryMs = 1000;
// How long the dispatcher waits for the timer to take in a step of the clock
// before it looks again.
constexpr long kClockWaitMs = 20;

bool mapWorkersExist() {
  EnterCriticalSection(&csMapThread);
  const bool any = nmapThreadCnt > 0;
  LeaveCriticalSection(&csMapThread);
  return any;
}

// The dispatcher's limits; ownThread: the caller is a worker whose run has
// just ended and which still counts among the running (gnThreadNo).
int runLimitReached(int watch, int ownLive, int ownThread);

// Hands `copy` to the worker of `own`, whose run has ended: its slot stays
// busy and the run it takes replaces its last one in the count.
void handToOwnSlot(MapThreadSlot* own, THREADPARAM* copy) {
  EnterCriticalSection(&csMapThread);
  THREADPARAM* last = own->pRequest;
  own->pRequest = copy;
  copy->tidWorker = own->tidWorker;
  LeaveCriticalSection(&csMapThread);
  if (last != nullptr) freeRequest(last);
}

// Requests a worker took for itself, for the trim after a backlog.
std::atomic<unsigned> gTakenByWorkers;

// The wall clock against the monotonic clock, as the time-trigger thread
// last took it in: the watches' next times and the queued requests' waits
// are in step with that wall clock, and each step of it the timer has seen
// is counted (before it moves them).  The dispatcher reads them to keep from
// comparing a stepped clock with times not yet moved.
constexpr int64_t kClockSlackNs = 2000000000LL;
int64_t gClockOffsetNs = 0;
unsigned long gClockSteps = 0;
int gClockWatched = 0;

int64_t clockOffsetNs() {
  struct timespec wall {}, mono {};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  clock_gettime(CLOCK_REALTIME, &wall);
  return (static_cast<int64_t>(wall.tv_sec) - mono.tv_sec) * 1000000000LL + (wall.tv_nsec - mono.tv_nsec);
}

unsigned long clockSteps() { return __atomic_load_n(&gClockSteps, __ATOMIC_ACQUIRE); }

// Whether a time read before this call is in step with the times queued:
// not while the timer has yet to take in a step of the wall clock.  With no
// timer running, nothing moves the times and the clock is taken as it is.
// `steps` is the count of steps the times are in step with.
bool clockSettled(unsigned long* steps) {
  *steps = clockSteps();
  if (!__atomic_load_n(&gClockWatched, __ATOMIC_ACQUIRE) || lnchGet(gnQuorTimerIsRunning) == 0) return true;
  const int64_t d = clockOffsetNs() - __atomic_load_n(&gClockOffsetNs, __ATOMIC_ACQUIRE);
  return d > -kClockSlackNs && d < kClockSlackNs;
}

// One visit of a watch: at most one dispatch, to a worker of the pool, or
// (own) to the worker of that slot, whose run has just ended.  `steps` is
// the count of clock steps that `now` is in step with; after another the
// visit waits for the next round.
Visit visitWatch(int watch, time_t now, unsigned long steps, MapThreadSlot* own = nullptr) {
  TIMETORUN* t = &ttr[watch];
  EnterCriticalSection(&t->csPending);
  if (clockSteps() != steps) {
    LeaveCriticalSection(&t->csPending);
    return kVisitDone;
  }
  THREADPARAM* r = t->bFifoMode ? t->pFifoHead : t->pOrderedHead;
  while (r != nullptr) {
    THREADPARAM* next = t->bFifoMode ? nullptr : r->pNext;
    if (stopping()) {
      LeaveCriticalSection(&t->csPending);
      return kVisitEnd;
    }
    // A pause is taken outside the lock: trigger intake and the stop
    // sequence must still reach this watch's list while we are suspended.
    if (pauseRequested()) break;
    if (t->nExpirySeconds != 0 && !r->bReady) {
      if (now > r->tQueued + static_cast<time_t>(t->nExpirySeconds)) {
        for (unsigned c = 0; c < r->usInputs; ++c)
          if (!r->pCardIO[c].bPresent) {
            SetCardName(&r->pCardIO[c], "(expired)");
            r->pCardIO[c].bPresent = 1;
          }
        r->bReady = 1;
        r->bExpired = 1;
      } else {
        r = next;
        continue;
      }
    }
    if (!r->bReady || now < r->tNotBefore) {
      r = next;
      continue;
    }
    if (runLimitReached(watch, 0, own != nullptr ? 1 : 0) || !takeSingleRun(t)) break;
    if (t->usOnce == 1) {
      t->bTimeTrigger = 0;
      t->usOnce = 2;
    }
    THREADPARAM* copy = DupThreadParam(r);
    if (copy == nullptr) {
      giveBackSingleRun(t);
      QKLogMsg(5111, "QuorInitPendingProc - failed to allocate memory", watch, kSrc, __LINE__);
      break;
    }
    copy->bHeap = 0;
    int rc = 1;
    int err = 0;  // why no worker took it, read before anything else runs
    if (own != nullptr) {
      handToOwnSlot(own, copy);  // its run already counts
    } else {
      // The run counts before its worker has it: a run that ends at once
      // has its worker look for the next request while its own still counts.
      mapThreadStarted();
      if ((rc = CallMappingThread(copy, -1)) != 1) {
        err = errno;
        mapThreadEnded();
      }
    }
    if (rc == 1) {
      UnlinkPendingThread(r, watch);
      FreeThreadParam(r);
      free(r);
      LeaveCriticalSection(&t->csPending);
      return kVisitDispatched;
    }
    giveBackSingleRun(t);
    if (rc < 0) {
      // Stopping with no idle worker: the request stays listed for the stop
      // sequence, nothing counts as running.
      freeRequest(copy);
      LeaveCriticalSection(&t->csPending);
      return kVisitEnd;
    }
    if (mapWorkersExist()) {
      // Another worker is not to be had now (the process's thread or memory
      // limit): the request stays listed for a worker that frees, or for
      // the next try, and the launcher goes on.  Said once a backlog.
      freeRequest(copy);
      LeaveCriticalSection(&t->csPending);
      noteWorkerShort(watch, err);
      return kVisitNoWorker;
    }
    UnlinkPendingThread(r, watch);
    LeaveCriticalSection(&t->csPending);
    freeRequest(r);
    freeRequest(copy);
    dropRequest(watch);
    reportThreadFailure(3, err);
    stopNoWorker("callmappingtherad", watch, __LINE__, "the dispatcher: no map-run worker can be started", err);
    return kVisitEnd;
  }
  LeaveCriticalSection(&t->csPending);
  return kVisitDone;
}

// The pool grows by whole tables of slot pointers; slots are allocated one
// by one and never move.
bool growPool(int capacity) {
  auto* table = static_cast<MapThreadSlot**>(realloc(pmapThread, static_cast<size_t>(capacity) * sizeof *pmapThread));
  if (table == nullptr) return false;
  for (int i = nmapThreadMax; i < capacity; ++i) table[i] = nullptr;
  pmapThread = table;
  nmapThreadMax = capacity;
  return true;
}
}  // namespace

MapThreadSlot** pmapThread;
int nmapThreadMax;
int nmapThreadCnt;
int gbQuorTimerNotStarted = 1;
int gnQuorTimerIsRunning;
volatile int gbQuorTimerProcIsSuspended;
pthread_t tidQuorTimerThread;
unsigned gnTimerStartDelayMs = 2000;
VPI_THREAD_ROUTINE gpfnMapThreadStart = QuorvaneThread;

void DispatcherWake() {
  pthread_once(&gWakeOnce, initWake);
  pthread_mutex_lock(&gWakeLock);
  ++gWakeSeq;
  pthread_cond_signal(&gWakeCond);
  pthread_mutex_unlock(&gWakeLock);
}

int WatchRunLimitReached(int watch, int ownLive) { return runLimitReached(watch, ownLive, 0); }

namespace {
int runLimitReached(int watch, int ownLive, int ownThread) {
  TIMETORUN* t = &ttr[watch];
  const EVENT_TRIGGER* w = &(*se.pWatches)[watch];
  EnterCriticalSection(&t->csRequests);
  long live = t->nRequests;
  LeaveCriticalSection(&t->csRequests);
  long running = live - ownLive - static_cast<long>(pendingOf(watch));
  if (w->usMaxInstances != 0) {
    if (running >= w->usMaxInstances) return 1;
  } else {
    int watchMax = gnWatchMaxThreads != 0 ? gnWatchMaxThreads : gnMaxThreads;
    if (lnchGet(gnThreadNo) - ownThread >= gnMaxThreads || running >= watchMax) return 1;
  }
  // A run handed to a worker counts before the worker has raised bRunning,
  // so a one-at-a-time watch never starts a second run in that gap.
  bool busy = __atomic_load_n(&t->bRunning, __ATOMIC_ACQUIRE) != 0 || running > 0;
  return busy && t->bSingleRun ? 1 : 0;
}

// Where the workers' own visits start, so that they share the watches too.
std::atomic<unsigned> gWorkerVisitFrom;
}  // namespace

int TakeNextRequest(MapThreadSlot* slot) {
  if (stopping() || lnchGet(gnPauseLauncher) != 0) return 0;
  const int count = static_cast<int>(se.dwWatchCount);
  if (count <= 0) return 0;
  const time_t now = time(nullptr);
  // A step of the clock the timer has yet to take in: the dispatcher
  // decides once it has.
  unsigned long steps = 0;
  if (!clockSettled(&steps)) return 0;
  const unsigned from = gWorkerVisitFrom.fetch_add(1, std::memory_order_relaxed);
  for (int k = 0; k < count; ++k) {
    const int i = static_cast<int>((from + static_cast<unsigned>(k)) % static_cast<unsigned>(count));
    if (pendingOf(i) == 0) continue;
    if (visitWatch(i, now, steps, slot) == kVisitDispatched) {
      gTakenByWorkers.fetch_add(1, std::memory_order_relaxed);
      return 1;
    }
    if (stopping() || lnchGet(gnPauseLauncher) != 0) return 0;
  }
  return 0;
}

int CallMappingThread(THREADPARAM* request, int slotIndex) {
  if (slotIndex >= 0) {
    EnterCriticalSection(&csMapThread);
    if (slotIndex < nmapThreadCnt) {
      MapThreadSlot* s = pmapThread[slotIndex];
      THREADPARAM* r = s->pRequest;
      s->pRequest = nullptr;
      if (r != nullptr) freeRequest(r);
      __atomic_store_n(&s->bBusy, 0, __ATOMIC_RELEASE);
    }
    LeaveCriticalSection(&csMapThread);
    // The run stops counting only once its worker is free: a dispatcher that
    // finds fewer runs than the limit and no free worker starts a thread, so
    // counting it off first would grow the pool past the limit.
    mapThreadEnded();
    DispatcherWake();
    return 1;
  }
  EnterCriticalSection(&csMapThread);
  size_t stack = vpiThreadDefaultStackSize();
  if (stack == 0) {
    LeaveCriticalSection(&csMapThread);
    return 0;
  }
  if (pmapThread == nullptr && !growPool(kMapThreadFirst)) {
    LeaveCriticalSection(&csMapThread);
    return 0;
  }
  for (int i = 0; i < nmapThreadCnt; ++i) {
    MapThreadSlot* s = pmapThread[i];
    if (__atomic_load_n(&s->bBusy, __ATOMIC_ACQUIRE) != 0) continue;
    request->tidWorker = s->tidWorker;
    s->pRequest = request;
    __atomic_store_n(&s->bBusy, 1, __ATOMIC_RELEASE);
    vpiEventSet(s->hEvent);
    QKLogMsg(1126, "", static_cast<int>(request->nWatch), kSrc, __LINE__);
    LeaveCriticalSection(&csMapThread);
    return 1;
  }
  if (stopping()) {
    LeaveCriticalSection(&csMapThread);
    return -1;
  }
  if (nmapThreadMax <= nmapThreadCnt + 1 && !growPool(nmapThreadMax + kMapThreadGrow)) {
    LeaveCriticalSection(&csMapThread);
    return 0;
  }
  auto* s = static_cast<MapThreadSlot*>(calloc(1, sizeof(MapThreadSlot)));
  if (s == nullptr) {
    LeaveCriticalSection(&csMapThread);
    return 0;
  }
  s->hEvent = vpiEventCreate(nullptr, 0, 0, nullptr);
  if (s->hEvent == nullptr) {
    free(s);
    LeaveCriticalSection(&csMapThread);
    return 0;
  }
  s->nIndex = nmapThreadCnt;
  s->pRequest = request;
  s->bBusy = 1;
  pmapThread[nmapThreadCnt] = s;
  ++nmapThreadCnt;
  VPI_THREAD_ID tid = 0;
  int rc = vpiThreadCreate(&tid, gpfnMapThreadStart, s, VPI_THREAD_DETACHED | VPI_THREAD_SYSTEM_SCOPE, 4 * stack);
  if (rc != 0) {
    --nmapThreadCnt;
    pmapThread[nmapThreadCnt] = nullptr;
    vpiEventDestroy(s->hEvent);
    free(s);
    errno = rc;
    LeaveCriticalSection(&csMapThread);
    return 0;
  }
  s->tidWorker = tid;
  request->tidWorker = tid;
  char text[64];
  snprintf(text, sizeof text, "created mappingthread %llx", static_cast<unsigned long long>(tid));
  QKLogMsg(1125, text, static_cast<int>(request->nWatch), kSrc, __LINE__);
  // The event keeps its signal until the new worker first waits on it: the
  // pool is not held while the thread starts.
  vpiEventSet(s->hEvent);
  LeaveCriticalSection(&csMapThread);
  return 1;
}

void ReleaseMapThreadSlots() {
  EnterCriticalSection(&csMapThread);
  for (int i = 0; i < nmapThreadCnt; ++i) {
    MapThreadSlot* s = pmapThread[i];
    if (__atomic_load_n(&s->bBusy, __ATOMIC_ACQUIRE)) continue;
    s->pRequest = nullptr;
    vpiEventSet(s->hEvent);
  }
  LeaveCriticalSection(&csMapThread);
}

int LeaveMapThreadSlot(MapThreadSlot* s) {
  // Decided under the pool lock, where requests are handed out: a worker
  // never ends with a request in its slot, nor is one handed to a slot
  // whose worker has ended (it would never run, nor ever be counted off, and
  // the stop would wait for it for ever).
  EnterCriticalSection(&csMapThread);
  const bool handed = s->pRequest != nullptr;
  if (!handed) __atomic_store_n(&s->bBusy, 1, __ATOMIC_RELEASE);
  LeaveCriticalSection(&csMapThread);
  return handed ? 0 : 1;
}

void FreeMapThreadSlots() {
  EnterCriticalSection(&csMapThread);
  for (int i = 0; i < nmapThreadCnt; ++i) {
    vpiEventDestroy(pmapThread[i]->hEvent);
    free(pmapThread[i]);
  }
  free(pmapThread);
  pmapThread = nullptr;
  nmapThreadMax = nmapThreadCnt = 0;
  LeaveCriticalSection(&csMapThread);
}

void lnchSetupHeap() {
  // The main arena and one for the workers: each arena a worker has of its
  // own would keep its freed pages.
  constexpr int kArenas = 2;
  constexpr int kTrimThreshold = 128 * 1024;
  mallopt(M_ARENA_MAX, kArenas);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void lnchTrimHeap() {
  static pthread_mutex_t trimming = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&trimming);
  malloc_trim(0);
  pthread_mutex_unlock(&trimming);
}

namespace {
// A drained backlog leaves its memory in the heap (and in the workers'
// arenas) unless it is handed back: once no request waits after many were
// dispatched, the heaps are trimmed, once a second for a few seconds, as the
// resource manager and the last runs release their share a little later.
class BacklogTrim {
 public:
  void dispatched() { ++since_; }
  void idle() {
    since_ += gTakenByWorkers.exchange(0, std::memory_order_relaxed);
    const long now = nowMs();
    if (since_ >= kAfterRequests) {
      since_ = 0;
      rounds_ = kRounds;
      next_ = now;
    }
    if (rounds_ == 0 || now < next_) return;
    lnchTrimHeap();
    --rounds_;
    next_ = now + 1000;
  }

 private:
  static constexpr unsigned kAfterRequests = 1024;
  static constexpr int kRounds = 5;
  static long nowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
  }
  unsigned since_ = 0;
  int rounds_ = 0;
  long next_ = 0;
};
}  // namespace

void* QuorInitPendingProc(void* handshake) {
  initThreadSpecificData(nullptr);
  if (handshake != nullptr) __atomic_store_n(static_cast<int*>(handshake), -1, __ATOMIC_RELEASE);
  while (lnchGet(gnInitedLauncher) == 0 && !stopping()) sleepMs(5);
  if (stopping()) {
    adminThreadEnds();
    return nullptr;
  }
  // Each round visits every watch that has pending requests, in turn from the
  // one after the watch served last, and dispatches at most one request per
  // visit, so the watches share the workers.  Rounds follow each other while
  // they dispatch; then the dispatcher waits for a wake-up: at most
  // InitPendingIdleMS while requests wait (for a time, an expiry or a limit),
  // at most kIdleWaitMs while none does.
  int prev = -1;
  unsigned passes = 0;
  BacklogTrim trim;
  for (;;) {
    if (stopping()) break;
    if (pauseRequested()) dispatcherPause();
    if (stopping()) break;
    const unsigned long seen = wakeSeq();
    time_t now = time(nullptr);
    unsigned long steps = 0;
    if (!clockSettled(&steps)) {
      // A step of the clock the timer has yet to take in (within a pass).
      waitWake(seen, kClockWaitMs);
      continue;
    }
    int count = static_cast<int>(se.dwWatchCount);
    bool pending = false, dispatched = false, end = false, noWorker = false;
    if (count > 0) {
      if (prev < 0 || prev >= count) prev = count - 1;
      const int from = prev;
      for (int k = 1; k <= count && !end; ++k) {
        int i = (from + k) % count;
        if (pendingOf(i) == 0) continue;
        pending = true;
        Visit v = visitWatch(i, now, steps);
        if (v == kVisitEnd) end = true;
        if (v == kVisitNoWorker) noWorker = true;
        if (v == kVisitDispatched) {
          dispatched = true;
          prev = i;
          trim.dispatched();
        }
        if (pauseRequested()) break;
      }
    }
    if (end) break;
    if (dispatched) continue;
    if (noWorker) waitWake(seen, kNoWorkerRetryMs);
    else if (!pending) {
      // The backlog is gone: a shortage of workers after it is told anew.
      gWorkerShort = false;
      trim.idle();
      waitWake(seen, kIdleWaitMs);
    }
    else if (dwInitPendingIdleMS != 0) waitWake(seen, static_cast<long>(dwInitPendingIdleMS));
    else if (++passes % 50 == 0) sleepMs(1);
  }
  adminThreadEnds();
  return nullptr;
}

namespace {
// A step of the system clock (set by hand, stepped by a time service, a
// virtual machine resumed) is told apart from time passing by the monotonic
// clock: between two passes of the timer both move alike, however long the
// pass, a pause included.  Time triggers keep wall-clock times, so without
// this a step forward ran a watch once for every interval it skipped, and a
// step back held it for as long as the step.
class ClockStepWatch {
 public:
  ClockStepWatch() {
    publish();
    __atomic_store_n(&gClockWatched, 1, __ATOMIC_RELEASE);
  }
  // Seconds the wall clock moved against the monotonic clock since the last
  // call; 0 within kClockSlackNs (a time service's slewing, the reads' own
  // gap).
  long moved() {
    int64_t offset = clockOffsetNs();
    int64_t moved = offset - last_;
    last_ = offset;
    if (moved > -kClockSlackNs && moved < kClockSlackNs) return 0;
    return static_cast<long>((moved + (moved > 0 ? 500000000LL : -500000000LL)) / 1000000000LL);
  }
  // The clock the times are in step with now, for the dispatcher.
  void publish() const { __atomic_store_n(&gClockOffsetNs, last_, __ATOMIC_RELEASE); }

 private:
  int64_t last_ = clockOffsetNs();
};

// The requests queued for watch `t` keep, after a step of `moved` seconds,
// the distance to the time they wait for and to their expiry: times set on
// the clock before the step.  A time that was due stays due.
void shiftQueued(TIMETORUN* t, long moved) {
  for (THREADPARAM* r = t->bFifoMode ? t->pFifoHead : t->pOrderedHead; r != nullptr;
       r = t->bFifoMode ? r->pFifoNext : r->pNext) {
    if (r->tNotBefore != 0) r->tNotBefore += moved;
    if (r->tQueued != 0) r->tQueued += moved;
  }
}

// Said once for the step; then, under each watch's pending lock, the next
// run time of every watch with a time trigger is taken anew from the new
// time (whichever thread makes its requests) and its queued requests keep
// their waits.
void rescheduleAfterClockStep(long moved, time_t now) {
  __atomic_add_fetch(&gClockSteps, 1, __ATOMIC_ACQ_REL);
  char when[32] = "";
  ctime_r(&now, when);
  when[strcspn(when, "\n")] = '\0';
  char text[160];
  snprintf(text, sizeof text, "moved %s by %ld s to %s",
           moved > 0 ? "forward" : "back", moved > 0 ? moved : -moved, when);
  QKLogMsg(3139, text, -1, kSrc, __LINE__);
  lnchStatClockStepped(moved);
  int count = static_cast<int>(se.dwWatchCount);
  for (int i = 0; i < count; ++i) {
    TIMETORUN* t = &ttr[i];
    EnterCriticalSection(&t->csPending);
    if (t->bTimeTrigger)
      lnchSetNextRun(t, lnchNextRunAfterClockStep(&(*se.pWatches)[i].timeTrigger, lnchNextRun(t), now));
    shiftQueued(t, moved);
    LeaveCriticalSection(&t->csPending);
  }
}
}  // namespace

void* QuorTimerProc(void*) {
  initThreadSpecificData(nullptr);
  lnchSet(gbQuorTimerNotStarted, 0);
  lnchSet(gnQuorTimerIsRunning, 1);
  auto end = [] {
    adminThreadEnds();
    lnchSet(gnQuorTimerIsRunning, 0);
    return nullptr;
  };
  // From here on a step is seen, also one during the waits below: the first
  // run times were taken from the wall clock at start-up, before this thread.
  ClockStepWatch clock;
  while (lnchGet(gnInitedLauncher) == 0 && !stopping()) sleepMs(50);
  for (unsigned waited = 0; waited < gnTimerStartDelayMs && !stopping(); waited += 50) sleepMs(50);
  for (;;) {
    time_t passStart = time(nullptr);
    time_t now = passStart;
    if (long moved = clock.moved(); moved != 0) rescheduleAfterClockStep(moved, now);
    clock.publish();
    int count = static_cast<int>(se.dwWatchCount);
    for (int i = 0; i < count; ++i) {
      if (stopping()) return end();
      TIMETORUN* t = &ttr[i];
      const EVENT_TRIGGER* w = &(*se.pWatches)[i];
      if (t->usAllOrNone != 2 || !t->bTimeTrigger || lnchNextRun(t) > now) continue;
      bool running = __atomic_load_n(&t->bRunning, __ATOMIC_ACQUIRE) != 0;
      if (running && w->timeTrigger.bSkipIfBusy) {
        lnchSetNextRun(t, FindNextRunTime(&w->timeTrigger, lnchNextRun(t), 0));
        continue;
      }
      THREADPARAM request;
      if (!AllocThreadParam(&request, w->usInputs, w->usOutputs)) {
        // Logged and retried on a later pass; the thread carries on, so a
        // pause still finds it.
        trace(__LINE__, errno, "Error: QuorTimerProc(); In Allocating Thread Param.");
        QKLogMsg(5111, "QuorTimerProc - failed to allocate memory", i, kSrc, __LINE__);
        break;
      }
      if (t->usOnce == 1) {
        t->bTimeTrigger = 0;
        t->usOnce = 2;
      }
      FillThreadParam(&request, static_cast<uint16_t>(i), QUOR_NO_CARD);
      lnchSetNextRun(t, FindNextRunTime(&w->timeTrigger, lnchNextRun(t), 0));
      bool queue = running && t->bSingleRun;
      bool limited = !queue && WatchRunLimitReached(i, 1);
      // Found idle but taken by the dispatcher meanwhile: queued as when busy.
      if (!queue && !limited && !takeSingleRun(t)) queue = true;
      if (queue || limited) {
        request.bReady = 1;
        if (LinkPendingThread(&request, i) == nullptr) {
          QKLogMsg(5111, "QuorTimerProc - failed to allocate memory", i, kSrc, __LINE__);
          dropRequest(i);
          break;
        }
        if (limited) QKLogMsg(2129, w->mapFile(), i, kSrc, __LINE__);
        continue;
      }
      THREADPARAM* copy = DupThreadParam(&request);
      if (copy == nullptr) {
        giveBackSingleRun(t);
        QKLogMsg(5111, "QuorTimerProc - failed to allocate memory", i, kSrc, __LINE__);
        FreeThreadParam(&request);
        dropRequest(i);
        break;
      }
      mapThreadStarted();  // before its worker has it, as the dispatcher counts
      int rc = CallMappingThread(copy, -1);
      if (rc == 1) {
        FreeThreadParam(&request);
        continue;
      }
      const int err = errno;  // why no worker took it, before anything else runs
      mapThreadEnded();
      giveBackSingleRun(t);
      freeRequest(copy);
      if (rc == 0 && mapWorkersExist()) {
        // Queued as when busy: the dispatcher gives it to a worker that frees.
        request.bReady = 1;
        if (LinkPendingThread(&request, i) != nullptr) {
          noteWorkerShort(i, err);
          continue;
        }
      }
      FreeThreadParam(&request);
      dropRequest(i);
      if (rc < 0) return end();
      reportThreadFailure(4, err);
      stopNoWorker("timerproc", i, __LINE__, "the time triggers: no map-run worker can be started", err);
      return end();
    }
    for (int i = 0; i < count; ++i) {
      TIMETORUN* t = &ttr[i];
      if (t->usAllOrNone == 1 && lnchNextRun(t) <= now)
        lnchSetNextRun(t, FindNextRunTime(&(*se.pWatches)[i].timeTrigger, lnchNextRun(t), 0));
    }
    if (stopping()) return end();
    if (pauseRequested()) SuspendThreadWhile(pthread_self(), &gbQuorTimerProcIsSuspended, pauseRequested);
    if (time(nullptr) == passStart) sleepMs(100);
  }
}
