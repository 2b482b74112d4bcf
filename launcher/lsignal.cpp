// The signal thread: SIGUSR1 stops the launcher (also while paused), and so
// do SIGTERM and SIGHUP, what service managers, init scripts and a closing
// terminal send; SIGCHLD reaps the directory-monitor child, SIGINT (sent by
// the stop sequence) ends the thread.  The signals are blocked in every
// thread before any thread starts, so only this thread receives them.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lnchglob.h"
#include "lnchstat.h"
#include "quorrun.h"
#include "lthread.h"
#include "quorsig.h"

namespace {
constexpr const char* kSrc = "lsignal";

void trace(int line, long err, const char* text) { fnDoDebug(kSrc, line, err, text, nullptr, 1); }

sigset_t quorSigSet;
// Guards the signal thread's running state, so that the stop signals a
// thread that is certainly alive and learns its end from the thread itself.
pthread_mutex_t gmtSigThread = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gcvSigThread = PTHREAD_COND_INITIALIZER;
int gnSigThreadState;  // 0 not started, 1 running, 2 ended

void buildSet() {
  if (sigemptyset(&quorSigSet) != 0) trace(__LINE__, errno, "Signal Handler - Error: sigemptyset().");
  sigaddset(&quorSigSet, SIGINT);
  if (sigaddset(&quorSigSet, SIGUSR1) != 0) trace(__LINE__, errno, "Signal Handler - Invalid Signal: SIGCUSR1.");
  if (sigaddset(&quorSigSet, SIGCHLD) != 0) trace(__LINE__, errno, "Signal Handler - Invalid Signal: SIGCHLD.");
  sigaddset(&quorSigSet, SIGTERM);
  sigaddset(&quorSigSet, SIGHUP);
}

// With `normalToo` a child that ended with status 0 is told as well.
void reapChild(bool normalToo = false) {
  for (;;) {
    int child = __atomic_load_n(&gpidChildNo, __ATOMIC_ACQUIRE);
    if (child == -1) return;
    int status = 0;
    pid_t rc = waitpid(child, &status, WNOHANG);
    if (rc < 0 && errno == EINTR) {
      trace(__LINE__, errno, "Warning - waitpid() call interrupted.");
      continue;
    }
    if (rc < 0) {
      trace(__LINE__, errno, "Signal Error: unable to get child status.");
      return;
    }
    if (rc == 0) return;
    // Ended: its number is no longer the child's (it may soon name another
    // process, which the stop would kill).
    if (WIFEXITED(status) || WIFSIGNALED(status))
      __atomic_compare_exchange_n(&gpidChildNo, &child, -1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    char text[96];
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && normalToo) {
      snprintf(text, sizeof text, "Child %ld terminated normally, return status is zero.\n",
               static_cast<long>(child));
      trace(__LINE__, 0, text);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      snprintf(text, sizeof text, "Child %ld terminated, return status is %ld.\n", static_cast<long>(child),
               static_cast<long>(WEXITSTATUS(status)));
      trace(__LINE__, 0, text);
    } else if (WIFSIGNALED(status)) {
      snprintf(text, sizeof text, "Child %ld terminated due to signal not caught.\n", static_cast<long>(child));
      trace(__LINE__, 0, text);
    }
    return;
  }
}

void setState(int state) {
  pthread_mutex_lock(&gmtSigThread);
  gnSigThreadState = state;
  pthread_cond_broadcast(&gcvSigThread);
  pthread_mutex_unlock(&gmtSigThread);
}
}  // namespace

pthread_t tidSigHandler;

int fnMainSetupSignals() {
  buildSet();
  if (pthread_sigmask(SIG_BLOCK, &quorSigSet, nullptr) != 0) {
    trace(__LINE__, errno, "Signal Handler - Error: THREAD_SIGMASK().");
    return -1;
  }
  return 0;
}

