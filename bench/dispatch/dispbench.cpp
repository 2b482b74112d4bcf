// Requests per second through the pending lists, the dispatcher and the
// worker pool, with a worker that does no map work, for 1, 100 and 5000
// watches; once with the default dispatcher sleep (InitPendingIdleMS 1) and
// once without (0).  Prints one line per case.
#include <atomic>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ldispatch.h"
#include "lnchglob.h"
#include "lnchstat.h"
#include "lthread.h"

namespace {
// Measures how fast requests pass from queue() to a pool worker. runCase sets up the watches in
// the shared table ttr, starts QuorInitPendingProc on its own thread and queues requests to the
// watches in turn, while the workers count finished ones in gRuns, on which runCase waits. It then
// raises gnStopLauncher and lets the thread counts fall to zero before it frees the lists and
// locks those threads use. The worker threads are ended by main after the last case.
std::atomic<long> gRuns;

// A pool worker without map work: it keeps the pool's protocol (started
// flag, event, slot given back, which also counts the run off) and the
// bookkeeping of a run (running flag, counters, request count), and counts
// the request as run.
void runWithoutMap(THREADPARAM* r) {
  TIMETORUN* t = &ttr[r->nWatch];
  __atomic_store_n(&t->bRunning, 1, __ATOMIC_RELEASE);
  r->tStarted = time(nullptr);
  DoStat(1, r->bQueued ? 1 : 0, r);
  // The count goes up before the run's bookkeeping is finished, so a worker may still be using
  // this watch when waitFor returns. That is why runCase also waits for gnThreadNo to reach zero
  // before it deletes csRequests.
  gRuns.fetch_add(1, std::memory_order_relaxed);
  DoStat(4, 0, r);
  DoStat(2, 0, r);
  // The request count and the running flag change under one lock, so a thread holding csRequests
  // sees both or neither. The test keeps the count from going below zero.
  EnterCriticalSection(&t->csRequests);
  if (t->nRequests > 0) --t->nRequests;
  __atomic_store_n(&t->bRunning, 0, __ATOMIC_RELEASE);
  LeaveCriticalSection(&t->csRequests);
}

void* workerWithoutMap(void* arg) {
  auto* slot = static_cast<MapThreadSlot*>(arg);
  __atomic_add_fetch(&gnQuorvaneThreads, 1, __ATOMIC_ACQ_REL);
  const int index = slot->nIndex;
  // Set after the thread has been counted: whoever reads the flag with acquire order also sees the
  // raised gnQuorvaneThreads.
  __atomic_store_n(&slot->bStarted, 1, __ATOMIC_RELEASE);
  for (;;) {
    vpiWaitForSingleObject(slot->hEvent, VPI_INFINITE);
    EnterCriticalSection(&csMapThread);
    THREADPARAM* r = slot->pRequest;
    LeaveCriticalSection(&csMapThread);
    // The stop flag is looked at only when the slot holds no request, so a request already handed
    // over is still run before the thread ends.
    if (r != nullptr) {
      runWithoutMap(r);
      // A null request with the worker's own index gives the slot back. It comes last because the
      // slot may be handed new work from then on.
      CallMappingThread(nullptr, index);
    } else if (lnchGet(gnStopLauncher) == 1) {
      break;
    }
  }
  __atomic_sub_fetch(&gnQuorvaneThreads, 1, __ATOMIC_ACQ_REL);
  return nullptr;
}


std::vector<EVENT_TRIGGER> watches;
std::vector<std::string> mapFiles;
std::vector<MAPINPUTCARDS> ins;
std::vector<MAPOUTPUTCARDS> outs;
EVENT_TRIGGER* table;

// Lays out n watches with one input and one output each. All vectors get their full size first,
// because the watches keep pointers to their elements and to the strings' characters; resizing one
// later would leave these dangling.
void build(int n) {
  watches.assign(static_cast<size_t>(n), EVENT_TRIGGER{});
  mapFiles.assign(static_cast<size_t>(n), std::string());
  ins.assign(static_cast<size_t>(n), MAPINPUTCARDS{});
  outs.assign(static_cast<size_t>(n), MAPOUTPUTCARDS{});
  for (int i = 0; i < n; ++i) {
    ins[i].bTrigger = 1;
    ins[i].usType = 100;
    ins[i].szSource = "in" + std::to_string(i);
    outs[i].szTarget = "out" + std::to_string(i);
    EVENT_TRIGGER& w = watches[i];
    w.pInputCards = &ins[i];
    w.pOutputCards = &outs[i];
    w.usInputs = w.usOutputs = 1;
    mapFiles[i] = "/maps/m" + std::to_string(i) + ".kvb";
    w.pszMapFile = mapFiles[i].c_str();
    TIMETORUN* t = &ttr[i];
    // Wipes what the previous case left, and must come before the locks are initialised, or it
    // would erase them.
    memset(static_cast<void*>(t), 0, sizeof *t);
    InitializeCriticalSection(&t->csPending);
    InitializeCriticalSection(&t->csRequests);
    t->bFifoMode = 1;
    t->usWildCard = QUOR_NO_CARD;
    t->bHasTriggerInputs = 1;
  }
  // se.pWatches takes the address of a pointer, so that pointer is a global which outlives this
  // call.
  table = watches.data();
  se.pWatches = &table;
  se.dwWatchCount = static_cast<uint32_t>(n);
}

void queue(int watch) {
  THREADPARAM r;
  AllocThreadParam(&r, 1, 1);
  FillThreadParam(&r, static_cast<uint16_t>(watch), QUOR_NO_CARD);
  // The request is completed before it is linked, since the dispatcher is already running on
  // another thread.
  r.bReady = 1;
  LinkPendingThread(&r, watch);
}

// Polls every 200 microseconds, so a measured time can run over by about that much. The last load
// decides, so a target reached just at the deadline still counts.
bool waitFor(const std::atomic<long>& v, long target, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (v.load() < target && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  return v.load() >= target;
}

// Returns requests per second, or 0 if they were not all run within 300 seconds.
double runCase(int nWatches, unsigned idleMs, long requests) {
  build(nWatches);
  gRuns = 0;
  lnchSet(gnStopLauncher, 0);
  lnchSet(gnInitedLauncher, 1);
  gnMaxThreads = 80;
  dwInitPendingIdleMS = idleMs;
  static int handshake;
  THREADSTART ts{};
  ts.start = QuorInitPendingProc;
  ts.arg = &handshake;
  ts.pTid = &ttr[0].tidDispatcher;
  // The dispatcher is counted before it is created; otherwise the wait for zero below could pass
  // before the thread had counted itself.
  lnchAdd(gnAdminThreadNo, 1);
  auto t0 = std::chrono::steady_clock::now();
  CreateThread(&ts);
  // Requests go round the watches: 3000 over 100 watches gives each one 30.
  for (long k = 0; k < requests; ++k) queue(static_cast<int>(k % nWatches));
  bool done = waitFor(gRuns, requests, 300);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  lnchSet(gnStopLauncher, 1);
  while (lnchGet(gnAdminThreadNo) != 0 || lnchGet(gnThreadNo) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < nWatches; ++i) {
    TIMETORUN* t = &ttr[i];
    // The pending requests are released while their lock still exists; the locks go afterwards,
    // and build makes new ones for the next case.
    FreePendingRequests(i);
    DeleteCriticalSection(&t->csPending);
    DeleteCriticalSection(&t->csRequests);
  }
  return done ? static_cast<double>(requests) / secs : 0.0;
}
}  // namespace

int main() {
  gpfnMapThreadStart = workerWithoutMap;
  DoStat(0, 0, nullptr);
  printf("%-8s %-18s %10s %14s\n", "watches", "InitPendingIdleMS", "requests", "requests/s");
  for (int n : {1, 100, 5000})
    for (unsigned idle : {1u, 0u}) {
      long requests = idle ? 3000 : 50000;
      // With 5000 watches and a sleep of 1, the count rises from 3000 to 5000, so that each watch
      // gets at least one request.
      if (n > static_cast<int>(requests)) requests = n;
      double rate = runCase(n, idle, requests);
      printf("%-8d %-18u %10ld %14.0f\n", n, idle, requests, rate);
      fflush(stdout);
    }
  lnchSet(gnStopLauncher, 1);
  // Idle workers block on their events and would not notice the stop flag by themselves, so the
  // slots are released to wake them. The slots are freed only once the thread count is zero,
  // because a worker reads its slot until it leaves.
  ReleaseMapThreadSlots();
  while (__atomic_load_n(&gnQuorvaneThreads, __ATOMIC_ACQUIRE) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  FreeMapThreadSlots();
  return 0;
}
