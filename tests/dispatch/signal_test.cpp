// The signal thread.  The three signals are blocked before main, so every
// thread of this program inherits the mask, as in the launcher.
#include <signal.h>

#include <fstream>
#include <string>

#include "dispfixture.h"

namespace {
using disp::waitFor;

const int gBlocked = fnMainSetupSignals();

// True while sig waits, sent to the process, for a thread to take it.
bool signalPending(int sig) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("ShdPnd:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  return false;
}

class Signals : public disp::Home {
 protected:
  void startSignalThread() {
    start("SIGthread", SIGthread, nullptr, &tidSigHandler);
    ASSERT_TRUE(waitFor([] { return SignalThreadRunning() == 1; }));
  }
};

TEST_F(Signals, InterruptIgnoredWhileRunningUsr1StopsAndInterruptEndsTheThread) {
  ASSERT_EQ(gBlocked, 0);
  startSignalThread();
  kill(getpid(), SIGINT);
  kill(getpid(), SIGCHLD);  // no directory-monitor child: nothing happens
  // Once the signal thread has taken both, it still runs.
  ASSERT_TRUE(waitFor([] { return !signalPending(SIGINT) && !signalPending(SIGCHLD); }));
  EXPECT_EQ(SignalThreadRunning(), 1);
  EXPECT_EQ(lnchGet(gnStopLauncher), 0);
  kill(getpid(), SIGUSR1);
  ASSERT_TRUE(waitFor([] { return lnchGet(gnStopLauncher) == 1; }));
  EXPECT_EQ(StopSignalThread(10000), 1);
  EXPECT_EQ(SignalThreadRunning(), 0);
  EXPECT_EQ(lnchGet(gnAdminThreadNo), 0);
  // Once ended it is never signalled again.
  EXPECT_EQ(StopSignalThread(10), 1);
}

TEST_F(Signals, Usr1DuringAPauseClearsItAndResumesTheMainThread) {
  startSignalThread();
  // The main thread's part of a pause, on a thread of its own; the stop may
  // arrive before or after it reaches its wait.
  for (int delayMs : {0, 100}) {
    lnchSet(gnStopLauncher, 0);
    lnchSet(gnPauseLauncher, 1);
    std::atomic<int> woke{0};
    std::thread mainLike([&] {
      __atomic_store_n(&tidMain, pthread_self(), __ATOMIC_RELEASE);
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      SuspendThreadFlag(pthread_self(), &gbMainIsSuspended);
      woke = 1;
    });
    if (delayMs == 0) {
      ASSERT_TRUE(waitFor([] { return lnchGet(gbMainIsSuspended) == 1; }));
    }
    kill(getpid(), SIGUSR1);
    ASSERT_TRUE(waitFor([&] { return woke.load() == 1; }));
    mainLike.join();
    EXPECT_EQ(lnchGet(gnPauseLauncher), 0);
    EXPECT_EQ(lnchGet(gnStopLauncher), 1);
  }
  EXPECT_EQ(StopSignalThread(10000), 1);
}
}  // namespace