void* SIGthread(void*) {
  initThreadSpecificData(nullptr);
  setState(1);
  for (;;) {
    siginfo_t info {};
    int sig = sigwaitinfo(&quorSigSet, &info);
    if (sig < 0) {
      const int rc = errno;
      if (rc == EINTR) continue;
      char text[64];
      snprintf(text, sizeof text, "Signal Handler - Error, Invalid Return Status: [%d].", rc);
      trace(__LINE__, rc, text);
      sig = 0;
    }
    if (sig == SIGINT) {
      if (lnchGet(gnStopLauncher) == 1) {
        trace(__LINE__, 0, "Signal Info: Exiting SIGthread.");
        EnterCriticalSection(&gmtThreadCount);
        lnchAdd(gnAdminThreadNo, -1);
        LeaveCriticalSection(&gmtThreadCount);
        setState(2);
        return nullptr;
      }
    } else if (sig == SIGCHLD) {
      reapChild();
    } else if (sig == SIGUSR1 || sig == SIGTERM || sig == SIGHUP) {
      char cause[96];
      if (info.si_code == SI_USER || info.si_code == SI_QUEUE)
        snprintf(cause, sizeof cause, "signal SIG%s from process %ld (user %ld)", sigabbrev_np(sig),
                 static_cast<long>(info.si_pid), static_cast<long>(info.si_uid));
      else
        snprintf(cause, sizeof cause, "signal SIG%s", sigabbrev_np(sig));
      lnchNoteStopCause(cause);
      // A second stop signal while stopping ends the grace: the running
      // maps are not waited for any longer (their programs are ended at
      // once), only for the short time the runs so ended take.
      if (lnchGet(gnStopLauncher) == 1 && RunStopGraceCut() != 0) QKLogMsg(2176, cause, -1, "lsignal", __LINE__);
      lnchSet(gnStopLauncher, 1);
      lnchStopTaken();
      RunStopGraceBegins();
      if (lnchGet(gnPauseLauncher) == 1) {
        lnchSet(gnPauseLauncher, 0);
        // Resumed whether or not the main thread has reached its wait yet:
        // a suspend that starts after the stop flag returns at once, and one
        // that started before it is registered and found here.
        EnterCriticalSection(&gmtThreadResume);
        ResumeThread(__atomic_load_n(&tidMain, __ATOMIC_ACQUIRE));
        lnchPauseWithdrawn(false);
        LeaveCriticalSection(&gmtThreadResume);
      }
      trace(__LINE__, 0, "Info- SIGthread(): Received Shutdown Command.");
    } else if (sig != 0) {
      char text[64];
      snprintf(text, sizeof text, "Signal Info: Received Signal - [%d].", sig);
      trace(__LINE__, 0, text);
    }
  }
}

namespace {
// Created (its id is set by the creating thread, which is the one that
// stops it) but not running yet.
bool starting() { return gnSigThreadState == 0 && tidSigHandler != pthread_t{}; }
}  // namespace

int SignalThreadRunning() {
  pthread_mutex_lock(&gmtSigThread);
  int running = gnSigThreadState == 1 || starting();
  pthread_mutex_unlock(&gmtSigThread);
  return running;
}

int StopSignalThread(unsigned waitMs) {
  struct timespec until {};
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += waitMs / 1000;
  until.tv_nsec += static_cast<long>(waitMs % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&gmtSigThread);
  // A stop early in the start-up may come before the new thread runs: it is
  // waited for, or it would wait for its signals ever after.
  while (starting())
    if (pthread_cond_timedwait(&gcvSigThread, &gmtSigThread, &until) == ETIMEDOUT) break;
  if (gnSigThreadState != 1) {
    pthread_mutex_unlock(&gmtSigThread);
    return gnSigThreadState != 0 || tidSigHandler == pthread_t{} ? 1 : 0;
  }
  // Alive: it cannot end without passing this lock.
  if (pthread_kill(tidSigHandler, SIGINT) != 0)
    trace(__LINE__, errno, "Error- terminateLauncher(): Unable To Terminate Signal Handling Thread.");
  while (gnSigThreadState == 1)
    if (pthread_cond_timedwait(&gcvSigThread, &gmtSigThread, &until) == ETIMEDOUT) break;
  int ended = gnSigThreadState != 1;
  pthread_mutex_unlock(&gmtSigThread);
  return ended;
}

