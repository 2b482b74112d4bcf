// Thread utilities: suspension and resumption by id, the suspend pool, the
// socket wait; with real threads.
#include <unistd.h>

#include "dispfixture.h"
#include "lthread.h"

namespace {
using disp::waitFor;

struct Suspendee {
  pthread_t tid{};
  volatile int flag = 0;
  std::atomic<int> resumed{0};
  std::thread th;
  void start() {
    std::atomic<bool> ready{false};
    th = std::thread([this, &ready] {
      tid = pthread_self();
      ready = true;
      EXPECT_EQ(SuspendThreadFlag(pthread_self(), &flag), 1);
      resumed = 1;
    });
    while (!ready) std::this_thread::yield();
  }
};

class Threads : public disp::Home {};

TEST_F(Threads, FiftyOneSuspendedThreadsEachResumedByItsOwnId) {
  std::vector<Suspendee> s(51);
  for (auto& x : s) x.start();
  ASSERT_TRUE(waitFor([&] { return SuspendedThreadCount() == 51; }));
  // Resume in reverse order; each wakes only its own thread.
  for (size_t i = s.size(); i-- > 0;) {
    EXPECT_EQ(ResumeThread(s[i].tid), 1);
    s[i].th.join();
    EXPECT_EQ(s[i].resumed.load(), 1);
    for (size_t k = 0; k < i; ++k) EXPECT_EQ(s[k].resumed.load(), 0);
  }
  EXPECT_EQ(SuspendedThreadCount(), 0);
  // The same thread suspended again reuses a free node.
  Suspendee again;
  again.start();
  ASSERT_TRUE(waitFor([&] { return lnchGet(again.flag) == 1; }));
  ResumeThread(again.tid);
  again.th.join();
}

TEST_F(Threads, ResumeOfAnIdNotSuspendedAndSuspendOfAnotherThread) {
  EXPECT_EQ(ResumeThread(pthread_self()), 1);  // nothing suspended
  Suspendee s;
  s.start();
  ASSERT_TRUE(waitFor([&] { return lnchGet(s.flag) == 1; }));
  EXPECT_EQ(ResumeThread(pthread_self()), 1);  // not the suspended one
  // A thread suspended and resumed after that wrong resume has woken: the
  // first is still suspended.
  Suspendee later;
  later.start();
  ASSERT_TRUE(waitFor([&] { return lnchGet(later.flag) == 1; }));
  ResumeThread(later.tid);
  later.th.join();
  EXPECT_EQ(s.resumed.load(), 0);
  EXPECT_EQ(SuspendedThreadCount(), 1);
  // Suspending another thread is refused at once.
  EXPECT_EQ(SuspendThread(s.tid), 0);
  ResumeThread(s.tid);
  s.th.join();
  EXPECT_EQ(s.resumed.load(), 1);
}

// The resumer acts as soon as it sees the flag: the resume must never be
// lost between the flag and the wait.
TEST_F(Threads, ResumeRacingSuspendIsNeverLost) {
  for (int round = 0; round < 300; ++round) {
    Suspendee s;
    std::thread resumer([&] {
      while (lnchGet(s.flag) == 0) std::this_thread::yield();
      ResumeThread(s.tid);
    });
    s.start();
    resumer.join();
    s.th.join();
    ASSERT_EQ(s.resumed.load(), 1) << round;
    ASSERT_EQ(lnchGet(s.flag), 0);
  }
}

TEST_F(Threads, NothingIsSuspendedWhileTheLauncherStops) {
  lnchSet(gnStopLauncher, 1);
  volatile int flag = 0;
  EXPECT_EQ(SuspendThreadFlag(pthread_self(), &flag), 1);
  EXPECT_EQ(lnchGet(flag), 0);
  lnchSet(gnStopLauncher, 0);
}

TEST_F(Threads, ReadyToReadSeesInputAndGivesUpOnPauseOnlyInModeOne) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_EQ(quorReadyToRead(&fds[0], 0), 0);
  char c;
  ASSERT_EQ(read(fds[0], &c, 1), 1);

  lnchSet(gnPauseLauncher, 1);
  // Mode 0 keeps waiting through a pause; the stop ends it.  Its wait runs
  // beside the mode-1 wait: both look at the flags each time their poll
  // (5 s) ends.
  std::atomic<int> rc{1};
  const auto waiting = std::chrono::steady_clock::now();
  std::thread waiter([&] { rc = quorReadyToRead(&fds[0], 0); });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(quorReadyToRead(&fds[0], 1), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  // The mode-0 wait has seen the pause at the end of its first poll.
  std::this_thread::sleep_until(waiting + std::chrono::milliseconds(5500));
  EXPECT_EQ(rc.load(), 1);
  lnchSet(gnStopLauncher, 1);
  waiter.join();
  EXPECT_EQ(rc.load(), -1);
  lnchSet(gnPauseLauncher, 0);
  lnchSet(gnStopLauncher, 0);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(Threads, CreateThreadStartsADetachedThreadWhateverThePriority) {
  ASSERT_EQ(quorSetupThreadPriority(), 1);
  for (int k = 1; k < 6; ++k) EXPECT_EQ(nThreadPriority[k], nThreadPriority[0] + k);
  // The thread reports its own detach state: a detached thread must not
  // be joined, nor its id used once it may have ended.
  static std::atomic<int> detachState;
  detachState = -1;
  pthread_t tid{};
  THREADSTART t{};
  t.start = [](void*) -> void* {
    pthread_attr_t a;
    int state = -2;
    if (pthread_getattr_np(pthread_self(), &a) == 0) {
      pthread_attr_getdetachstate(&a, &state);
      pthread_attr_destroy(&a);
    }
    detachState = state;
    return nullptr;
  };
  t.usPriority = static_cast<uint16_t>(nThreadPriority[5]);
  t.pTid = &tid;
  ASSERT_EQ(CreateThread(&t), 0);
  ASSERT_TRUE(waitFor([] { return detachState.load() != -1; }));
  EXPECT_EQ(detachState.load(), PTHREAD_CREATE_DETACHED);
}

TEST(TextHelpers, CaseChangesInPlace) {
  char a[] = "Ab-z9";
  EXPECT_STREQ(stringToUpper(a), "AB-Z9");
  EXPECT_STREQ(stringToLower(a), "ab-z9");
  char empty[] = "";
  EXPECT_EQ(stringToUpper(empty), nullptr);
  EXPECT_EQ(stringToLower(nullptr), nullptr);
}
}  // namespace
