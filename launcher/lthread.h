// Thread utilities of the launcher (thread creation with priorities,
// self-suspension and resumption, waiting for input on a socket) and the
// signal thread.
#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <cstdint>

// Thread-start record, filled by the caller of CreateThread.
struct THREADSTART {
  char szName[80];  // for the caller's messages only
  void* (*start)(void*);
  void* arg;
  uint16_t usPriority;  // advisory on Linux
  uint16_t usReserved;  // callers set 1; not read
  pthread_t* pTid;
};

// Detached, system-scope thread; 0, or -1 when it could not be started.  A
// priority the scheduling policy does not allow is traced and not applied.
int CreateThread(THREADSTART* t);
// nThreadPriority[k] = caller's priority + k + 1; 1, or 0.
int quorSetupThreadPriority();
extern int nThreadPriority[6];

// The suspend-node pool (50 nodes, 50 more whenever all are in use).
int initSuspendedList();  // 0 when the nodes were made
int initSuspendedNode();  // 0, 1 no memory, -1 condition failed
void freeSuspendedList();
// Suspends the calling thread (tid must be its own) until ResumeThread(tid);
// 1 after the resume, 0 on failure.  While the launcher stops nothing is
// suspended: the call returns 1 at once.
int SuspendThread(pthread_t tid);
// As SuspendThread; *flag is set to 1 under the pool lock once the thread is
// registered as suspended and back to 0 before it runs on.  Whoever reads
// *flag == 1 and then calls ResumeThread reaches the thread: the resume
// cannot fall between the flag and the wait.
int SuspendThreadFlag(pthread_t tid, volatile int* flag);
// As SuspendThreadFlag, but only while keep() holds: keep is read under the
// same lock as the registration, so a thread that sets what keep() reads to
// false and then calls ResumeThread never leaves this thread suspended
// (it either finds it registered or keep() already tells it not to wait).
int SuspendThreadWhile(pthread_t tid, volatile int* flag, bool (*keep)());
// Wakes the suspended thread tid (nothing when it is not suspended); 1, or 0
// when the pool lock failed.
int ResumeThread(pthread_t tid);
// Number of threads suspended now (for the pause coordinator and tests).
int SuspendedThreadCount();

// Waits until *fd is readable: 0; -1 when the wait is given up (stop,
// directory-monitor or LCI shutdown, in mode 1 also a pause) or fails.
int quorReadyToRead(int* fd, int mode);
extern int gbLciShutdown;

// ASCII case changes in place; null for a null or empty text.
char* stringToUpper(char* text);
char* stringToLower(char* text);

// ---- signal thread (lsignal) ----------------------------------------------------
// Blocks SIGINT, SIGUSR1, SIGCHLD, SIGTERM and SIGHUP in the calling thread;
// 0, or -1.
int fnMainSetupSignals();
void* SIGthread(void*);

// Handlers and a signal thread of another kind of program; the launcher
// installs none of them.  sigUsr1Handler toggles the pause (a pause also
// sends SIGUSR2 to the directory-monitor child); sigUsr2Handler stops the
// launcher and the child; sigChldHandler reaps the child; sigAlarmHandler
// does nothing.  quorReadTimeout reads once, given up after `seconds` (an
// alarm to the calling thread; the read then fails with EINTR).
// fnMainSetupSignalsLCI blocks SIGINT in the calling thread, SIGthreadLCI
// waits for it and then clears gnDoStatusUpdate and ends.
extern int gnDoStatusUpdate;
void sigAlarmHandler(int sig);
void sigUsr1Handler(int sig);
void sigUsr2Handler(int sig);
void sigChldHandler(int sig);
ssize_t quorReadTimeout(int fd, void* buffer, size_t size, unsigned seconds);
int fnMainSetupSignalsLCI();
void* SIGthreadLCI(void*);
extern pthread_t tidSigHandler;
// Sends SIGINT to the signal thread unless it has told its end, then waits
// up to waitMs for it to end: 1 ended (or never ran), 0 still running.
int StopSignalThread(unsigned waitMs);
// 1 once SIGthread is running, 0 before and after.
int SignalThreadRunning();