// ---- handlers of another kind of program ---------------------------------------
// Asynchronous handlers and a signal thread for a program that takes its
// signals one by one; the launcher installs none of them (its signal thread
// above takes its signals).

int gnDoStatusUpdate;

namespace {
void received(int line, const char* handler, int sig) {
  char text[96];
  snprintf(text, sizeof text, "Signal Handler - %s: Received Signal - [%d].", handler, sig);
  trace(line, 0, text);
}

void toChild(int sig) {
  const int child = __atomic_load_n(&gpidChildNo, __ATOMIC_ACQUIRE);
  if (child != -1) kill(child, sig);
}
}  // namespace

void sigAlarmHandler(int sig) { received(__LINE__, "sigAlarmHandler", sig); }

void sigUsr1Handler(int sig) {
  received(__LINE__, "sigUsr1Handler", sig);
  if (lnchGet(gnPauseLauncher) == 1) {
    lnchSet(gnPauseLauncher, 0);
    trace(__LINE__, 0, "Signal Handler - Resume Command Received.");
  } else {
    lnchSet(gnPauseLauncher, 1);
    trace(__LINE__, 0, "Signal Handler - Pause Command Received.");
    toChild(SIGUSR2);
  }
}

void sigUsr2Handler(int sig) {
  received(__LINE__, "sigUsr2Handler", sig);
  trace(__LINE__, 0, "Signal Handler - Shutdown Command Received.");
  toChild(SIGUSR2);
  lnchSet(gnDirMonShutdown, 1);
  lnchSet(gnStopLauncher, 1);
}

void sigChldHandler(int sig) {
  received(__LINE__, "sigChldHandler", sig);
  reapChild(true);
}

ssize_t quorReadTimeout(int fd, void* buffer, size_t size, unsigned seconds) {
  struct sigaction before {};
  sigaction(SIGALRM, nullptr, &before);
  if (quorSignal(SIGALRM, sigAlarmHandler) != 0) return read(fd, buffer, size);
  const unsigned pending = alarm(0);
  if (pending != 0) {
    trace(__LINE__, 0, "Warning: quorReadTimeout - Alarm Was Already Set.");
    alarm(pending);
  }
  // The alarm goes to this thread alone: a process-wide alarm in a
  // program of several threads may interrupt any of them but this one.
  struct sigevent ev {};
  ev.sigev_notify = SIGEV_THREAD_ID;
  ev.sigev_signo = SIGALRM;
  ev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
  timer_t timer{};
  const bool armed = seconds > 0 && timer_create(CLOCK_MONOTONIC, &ev, &timer) == 0;
  if (armed) {
    struct itimerspec when {};
    when.it_value.tv_sec = static_cast<time_t>(seconds);
    timer_settime(timer, 0, &when, nullptr);
  }
  sigset_t alrm, mask;
  sigemptyset(&alrm);
  sigaddset(&alrm, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alrm, &mask);
  ssize_t n = read(fd, buffer, size);
  const int err = errno;
  pthread_sigmask(SIG_BLOCK, &alrm, nullptr);
  if (n < 0 && err == EINTR) trace(__LINE__, err, "Warning: quorReadTimeout - Read Timed Out.");
  if (armed) {
    timer_delete(timer);
    // An alarm that came after the read is not left pending.
    const struct timespec now {0, 0};
    siginfo_t info;
    sigtimedwait(&alrm, &info, &now);
  }
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  sigaction(SIGALRM, &before, nullptr);
  errno = err;
  return n;
}

int fnMainSetupSignalsLCI() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
    trace(__LINE__, errno, "Signal Handler - Error: THREAD_SIGMASK().");
    return -1;
  }
  return 0;
}

void* SIGthreadLCI(void*) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGINT) {
      lnchSet(gnDoStatusUpdate, 0);
      trace(__LINE__, 0, "Signal Info: SIGthreadLCI(): Status Updates Stopped.");
      return nullptr;
    }
    char text[64];
    snprintf(text, sizeof text, "Signal Info: Received Signal - [%d].", sig);
    trace(__LINE__, 0, text);
  }
}
