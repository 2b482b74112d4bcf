// The dispatcher, the worker pool and the time-trigger thread with real
// threads: run limits, ordering, expiry, schedule, pause, resume and stop.
#include "dispfixture.h"

namespace {
using disp::waitFor;
using disp::WatchSpec;

class Dispatch : public disp::Home {
 protected:
  int inside() { return gate.inside.load(); }
  int runs() { return gate.runs.load(); }
};

TEST_F(Dispatch, RunLimitsHoldRequestsUntilARunEnds) {
  struct Case {
    const char* what;
    WatchSpec spec;
    int maxThreads, watchMax;
    int startedAtOnce;
  } cases[] = {
      {"per-watch maximum 2 beats MaxThreads", WatchSpec{.inputType = 100, .maxInstances = 2}, 1, 0, 2},
      {"WatchMaxThreads 1", WatchSpec{.inputType = 100}, 80, 1, 1},
      {"single-run watch", WatchSpec{.inputType = 100, .singleRun = true}, 80, 0, 1},
      {"MaxThreads 3 (watches x WatchMaxThreads + 1 with DisableMaxThreads)", WatchSpec{.inputType = 100}, 3, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build({c.spec});
    gnMaxThreads = c.maxThreads;
    gnWatchMaxThreads = c.watchMax;
    gate.close();
    for (int i = 0; i < 4; ++i) ASSERT_NE(queue(0, "same"), nullptr);
    startDispatcher();
    ASSERT_TRUE(waitFor([&] { return inside() == c.startedAtOnce; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(inside(), c.startedAtOnce);
    EXPECT_EQ(pending(0), 4u - static_cast<uint32_t>(c.startedAtOnce));
    gate.release();
    ASSERT_TRUE(waitFor([&] { return runs() == 4; }));
    EXPECT_EQ(pending(0), 0u);
    EXPECT_TRUE(waitFor([] { return lnchGet(gnThreadNo) == 0 && GetStatMapsRunning() == 0; }));
    EXPECT_EQ(GetStatWord(QS_STARTED), 4u);
    EXPECT_EQ(GetStatWord(QS_PENDING), 0u);
    TearDown();
    SetUp();
  }
}

TEST_F(Dispatch, MaxThreadsOneLetsTheSecondWatchWait) {
  build({WatchSpec{}, WatchSpec{}});
  gnMaxThreads = 1;
  gate.close();
  queue(0, "a");
  queue(1, "b");
  startDispatcher();
  ASSERT_TRUE(waitFor([&] { return inside() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(inside(), 1);
  EXPECT_EQ(pending(0) + pending(1), 1u);
  gate.release();
  ASSERT_TRUE(waitFor([&] { return runs() == 2; }));
}

TEST_F(Dispatch, NameOrderAndArrivalOrderDecideTheRunOrder) {
  struct Case {
    bool fifo;
    const char* expect;
  } cases[] = {{false, "abcd"}, {true, "dbca"}};
  for (const Case& c : cases) {
    build({WatchSpec{.fifo = c.fifo, .singleRun = true}});
    for (const char* n : {"d", "b", "c", "a"}) queue(0, n);
    startDispatcher();
    ASSERT_TRUE(waitFor([&] { return runs() == 4; })) << runs() << " run, " << pending(0) << " pending, "
                                                      << lnchGet(gnAdminThreadNo) << " service threads";
    std::string order;
    for (auto& n : gate.firstNames) order += n;
    EXPECT_EQ(order, c.expect);
    TearDown();
    SetUp();
  }
}

TEST_F(Dispatch, ExpiryNamesMissingInputsAndNotBeforeKeepsARequestQueued) {
  build({WatchSpec{.inputs = 2, .expiry = 1}, WatchSpec{}});
  THREADPARAM* waiting = queue(0, "present", false);
  ASSERT_NE(waiting, nullptr);
  waiting->pCardIO[0].bPresent = 1;
  THREADPARAM* later = queue(1, "later");
  later->tNotBefore = time(nullptr) + 3600;
  startDispatcher();
  ASSERT_TRUE(waitFor([&] { return runs() == 1; }, 15000));
  EXPECT_EQ(gate.watches[0], 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(pending(1), 1u);
}

TEST_F(Dispatch, PoolGrowsPastItsFirstHundredSlotsWithStableSlots) {
  build({WatchSpec{.inputType = 100}});
  gnMaxThreads = 200;
  gate.close();
  for (int i = 0; i < 120; ++i) queue(0, "n");
  startDispatcher();
  ASSERT_TRUE(waitFor([&] { return inside() == 120; }, 60000));
  EnterCriticalSection(&csMapThread);
  EXPECT_EQ(nmapThreadCnt, 120);
  EXPECT_EQ(nmapThreadMax, 150);
  for (int i = 0; i < nmapThreadCnt; ++i) EXPECT_EQ(pmapThread[i]->nIndex, i);
  LeaveCriticalSection(&csMapThread);
  gate.release();
  ASSERT_TRUE(waitFor([&] { return runs() == 120; }, 60000));
}

TEST_F(Dispatch, TimeTriggeredWatchRunsOnScheduleAndSkipsWhenBusy) {
  build({WatchSpec{.outputs = 1, .timeOnly = true, .interval = 1}});
  startTimer();
  ASSERT_TRUE(waitFor([&] { return runs() >= 3; }, 15000));
  EXPECT_EQ(GetStatWord(QS_PENDING), 0u);
  TearDown();
  SetUp();

  // Skip if busy: a long run gets no queued followers.
  build({WatchSpec{.outputs = 1, .timeOnly = true, .interval = 1, .skipIfBusy = true}});
  gate.close();
  startTimer();
  startDispatcher();
  ASSERT_TRUE(waitFor([&] { return inside() == 1; }, 15000));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(pending(0), 0u);
  EXPECT_EQ(inside(), 1);
  gate.release();
  TearDown();
  SetUp();

  // Without skip a single-run watch queues the due runs behind the busy one.
  build({WatchSpec{.outputs = 1, .singleRun = true, .timeOnly = true, .interval = 1}});
  gate.close();
  startTimer();
  ASSERT_TRUE(waitFor([&] { return inside() == 1; }, 15000));
  ASSERT_TRUE(waitFor([&] { return pending(0) >= 1; }, 15000));
  startDispatcher();
  gate.release();
  ASSERT_TRUE(waitFor([&] { return runs() >= 2; }, 15000));
}

TEST_F(Dispatch, TimerSurvivesAnAllocationFailureAndStillPauses) {
  build({WatchSpec{.outputs = 1, .timeOnly = true, .interval = 1}});
  static std::atomic<int> failures;
  failures = 3;
  lnchAllocMem = [](size_t n) -> void* { return failures-- > 0 ? nullptr : calloc(1, n); };
  startTimer();
  ASSERT_TRUE(waitFor([&] { return runs() >= 1; }, 15000));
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
    build({WatchSpec{.outputs = 1, .timeOnly = true, .interval = 1}, WatchSpec{.inputType = 100}});
    startTimer();
    startDispatcher();
    for (Step s : order) {
      if (s == kPause) {
        lnchSet(gnPauseLauncher, 1);
        ASSERT_TRUE(waitFor([] {
          return lnchGet(ttr[0].bDispatcherSuspended) == 1 && lnchGet(gbQuorTimerProcIsSuspended) == 1;
        }));
        // The lists stay reachable while the dispatcher is suspended.
        ASSERT_NE(queue(1, "during-pause"), nullptr);
        // Runs begun before the pause end; no new one starts.
        ASSERT_TRUE(waitFor([] { return GetStatMapsRunning() == 0; }));
        int before = runs();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(runs(), before);
      } else if (s == kResume) {
        lnchSet(gnPauseLauncher, 0);
        if (lnchGet(ttr[0].bDispatcherSuspended) == 1) ResumeThread(ttr[0].tidDispatcher);
        if (lnchGet(gbQuorTimerProcIsSuspended) == 1) ResumeThread(tidQuorTimerThread);
        ASSERT_TRUE(waitFor([&] { return pending(1) == 0; }));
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
}  // namespace
