// Weak stand-ins for the units the launcher core calls that are not part of
// this build yet.  Each keeps the final signature; the real definition, once
// linked, replaces it.  The stand-ins do the least that lets the launcher
// start, run idle and stop cleanly:
//   status procedure    goes on until the stop
//   exits               no exit library is bound
//   fatal signals       default actions
//   launcher log        nothing is written
//   services, intake,   threads that idle until the stop and count
//   dispatcher, timer   themselves out; no trigger fires
//   thread utilities    detached threads, advisory priorities, suspend/resume
//   signal thread       SIGUSR1 stops, SIGINT ends it only during the stop
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "lnchglob.h"

#define WEAK __attribute__((weak))

// ---- fatal signals, program name, clock -------------------------------------
extern "C" {
WEAK int gbQuorAPIinited;
WEAK void quorProgramName(const char*) {}
WEAK int quorSignal(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = sig == SIGALRM ? 0 : SA_RESTART;
  return sigaction(sig, &sa, nullptr);
}
WEAK int quorSignal2(int sig, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction sa {};
  sa.sa_sigaction = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | (sig == SIGALRM ? 0 : SA_RESTART);
  return sigaction(sig, &sa, nullptr);
}
static void seamFatal(int sig, siginfo_t*, void*) {
  signal(sig, SIG_DFL);
  raise(sig);
}
WEAK void sigSegvHandler(int sig, siginfo_t* i, void* c) { seamFatal(sig, i, c); }
WEAK void sigAbortHandler(int sig, siginfo_t* i, void* c) { seamFatal(sig, i, c); }
WEAK void sigBusHandler(int sig, siginfo_t* i, void* c) { seamFatal(sig, i, c); }
WEAK void sigIllHandler(int sig, siginfo_t* i, void* c) { seamFatal(sig, i, c); }
WEAK unsigned GetTickCount(void) {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<unsigned>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}
}  // extern "C"

// ---- engine status procedure, exits, aliases --------------------------------
extern "C" {
WEAK int32_t SetMapStatus(void*, const char*, void*) { return gnStopLauncher ? 0 : 1; }
WEAK int32_t QuorExitProc(IOSTATE*, uint16_t, char*, char*, EXIT_CALL_BLOCK*) { return 0; }
}
WEAK void* GetExitFunction(const char*, const char*) { return nullptr; }
WEAK void* (*lpfnExitFn)(const char*, const char*);
WEAK void* lpfnFileDelete;
WEAK RESALIASTABLE* mrah;
WEAK int InitLibExit() { return 1; }
WEAK void FreeLibExit() {}

// ---- launcher log -------------------------------------------------------------
WEAK int LLogInit(const char*, int) { return 1; }
WEAK void LLogHeader() {}
WEAK void LLogStartUp(int) {}
WEAK void LLogConfigEnd() {}
WEAK void LLogCfg(const EVENT_TRIGGER*, const char*, const char*, int) {}
WEAK void LLogAddNoIniToStartup() {}
WEAK void LLogAddCantOpenZPFErrorToStartup(const char*) {}
WEAK void LLogAddCantReadZPFErrorToStartup(const char*) {}
WEAK void LLogAddInvalidZPFErrorToStartup(const char*) {}
WEAK void LLogAddVerErrorToStartup(const char*) {}
WEAK void LLogAddNoSystemsErrorToStartup() {}
WEAK void LLogAddMapErrorToStartup(const char*, int) {}
WEAK void LLogAddMapIOcountErrorToStartup(const char*, int, int, int) {}
WEAK void LLogExitStatistics() {}
WEAK void LLogFree() {}

// ---- status counters, exits, services, intake, dispatcher, timer ------------
WEAK long GetStatMapsRunning() { return 0; }
WEAK void ReleaseMapThreadSlots() {}
WEAK void InitSocketStuff() {}
WEAK void InitStartBuf() {}
WEAK int InitAdapters() { return 1; }
WEAK void InitVThreadStuff() {}
WEAK void TerminateVThreadStuff() {}
WEAK int InitializeRunMapTable(int) { return 1; }
WEAK void DestroyRunMapTable() {}
WEAK void QuorStatTerminate() {}
WEAK void FreeThreadParam(THREADPARAM*) {}
WEAK int UnlinkPendingThread(THREADPARAM*, int) { return 1; }
WEAK void LogPendingRequests(int) {}
WEAK int gbQuorMonProcIsReady;
WEAK int gbQuorTimerNotStarted = 1;
WEAK int gnQuorTimerIsRunning;
WEAK int gbQuorTimerProcIsSuspended;
WEAK int gnStopSocThreadsNow;
WEAK pthread_t tidQuorControlThread, tidQuorStatProcThread, tidQuorMonProcThread, tidQuorTimerThread;

