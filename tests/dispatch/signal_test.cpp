// The signal thread.  The three signals are blocked before main, so every
// thread of this program inherits the mask, as in the launcher.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "dispfixture.h"
#include "lthread.h"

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

// The handlers of another kind of program, called as their signals would
// call them; the child is a process that ends with status 7 on SIGUSR2.
class OtherHandlers : public ::testing::Test {
 protected:
  void TearDown() override {
    if (gpidChildNo != -1) {
      kill(gpidChildNo, SIGKILL);
      waitpid(gpidChildNo, nullptr, 0);
    }
    gpidChildNo = -1;
    lnchSet(gnStopLauncher, 0);
    lnchSet(gnPauseLauncher, 0);
  }
  void startChild() {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGUSR2);
      sigprocmask(SIG_BLOCK, &set, nullptr);
      int sig = 0;
      sigwait(&set, &sig);
      _exit(7);
    }
    gpidChildNo = pid;
  }
  static bool ended(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }
};

TEST_F(OtherHandlers, Usr1TogglesThePauseUsr2StopsAndChldReapsTheChild) {
  startChild();
  const pid_t child = gpidChildNo;
  sigUsr1Handler(SIGUSR1);
  EXPECT_EQ(lnchGet(gnPauseLauncher), 1);
  // The pause went to the child too: it ends, and its end is reaped.
  ASSERT_TRUE(waitFor([&] { return ended(child); }));
  sigChldHandler(SIGCHLD);
  EXPECT_EQ(gpidChildNo, -1) << "a reaped child is no longer the child";
  EXPECT_FALSE(ended(child)) << "reaped";
  sigUsr1Handler(SIGUSR1);
  EXPECT_EQ(lnchGet(gnPauseLauncher), 0) << "resumed";

  startChild();
  sigUsr2Handler(SIGUSR2);
  EXPECT_EQ(lnchGet(gnStopLauncher), 1);
  EXPECT_EQ(gnDirMonShutdown, 1);
  const pid_t second = gpidChildNo;
  ASSERT_TRUE(waitFor([&] { return ended(second); }));
  sigChldHandler(SIGCHLD);
  EXPECT_EQ(gpidChildNo, -1);
  gnDirMonShutdown = 0;
  sigAlarmHandler(SIGALRM);  // does nothing
  sigChldHandler(SIGCHLD);   // and without a child, nothing either
}

TEST_F(OtherHandlers, ReadTimeoutGivesUpOnlyTheCallingThreadsRead) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  char buf[16];
  // A thread of its own besides: the alarm must not go to it.
  std::atomic<bool> busy{true};
  std::thread other([&] {
    while (busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  const auto began = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_EQ(quorReadTimeout(p[0], buf, sizeof buf, 1), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(900));
  ASSERT_EQ(write(p[1], "data", 4), 4);
  EXPECT_EQ(quorReadTimeout(p[0], buf, sizeof buf, 5), 4);
  busy = false;
  other.join();
  // The previous handler of SIGALRM is back.
  struct sigaction now {};
  sigaction(SIGALRM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  close(p[0]);
  close(p[1]);
}

TEST_F(OtherHandlers, TheOtherSignalThreadEndsStatusUpdatesOnInterrupt) {
  lnchSet(gnDoStatusUpdate, 1);
  std::thread t([] {
    EXPECT_EQ(fnMainSetupSignalsLCI(), 0);
    SIGthreadLCI(nullptr);
  });
  pthread_kill(t.native_handle(), SIGINT);
  t.join();
  EXPECT_EQ(lnchGet(gnDoStatusUpdate), 0);
}
}  // namespace
