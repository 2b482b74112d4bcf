// Critical sections, System V process semaphores and process locks.
//
// A critical section is an in-process mutex; a null section stands for one
// built-in default mutex.  A process semaphore set (three semaphores: the
// lock, the user counter and the create/close guard) is shared by every
// process using the same temporary directory; a process lock pairs a
// critical section with such a set.  Lock order: critical section first,
// then the semaphore; release in reverse.
#ifndef QUORSEM_H
#define QUORSEM_H

#include <pthread.h>
#include <sys/ipc.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef pthread_mutex_t CRITICAL_SECTION;
typedef CRITICAL_SECTION *LPCRITICAL_SECTION;

// Project numbers of the process semaphore sets (key: ftok(gszQuorTmpDir, n)).
enum {
  QUOR_SEM_PROJECT_MIN = 711,
  QUOR_SEM_PROJECT_SHM = 711,    // the shared-memory registry
  QUOR_SEM_PROJECT_DEBUG = 712,  // the debug trace file
  QUOR_SEM_PROJECT_RMGR = 715,   // created with the trace set, no waiter
  QUOR_SEM_PROJECT_MAX = 715
};

// Value of semaphore 1 of a set that nobody holds open.
#define QUOR_SEM_USERS_IDLE 10000

// Named critical sections of the runtime support.  They are defined (and
// statically initialised) in quorsem.cpp; start-up code still runs
// InitializeCriticalSection on them.  Other named sections (gmtStatus,
// gmtThreadIO, ...) belong to the code that declares them.
extern CRITICAL_SECTION gmtDebug;       // trace file and message log
extern CRITICAL_SECTION gmtTmpName;     // temporary names, run counter
extern CRITICAL_SECTION gmtThreadData;  // API reference numbers
extern CRITICAL_SECTION gmtShm;         // shared-memory registry

// Each returns 0 on success, 1 when the mutex call fails.  A null section
// acts on the built-in default mutex.
int InitializeCriticalSection(CRITICAL_SECTION *cs);
int EnterCriticalSection(CRITICAL_SECTION *cs);
int LeaveCriticalSection(CRITICAL_SECTION *cs);
int DeleteCriticalSection(CRITICAL_SECTION *cs);

// Semaphore sets.  Interrupted calls are retried.
int quorSemCreate(key_t key, int initval);  // set id, or -1 (key 0 or -1: -1)
int quorSemClose(int id);                   // 0 / -1; last user removes the set
int quorSemRemove(int id);                  // 0 / -1; removes at once
int quorSemOp(int id, int change);          // (0, change, undo); change 0: -1
int quorSemWait(int id);                    // quorSemOp(id, -1)
int quorSemTryWait(int id);                 // quorSemWait without waiting: 0 taken, 1 busy, -1 error
int quorSemSignal(int id);                  // (0, +1, undo)

// Process locks.  id points at the int that holds the set id.
int initProcCriticalSection(int project, int *id);   // 0 / -1 (id -1)
int enterProcCriticalSection(int *id);               // 0 / -1
int leaveProcCriticalSection(int *id);               // 0 / -1
int deleteProcCriticalSection(int *id);              // 0 / -1
int lockProcessResource(CRITICAL_SECTION *cs, int *id);    // 0 / 1 / -1
int unlockProcessResource(CRITICAL_SECTION *cs, int *id);  // 0 / 1

#ifdef __cplusplus
}
#endif

#endif
