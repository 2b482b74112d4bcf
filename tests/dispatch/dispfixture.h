// A small launcher home in memory: watches in se and ttr, the flags of a
// running launcher, and a worker hook that tests can hold.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ldispatch.h"
#include "lnchglob.h"
#include "lnchstat.h"
#include "dispworker.h"
#include "lthread.h"

namespace disp {

inline bool waitFor(const std::function<bool()>& cond, int ms = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Workers run through this gate: while it is closed they wait in their run.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = true;
  std::atomic<int> inside{0}, runs{0};
  std::vector<std::string> firstNames;  // name of card 0 of each run, in order
  std::vector<int> watches;
  void close() {
    std::lock_guard<std::mutex> l(m);
    open = false;
  }
  void release() {
    {
      std::lock_guard<std::mutex> l(m);
      open = true;
    }
    cv.notify_all();
  }
};
inline Gate* gGate;
inline void gateHook(THREADPARAM* r) {
  Gate* g = gGate;
  {
    std::unique_lock<std::mutex> l(g->m);
    g->firstNames.push_back(r->usInputs + r->usOutputs ? r->pCardIO[0].szName : "");
    g->watches.push_back(static_cast<int>(r->nWatch));
  }
  g->inside++;
  {
    std::unique_lock<std::mutex> l(g->m);
    g->cv.wait(l, [g] { return g->open; });
  }
  g->inside--;
  g->runs++;
}

struct WatchSpec {
  int inputs = 1;        // trigger inputs
  int plainInputs = 0;   // inputs that are no trigger
  int outputs = 1;
  uint16_t inputType = 0;
  uint16_t maxInstances = 0;
  uint32_t high = 0, low = 0;
  bool fifo = false;
  bool singleRun = false;
  bool timeOnly = false;  // no trigger input, time trigger every `interval` seconds
  uint16_t interval = 1;
  bool skipIfBusy = false;
  uint32_t expiry = 0;
};

class Home : public ::testing::Test {
 protected:
  std::vector<EVENT_TRIGGER> watches;
  std::vector<std::vector<MAPINPUTCARDS>> ins;
  std::vector<std::vector<MAPOUTPUTCARDS>> outs;
  EVENT_TRIGGER* table = nullptr;
  Gate gate;
  std::vector<pthread_t> threads;

  void SetUp() override {
    lnchSet(gnStopLauncher, 0);
    lnchSet(gnPauseLauncher, 0);
    lnchSet(gnInitedLauncher, 1);
    lnchSet(bReallyPaused, 0);
    lnchSet(gnThreadNo, 0);
    lnchSet(gnAdminThreadNo, 0);
    gnMaxThreads = 80;
    gnWatchMaxThreads = 0;
    dwInitPendingIdleMS = 1;
    gnTimerStartDelayMs = 0;
    gate.release();
    gate.inside = 0;
    gate.runs = 0;
    gate.firstNames.clear();
    gate.watches.clear();
    gGate = &gate;
    gpfnDispRunHook = gateHook;
    gpfnMapThreadStart = dispWorkerWithoutMap;
    DoStat(0, 0, nullptr);
  }

  void TearDown() override {
    stopAll();
    for (uint32_t i = 0; i < se.dwWatchCount; ++i) {
      TIMETORUN* t = &ttr[i];
      EnterCriticalSection(&t->csPending);
      for (THREADPARAM* r; (r = t->bFifoMode ? t->pFifoHead : t->pOrderedHead) != nullptr;) {
        UnlinkPendingThread(r, static_cast<int>(i));
        FreeThreadParam(r);
        free(r);
      }
      LeaveCriticalSection(&t->csPending);
      DeleteCriticalSection(&t->csPending);
      DeleteCriticalSection(&t->csRequests);
    }
    se.pWatches = nullptr;
    se.dwWatchCount = 0;
    gpfnDispRunHook = nullptr;
    lnchSet(gnStopLauncher, 0);
  }

  // Ends every thread the test started and every worker of the pool.
  void stopAll() {
    gate.release();
    lnchSet(gnStopLauncher, 1);
    ResumeThread(ttr[0].tidDispatcher);
    ResumeThread(tidQuorTimerThread);
    ASSERT_TRUE(waitFor([] { return lnchGet(gnAdminThreadNo) == 0; }));
    ASSERT_TRUE(waitFor([] { return lnchGet(gnThreadNo) == 0; }));
    ReleaseMapThreadSlots();
    ASSERT_TRUE(waitFor([] { return __atomic_load_n(&gnQuorvaneThreads, __ATOMIC_ACQUIRE) == 0; }));
    FreeMapThreadSlots();
  }