namespace {
void seamSleep(long ms) {
  struct timespec ts {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}
void seamThreadEnds() {
  EnterCriticalSection(&gmtThreadCount);
  gnAdminThreadNo = gnAdminThreadNo - 1;
  LeaveCriticalSection(&gmtThreadCount);
}
void* seamListener(int* ready) {
  if (ready != nullptr) *ready = 1;
  while (!gnStopLauncher) seamSleep(100);
  seamThreadEnds();
  return nullptr;
}
}  // namespace

WEAK void* QuorControlProcThread(void*) { return seamListener(nullptr); }
WEAK void* QuorStatProcThread(void*) { return seamListener(nullptr); }
WEAK void* QuorMonProcThread(void*) { return seamListener(&gbQuorMonProcIsReady); }
WEAK void* QuorTimerProc(void*) {
  gnQuorTimerIsRunning = 1;
  gbQuorTimerNotStarted = 0;
  while (!gnStopLauncher) {
    if (gnPauseLauncher == 1 && !bReallyPaused) {
      gbQuorTimerProcIsSuspended = 1;
      SuspendThread(pthread_self());
      gbQuorTimerProcIsSuspended = 0;
    }
    seamSleep(100);
  }
  gnQuorTimerIsRunning = 0;
  seamThreadEnds();
  return nullptr;
}
WEAK void* QuorInitPendingProc(void* arg) {
  __atomic_store_n(static_cast<int*>(arg), -1, __ATOMIC_RELEASE);
  while (!gnStopLauncher) {
    if (gnPauseLauncher == 1 && !bReallyPaused) {
      ttr[0].bDispatcherSuspended = 1;
      SuspendThread(pthread_self());
      ttr[0].bDispatcherSuspended = 0;
    }
    seamSleep(static_cast<long>(dwInitPendingIdleMS > 100 ? dwInitPendingIdleMS : 100));
  }
  seamThreadEnds();
  return nullptr;
}

// ---- thread utilities -----------------------------------------------------------
WEAK int nThreadPriority[6];
WEAK pthread_t tidSigHandler;

WEAK int CreateThread(THREADSTART* t) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return -1;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
  // The priority is advisory: under the default policy it cannot be set.
  int rc = pthread_create(t->pTid, &attr, t->start, t->arg);
  pthread_attr_destroy(&attr);
  return rc == 0 ? 0 : -1;
}
WEAK int quorSetupThreadPriority() {
  int policy = 0;
  struct sched_param sp {};
  if (pthread_getschedparam(pthread_self(), &policy, &sp) != 0) return 0;
  for (int k = 0; k < 6; ++k) nThreadPriority[k] = sp.sched_priority + k + 1;
  return 1;
}

namespace {
struct SeamSuspended {
  pthread_t tid;
  int flag;
  pthread_cond_t cond;
};
std::vector<SeamSuspended*> seamSuspended;
}  // namespace

WEAK int initSuspendedList() { return 0; }
WEAK void freeSuspendedList() {}
WEAK int SuspendThread(pthread_t tid) {
  if (!pthread_equal(tid, pthread_self())) return 0;
  EnterCriticalSection(&gmtThreadSuspend);
  SeamSuspended node{tid, 0, PTHREAD_COND_INITIALIZER};
  seamSuspended.push_back(&node);
  while (!node.flag) pthread_cond_wait(&node.cond, &gmtThreadSuspend);
  for (size_t i = 0; i < seamSuspended.size(); ++i)
    if (seamSuspended[i] == &node) {
      seamSuspended.erase(seamSuspended.begin() + static_cast<long>(i));
      break;
    }
  pthread_cond_destroy(&node.cond);
  LeaveCriticalSection(&gmtThreadSuspend);
  return 1;
}
WEAK int ResumeThread(pthread_t tid) {
  EnterCriticalSection(&gmtThreadSuspend);
  for (SeamSuspended* n : seamSuspended)
    if (pthread_equal(n->tid, tid)) {
      n->flag = 1;
      pthread_cond_signal(&n->cond);
      break;
    }
  LeaveCriticalSection(&gmtThreadSuspend);
  return 1;
}

WEAK int quorReadyToRead(int* fd, int mode) {
  for (;;) {
    struct pollfd p {*fd, POLLIN, 0};
    int n = poll(&p, 1, 5000);
    if (n > 0) return (p.revents & (POLLIN | POLLHUP)) ? 0 : -1;
    if (gnStopLauncher == 1 || gnDirMonShutdown == 1 || (mode == 1 && gnPauseLauncher == 1)) return -1;
    if (n < 0 && errno != EINTR) return -1;
  }
}

// ---- signal thread ------------------------------------------------------------
namespace {
sigset_t seamSigSet;
}
WEAK int fnMainSetupSignals() {
  sigemptyset(&seamSigSet);
  sigaddset(&seamSigSet, SIGINT);
  sigaddset(&seamSigSet, SIGUSR1);
  sigaddset(&seamSigSet, SIGCHLD);
  return pthread_sigmask(SIG_BLOCK, &seamSigSet, nullptr) == 0 ? 0 : -1;
}
WEAK void* SIGthread(void*) {
  for (;;) {
    int sig = 0;
    if (sigwait(&seamSigSet, &sig) != 0) continue;
    if (sig == SIGINT) {
      if (gnStopLauncher == 1) {
        seamThreadEnds();
        return nullptr;
      }
    } else if (sig == SIGUSR1) {
      gnStopLauncher = 1;
      if (gnPauseLauncher == 1) {
        gnPauseLauncher = 0;
        EnterCriticalSection(&gmtThreadResume);
        if (gbMainIsSuspended) ResumeThread(tidMain);
        LeaveCriticalSection(&gmtThreadResume);
      }
    } else if (sig == SIGCHLD && gpidChildNo != -1) {
      int status = 0;
      waitpid(gpidChildNo, &status, WNOHANG);
    }
  }
}
