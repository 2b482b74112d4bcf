// The dispatcher, the worker pool and the time-trigger thread with real
// threads and real map runs: run limits, ordering, expiry, schedule, pause,
// resume and stop.
#include "dispfixture.h"
#include "ldispatch.h"
#include "lnchstat.h"
#include "lthread.h"

namespace {
using disp::waitFor;
using disp::WatchSpec;

// A watch whose runs take no part in the limits of the others: with a
// maximum of its own, MaxThreads does not count for it.
const WatchSpec kProbe{.maxInstances = 100};

class Dispatch : public disp::Home {};

TEST_F(Dispatch, RunLimitsHoldRequestsUntilARunEnds) {
  struct Case {
    const char* what;
    WatchSpec spec;
    int maxThreads, watchMax;
    int startedAtOnce;
  } cases[] = {
      {"per-watch maximum 2 beats MaxThreads", WatchSpec{.maxInstances = 2, .gated = true}, 1, 0, 2},
      {"WatchMaxThreads 1", WatchSpec{.gated = true}, 80, 1, 1},
      {"single-run watch", WatchSpec{.singleRun = true, .gated = true}, 80, 0, 1},
      {"MaxThreads 3 (watches x WatchMaxThreads + 1 with DisableMaxThreads)", WatchSpec{.gated = true}, 3, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build({c.spec, kProbe});
    gnMaxThreads = c.maxThreads;
    gnWatchMaxThreads = c.watchMax;
    gate.close();
    for (const char* n : {"r0", "r1", "r2", "r3"}) ASSERT_NE(queue(0, n), nullptr);
    startDispatcher();
    ASSERT_TRUE(waitFor([&] { return running(0) == c.startedAtOnce; }));
    // The dispatcher has come back to the watch since: still held.
    probe(1);
    probe(1);
    EXPECT_EQ(running(0), c.startedAtOnce);
    EXPECT_EQ(pending(0), 4u - static_cast<uint32_t>(c.startedAtOnce));
    gate.release();
    ASSERT_TRUE(waitFor([&] { return runs(0) == 4; }));
    EXPECT_EQ(pending(0), 0u);
    EXPECT_TRUE(waitFor([] { return lnchGet(gnThreadNo) == 0 && GetStatMapsRunning() == 0; }));
    EXPECT_EQ(GetStatWord(QS_STARTED), 6u);
    EXPECT_EQ(GetStatWord(QS_FAILED), 0u);
    EXPECT_EQ(GetStatWord(QS_PENDING), 0u);
    TearDown();
    SetUp();
  }
}

TEST_F(Dispatch, MaxThreadsOneLetsTheSecondWatchWait) {
  build({WatchSpec{.gated = true}, WatchSpec{.gated = true}, kProbe});
  gnMaxThreads = 1;
  gate.close();
  queue(0, "a");
  queue(1, "b");
  startDispatcher();
  ASSERT_TRUE(waitFor([&] { return running(0) + running(1) == 1; }));
  probe(2);
  probe(2);
  EXPECT_EQ(running(0) + running(1), 1);
  EXPECT_EQ(pending(0) + pending(1), 1u);
  gate.release();
  ASSERT_TRUE(waitFor([&] { return runs(0) == 1 && runs(1) == 1; }));
}

TEST_F(Dispatch, NameOrderAndArrivalOrderDecideTheRunOrder) {
  struct Case {
    bool fifo;
    std::vector<std::string> expect;
  } cases[] = {{false, {"a", "b", "c", "d"}}, {true, {"d", "b", "c", "a"}}};
  for (const Case& c : cases) {
    build({WatchSpec{.fifo = c.fifo, .singleRun = true}});
    for (const char* n : {"d", "b", "c", "a"}) queue(0, n);
    startDispatcher();
    ASSERT_TRUE(waitFor([&] { return runs(0) == 4; })) << runs(0) << " run, " << pending(0) << " pending, "
                                                        << lnchGet(gnAdminThreadNo) << " service threads";
    EXPECT_EQ(lines(0), c.expect);
    TearDown();
    SetUp();
  }
}

TEST_F(Dispatch, ExpiryNamesMissingInputsAndNotBeforeKeepsARequestQueued) {
  build({WatchSpec{.inputs = 2, .expiry = 1}, WatchSpec{}, kProbe});
  // The expired card is named "(expired)": a file of that name makes the
  // run read it.
  writeFile("(expired)", "(expired)\n");
  THREADPARAM* waiting = queue(0, "present", false);
  ASSERT_NE(waiting, nullptr);
  waiting->pCardIO[0].bPresent = 1;
  THREADPARAM* later = queue(1, "later");
  later->tNotBefore = time(nullptr) + 3600;
  startDispatcher();
  ASSERT_TRUE(waitFor([&] { return runs(0) == 1; }));
  EXPECT_EQ(lines(0), std::vector<std::string>{"present"});
  probe(2);
  probe(2);
  EXPECT_EQ(runs(1), 0u);
  EXPECT_EQ(pending(1), 1u);
}

TEST_F(Dispatch, PoolGrowsPastItsFirstHundredSlotsWithStableSlots) {
  build({WatchSpec{.gated = true}});
  gnMaxThreads = 200;
  gate.close();
  for (int i = 0; i < 120; ++i) queue(0, "n" + std::to_string(1000 + i));
  startDispatcher();
  ASSERT_TRUE(waitFor([&] { return running(0) == 120; }, 120000));
  EnterCriticalSection(&csMapThread);
  EXPECT_EQ(nmapThreadCnt, 120);
  EXPECT_EQ(nmapThreadMax, 150);
  for (int i = 0; i < nmapThreadCnt; ++i) EXPECT_EQ(pmapThread[i]->nIndex, i);
  LeaveCriticalSection(&csMapThread);
  gate.release();
  ASSERT_TRUE(waitFor([&] { return runs(0) == 120; }, 120000));
}

// A dispatcher or timer that found the launcher running can hand a request
// over just after the stop came, when a worker has already ended: the
// request must not go to that worker's idle-looking slot, where nobody
// would take it and the stop would wait for its run for ever.
TEST_F(Dispatch, ARequestHandedOverAtTheStopNeverGoesToAWorkerThatEnded) {
  build({WatchSpec{}});
  ASSERT_NE(queue(0, "first"), nullptr);
  startDispatcher();
  ASSERT_TRUE(waitFor([&] { return runs(0) == 1 && lnchGet(gnThreadNo) == 0; }));
  // The stop: the dispatcher ends, the idle worker is woken and ends.
  lnchSet(gnStopLauncher, 1);
  ASSERT_TRUE(waitFor([] { return lnchGet(gnAdminThreadNo) == 0; }));
  ReleaseMapThreadSlots();
  ASSERT_TRUE(waitFor([] { return __atomic_load_n(&gnQuorvaneThreads, __ATOMIC_ACQUIRE) == 0; }));
  EnterCriticalSection(&csMapThread);
  ASSERT_EQ(nmapThreadCnt, 1);
  LeaveCriticalSection(&csMapThread);

  THREADPARAM late;
  ASSERT_EQ(AllocThreadParam(&late, watches[0].usInputs, watches[0].usOutputs), 1);
  FillThreadParam(&late, 0, QUOR_NO_CARD);
  THREADPARAM* copy = DupThreadParam(&late);
  FreeThreadParam(&late);
  ASSERT_NE(copy, nullptr);
  const int rc = CallMappingThread(copy, -1);
  EXPECT_EQ(rc, -1) << "handed to a slot whose worker has ended";
  if (rc != 1) {
    FreeThreadParam(copy);
    free(copy);
  }
}

// A worker whose run ends takes the next waiting request itself, with no
// dispatcher to hand it one (none runs here: the first request is handed
// over as the dispatcher does), but not while the launcher pauses.
TEST_F(Dispatch, AWorkerWhoseRunEndsRunsTheNextWaitingRequestItself) {
  struct Case {
    const char* what;
    bool paused;
    size_t runsAfter;
  } cases[] = {
      {"running", false, 3},
      {"paused: the worker gives its slot back", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build({WatchSpec{.gated = true}});
    gnMaxThreads = 1;
    gate.close();
    for (const char* n : {"r0", "r1", "r2"}) ASSERT_NE(queue(0, n), nullptr);
    TIMETORUN* t = &ttr[0];
    EnterCriticalSection(&t->csPending);
    THREADPARAM* head = t->bFifoMode ? t->pFifoHead : t->pOrderedHead;
    ASSERT_NE(head, nullptr);
    THREADPARAM* copy = DupThreadParam(head);
    ASSERT_NE(copy, nullptr);
    copy->bHeap = 0;
    ASSERT_EQ(CallMappingThread(copy, -1), 1);
    EnterCriticalSection(&gmtThreadCount);
    lnchAdd(gnThreadNo, 1);
    LeaveCriticalSection(&gmtThreadCount);
    UnlinkPendingThread(head, 0);
    FreeThreadParam(head);
    free(head);
    LeaveCriticalSection(&t->csPending);
    ASSERT_TRUE(waitFor([&] { return running(0) == 1; }));
    if (c.paused) lnchSet(gnPauseLauncher, 1);
    gate.release();
    ASSERT_TRUE(waitFor([&] { return runs(0) == c.runsAfter && lnchGet(gnThreadNo) == 0; }));
    EXPECT_EQ(pending(0), 3u - static_cast<uint32_t>(c.runsAfter));
    EXPECT_EQ(GetStatWord(QS_STARTED), c.runsAfter);
    EXPECT_EQ(GetStatWord(QS_RUNNING), 0u);
    EXPECT_EQ(GetStatWord(QS_PENDING), 3u - static_cast<uint32_t>(c.runsAfter));
    EnterCriticalSection(&csMapThread);
    EXPECT_EQ(nmapThreadCnt, 1) << "one worker ran them all";
    LeaveCriticalSection(&csMapThread);
    lnchSet(gnPauseLauncher, 0);
    TearDown();
    SetUp();
  }
}

TEST_F(Dispatch, TimeTriggeredWatchRunsOnScheduleAndSkipsWhenBusy) {
  build({WatchSpec{.timeOnly = true, .interval = 1}});
  startTimer();
  ASSERT_TRUE(waitFor([&] { return runs(0) >= 3; }));
  EXPECT_EQ(GetStatWord(QS_PENDING), 0u);
  TearDown();
  SetUp();

  // Skip if busy: a long run gets no queued followers.  The second watch,
  // due as often, shows the timer's passes: three of its runs later the
  // busy watch has been due at least twice.
  build({WatchSpec{.timeOnly = true, .interval = 1, .skipIfBusy = true, .gated = true},
         WatchSpec{.timeOnly = true, .interval = 1}});
  gate.close();
  startTimer();
  startDispatcher();
  ASSERT_TRUE(waitFor([&] { return running(0) == 1; }));
  const size_t passes = runs(1);
  ASSERT_TRUE(waitFor([&] { return runs(1) >= passes + 3; }));
  EXPECT_EQ(pending(0), 0u);
  EXPECT_EQ(running(0), 1);
  gate.release();
  TearDown();
  SetUp();

  // Without skip a single-run watch queues the due runs behind the busy one.
  build({WatchSpec{.singleRun = true, .timeOnly = true, .interval = 1, .gated = true}});
  gate.close();
  startTimer();
  ASSERT_TRUE(waitFor([&] { return running(0) == 1; }));
  ASSERT_TRUE(waitFor([&] { return pending(0) >= 1; }));
  startDispatcher();
  gate.release();
  ASSERT_TRUE(waitFor([&] { return runs(0) >= 2; }));
}

// A new worker waits here before it starts while `hold` is set: the thread
// creating it stays in the middle of its hand-over (the dispatcher holding
// the watch's pending lock, the request still listed).
std::atomic<bool> hold{false}, held{false};
void* heldWorker(void* slot) {
  held = true;
  while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return QuorvaneThread(slot);
}

// The dispatcher hands a queued run of a single-run watch to a worker while
// the timer finds the watch due: the timer queues its run behind it instead
// of starting a second one at the same time.
TEST_F(Dispatch, SingleRunWatchDueWhileTheDispatcherHandsOverRunsOnce) {
  build({WatchSpec{.singleRun = true, .timeOnly = true, .interval = 1, .gated = true}});
  gate.close();
  hold = true;
  held = false;
  gpfnMapThreadStart = heldWorker;
  startDispatcher();
  ASSERT_NE(queue(0, "queued"), nullptr);
  ASSERT_TRUE(waitFor([] { return held.load(); }));
  startTimer();  // the watch is due at once
  // The timer's request is counted: it decides at once, then waits for a
  // lock the hand-over holds.
  ASSERT_TRUE(waitFor([] {
    EnterCriticalSection(&ttr[0].csRequests);
    const bool due = ttr[0].nRequests >= 2;
    LeaveCriticalSection(&ttr[0].csRequests);
    return due;
  }));
  hold = false;
  ASSERT_TRUE(waitFor([&] { return pending(0) >= 1 || running(0) >= 2; }));
  EXPECT_EQ(running(0), 1);
  gate.release();
  ASSERT_TRUE(waitFor([&] { return runs(0) >= 2; }));
  gpfnMapThreadStart = QuorvaneThread;
}

TEST_F(Dispatch, TimerSurvivesAnAllocationFailureAndStillPauses) {
  build({WatchSpec{.timeOnly = true, .interval = 1}});
  static std::atomic<int> failures;
  failures = 3;
  lnchAllocMem = [](size_t n) -> void* { return failures-- > 0 ? nullptr : calloc(1, n); };
  startTimer();
  ASSERT_TRUE(waitFor([&] { return runs(0) >= 1; }));
  EXPECT_EQ(lnchGet(gnQuorTimerIsRunning), 1);
  lnchSet(gnPauseLauncher, 1);
  ASSERT_TRUE(waitFor([] { return lnchGet(gbQuorTimerProcIsSuspended) == 1; }));
  lnchSet(gnPauseLauncher, 0);
  ResumeThread(tidQuorTimerThread);
  ASSERT_TRUE(waitFor([] { return lnchGet(gbQuorTimerProcIsSuspended) == 0; }));
  stopAll();
  lnchAllocMem = [](size_t n) { return calloc(1, n); };
}

// Pause, resume and stop in every order; the dispatcher is never suspended
// holding a pending lock, so intake goes on during the pause.
TEST_F(Dispatch, PauseResumeAndStopInEveryOrder) {
  enum Step { kPause, kResume, kStop };
  const std::vector<std::vector<Step>> orders = {
      {kPause, kResume, kStop}, {kPause, kStop}, {kStop}, {kPause, kResume, kPause, kResume, kStop}};
  for (const auto& order : orders) {
    build({WatchSpec{.timeOnly = true, .interval = 1}, WatchSpec{}});
    startTimer();
    startDispatcher();
    int paused = 0;
    for (Step s : order) {
      if (s == kPause) {
        lnchSet(gnPauseLauncher, 1);
        ASSERT_TRUE(waitFor([] {
          return lnchGet(ttr[0].bDispatcherSuspended) == 1 && lnchGet(gbQuorTimerProcIsSuspended) == 1;
        }));
        // The lists stay reachable while the dispatcher is suspended.
        const std::string name = "during-pause" + std::to_string(++paused);
        ASSERT_NE(queue(1, name), nullptr);
        // Runs begun before the pause end; the request queued meanwhile
        // waits for the resume.
        ASSERT_TRUE(waitFor([] { return GetStatMapsRunning() == 0; }));
        EXPECT_EQ(pending(1), 1u);
        EXPECT_EQ(runs(1), static_cast<size_t>(paused - 1));
      } else if (s == kResume) {
        lnchSet(gnPauseLauncher, 0);
        if (lnchGet(ttr[0].bDispatcherSuspended) == 1) ResumeThread(ttr[0].tidDispatcher);
        if (lnchGet(gbQuorTimerProcIsSuspended) == 1) ResumeThread(tidQuorTimerThread);
        ASSERT_TRUE(waitFor([&] { return pending(1) == 0 && runs(1) == static_cast<size_t>(paused); }));
      } else {
        // A stop during a pause: the pause is cleared and both are woken.
        lnchSet(gnStopLauncher, 1);
        lnchSet(gnPauseLauncher, 0);
        if (lnchGet(ttr[0].bDispatcherSuspended) == 1) ResumeThread(ttr[0].tidDispatcher);
        if (lnchGet(gbQuorTimerProcIsSuspended) == 1) ResumeThread(tidQuorTimerThread);
        ASSERT_TRUE(waitFor([] { return lnchGet(gnAdminThreadNo) == 0; }));
        EXPECT_EQ(lnchGet(gnQuorTimerIsRunning), 0);
      }
    }
    TearDown();
    SetUp();
  }
}

// Idle workers trim the heaps once their runs are over, and several finish
// together: trims that meet must leave the heap whole, whoever's malloc the
// process has (the sanitizer builds' is not glibc's).
TEST(HeapTrim, WorkersTrimmingAtOnceLeaveTheHeapWhole) {
  constexpr int kWorkers = 8;
  for (int round = 0; round < 20; ++round) {
    pthread_barrier_t together;
    ASSERT_EQ(pthread_barrier_init(&together, nullptr, kWorkers), 0);
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i)
      workers.emplace_back([&together] {
        std::vector<char> freed(64 * 1024, 'x');
        freed.clear();
        freed.shrink_to_fit();
        pthread_barrier_wait(&together);
        lnchTrimHeap();
      });
    for (std::thread& t : workers) t.join();
    pthread_barrier_destroy(&together);
  }
}
}  // namespace