  void build(const std::vector<WatchSpec>& specs) {
    size_t n = specs.size();
    watches.assign(n, EVENT_TRIGGER{});
    ins.assign(n, {});
    outs.assign(n, {});
    for (size_t i = 0; i < n; ++i) {
      const WatchSpec& s = specs[i];
      EVENT_TRIGGER& w = watches[i];
      int inputs = s.timeOnly ? s.plainInputs : s.inputs + s.plainInputs;
      ins[i].assign(static_cast<size_t>(inputs), MAPINPUTCARDS{});
      outs[i].assign(static_cast<size_t>(s.outputs), MAPOUTPUTCARDS{});
      for (int c = 0; c < inputs; ++c) {
        MAPINPUTCARDS& in = ins[i][static_cast<size_t>(c)];
        in.bTrigger = !s.timeOnly && c < s.inputs;
        in.usType = s.inputType;
        snprintf(in.szSource, sizeof in.szSource, "in%zu_%d.txt", i, c);
      }
      for (int c = 0; c < s.outputs; ++c)
        snprintf(outs[i][static_cast<size_t>(c)].szTarget, sizeof outs[i][0].szTarget, "out%zu_%d.txt", i, c);
      w.pInputCards = ins[i].data();
      w.pOutputCards = outs[i].data();
      w.usInputs = static_cast<uint16_t>(inputs);
      w.usOutputs = static_cast<uint16_t>(s.outputs);
      w.usMaxInstances = s.maxInstances;
      w.nPendingHigh = s.high;
      w.nPendingLow = s.low;
      snprintf(w.szMapFile, sizeof w.szMapFile, "/maps/m%zu.kvb", i);
      w.timeTrigger.usUnit = 4;
      w.timeTrigger.usInterval = s.timeOnly ? s.interval : 0;
      w.timeTrigger.bSkipIfBusy = s.skipIfBusy;

      TIMETORUN* t = &ttr[i];
      memset(static_cast<void*>(t), 0, sizeof *t);
      InitializeCriticalSection(&t->csPending);
      InitializeCriticalSection(&t->csRequests);
      t->bFifoMode = s.fifo || s.timeOnly;
      t->bSingleRun = s.singleRun;
      t->usWildCard = QUOR_NO_CARD;
      t->nExpirySeconds = s.expiry;
      t->usAllOrNone = s.timeOnly ? 2 : 0;
      t->bTimeTrigger = s.timeOnly;
      t->bHasTriggerInputs = !s.timeOnly;
      t->tNextRun = s.timeOnly ? time(nullptr) : 0;
    }
    table = watches.data();
    se.pWatches = &table;
    se.dwWatchCount = static_cast<uint32_t>(n);
  }

  // Queues one request of `watch` whose first card is named `name`.
  THREADPARAM* queue(int watch, const std::string& name = "", bool ready = true) {
    THREADPARAM r;
    EXPECT_EQ(AllocThreadParam(&r, watches[watch].usInputs, watches[watch].usOutputs), 1);
    FillThreadParam(&r, static_cast<uint16_t>(watch), QUOR_NO_CARD);
    if (!name.empty()) snprintf(r.pCardIO[0].szName, sizeof r.pCardIO[0].szName, "%s", name.c_str());
    r.bReady = ready;
    THREADPARAM* listed = LinkPendingThread(&r, watch);
    if (listed == nullptr) {
      EnterCriticalSection(&ttr[watch].csRequests);
      --ttr[watch].nRequests;
      LeaveCriticalSection(&ttr[watch].csRequests);
    }
    return listed;
  }

  uint32_t pending(int watch) {
    EnterCriticalSection(&ttr[watch].csPending);
    uint32_t n = ttr[watch].nPending;
    LeaveCriticalSection(&ttr[watch].csPending);
    return n;
  }

  // Starts the dispatcher as main does (counted as a service thread).
  void startDispatcher() {
    static int handshake;
    handshake = 0;
    start("QuorInitPendingProc", QuorInitPendingProc, &handshake, &ttr[0].tidDispatcher);
    ASSERT_TRUE(waitFor([] { return __atomic_load_n(&handshake, __ATOMIC_ACQUIRE) == -1; }));
  }
  void startTimer() {
    lnchSet(gbQuorTimerNotStarted, 1);
    start("QuorTimerProc", QuorTimerProc, nullptr, &tidQuorTimerThread);
    ASSERT_TRUE(waitFor([] { return lnchGet(gnQuorTimerIsRunning) == 1; }));
  }
  void start(const char* name, void* (*fn)(void*), void* arg, pthread_t* tid) {
    THREADSTART t{};
    snprintf(t.szName, sizeof t.szName, "%s", name);
    t.start = fn;
    t.arg = arg;
    t.usPriority = static_cast<uint16_t>(nThreadPriority[0]);
    t.usReserved = 1;
    t.pTid = tid;
    EnterCriticalSection(&gmtThreadCount);
    lnchAdd(gnAdminThreadNo, 1);
    LeaveCriticalSection(&gmtThreadCount);
    ASSERT_EQ(CreateThread(&t), 0);
  }
};

}  // namespace disp
