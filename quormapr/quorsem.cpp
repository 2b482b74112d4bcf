// Critical sections, System V process semaphores and process locks.
//
// Every wait on a process semaphore is bounded and gives way to a stop: it
// waits in slices, and gives up when the set's semaphore has stayed taken
// by a process that has ended (taken without undo, or set by hand: nobody
// will give it back), when a stop signal is pending, or after kWaitSeconds.
// A set given up is told once on standard error with what to remove, and
// later waits on it do not wait again.  Nothing here writes the debug
// trace: the trace itself waits on one of these sets.

#include "quorsem.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>

#include <atomic>

#include "quorutil.h"

CRITICAL_SECTION gmtDebug = PTHREAD_MUTEX_INITIALIZER;
CRITICAL_SECTION gmtTmpName = PTHREAD_MUTEX_INITIALIZER;
CRITICAL_SECTION gmtThreadData = PTHREAD_MUTEX_INITIALIZER;
CRITICAL_SECTION gmtShm = PTHREAD_MUTEX_INITIALIZER;

namespace {

// The default section used for a null argument.
pthread_mutex_t localLock = PTHREAD_MUTEX_INITIALIZER;

pthread_mutex_t *section(CRITICAL_SECTION *cs) { return cs != nullptr ? cs : &localLock; }

// Semaphores of a set.
union semun_compat {
  int val;
  struct semid_ds *buf;
  unsigned short *array;
};
constexpr unsigned short kLock = 0;
constexpr unsigned short kUsers = 1;
constexpr unsigned short kGuard = 2;

// Operation lists.
sembuf opGuardTake[2] = {{kGuard, 0, 0}, {kGuard, 1, SEM_UNDO}};
sembuf opEndCreate[2] = {{kUsers, -1, SEM_UNDO}, {kGuard, -1, SEM_UNDO}};
sembuf opClose[3] = {{kGuard, 0, 0}, {kGuard, 1, SEM_UNDO}, {kUsers, 1, SEM_UNDO}};
sembuf opGuardRelease[1] = {{kGuard, -1, SEM_UNDO}};

// A wait that lasts this long is given up.
constexpr int kWaitSeconds = 30;
// A semaphore left taken by a process that has ended is given up after
// this long (what a holder that lives could not hold it for).
constexpr int kStaleSeconds = 2;

int semctlRetry(int id, int num, int cmd, int value = 0) {
  int rc;
  do {
    rc = semctl(id, num, cmd, value);
  } while (rc == -1 && errno == EINTR);
  return rc;
}

// Sets given up by this process (a few at most: one per project).
std::atomic<int> gStuck[8] = {-1, -1, -1, -1, -1, -1, -1, -1};

bool isStuck(int id) {
  for (auto &s : gStuck)
    if (s.load(std::memory_order_relaxed) == id)
      return true;
  return false;
}

// Marks id given up; true for the first time (to be told).
bool markStuck(int id) {
  for (auto &s : gStuck) {
    int cur = s.load();
    if (cur == id)
      return false;
    if (cur == -1 && s.compare_exchange_strong(cur, id))
      return true;
  }
  return true;
}

bool stopPending() {
  sigset_t pending;
  if (sigpending(&pending) != 0)
    return false;
  return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGUSR1) == 1 ||
         sigismember(&pending, SIGHUP) == 1 || sigismember(&pending, SIGINT) == 1;
}

bool pidAlive(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

const char *semRole(unsigned short num) {
  switch (num) {
  case 0: return "its lock";
  case 1: return "its user counter";
  default: return "its create-and-close guard";
  }
}

enum class GiveUp { Ended, Stop, Long };

const char *setName(unsigned key) {
  switch (key >> 24) {
  case QUOR_SEM_PROJECT_SHM & 0xFF: return "the registry lock";
  case QUOR_SEM_PROJECT_DEBUG & 0xFF: return "the debug-trace lock";
  case QUOR_SEM_PROJECT_RMGR & 0xFF: return "the resource-manager set";
  default: return "a process lock";
  }
}

// Says on standard error why the wait on semaphore num of set id is given
// up, and what to remove.
void tellStuck(int id, unsigned short num, GiveUp why, int holder) {
  if (!markStuck(id))
    return;
  struct semid_ds ds;
  semun_compat arg;
  arg.buf = &ds;
  unsigned key = 0;
  if (semctl(id, 0, IPC_STAT, arg) == 0)
    key = static_cast<unsigned>(ds.sem_perm.__key);
  char taker[48] = "a process";
  if (holder > 0)
    snprintf(taker, sizeof taker, "process %d", holder);
  char what[160];
  switch (why) {
  case GiveUp::Ended:
    snprintf(what, sizeof what, "%s was taken by %s, which has ended, and is not given back", semRole(num), taker);
    break;
  case GiveUp::Stop:
    snprintf(what, sizeof what, "a stop was asked for while waiting for %s (taken by %s)", semRole(num), taker);
    break;
  case GiveUp::Long:
    snprintf(what, sizeof what, "%s has been held by %s for %d seconds", semRole(num), taker, kWaitSeconds);
    break;
  }
  fprintf(stderr,
          "%s: process semaphore set %d (key 0x%08x, %s) of %s cannot be taken: %s. If no process of this system "
          "runs on %s, remove the set with: ipcrm -s %d\n",
          program_invocation_short_name, id, key, setName(key), gszQuorTmpDir, what, gszQuorTmpDir, id);
  fflush(stderr);
}

// Performs ops on set id; when it has to wait for semaphore num, the wait
// is bounded as the head of this file says.  -1 with errno EAGAIN when the
// wait is given up.
int semopRetry(int id, sembuf *ops, size_t n, unsigned short num = kLock) {
  if (isStuck(id)) {
    // Given up before: only a set that is free again is taken.
    sembuf now[3];
    for (size_t i = 0; i < n && i < 3; ++i) {
      now[i] = ops[i];
      now[i].sem_flg = static_cast<short>(now[i].sem_flg | IPC_NOWAIT);
    }
    int rc;
    do {
      rc = semop(id, now, n);
    } while (rc == -1 && errno == EINTR);
    return rc;
  }
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    struct timespec slice {0, 250 * 1000 * 1000};
    const int rc = semtimedop(id, ops, n, &slice);
    if (rc == 0)
      return 0;
    if (errno != EINTR && errno != EAGAIN)
      return -1;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long waited = now.tv_sec - start.tv_sec;
    const int holder = semctl(id, num, GETPID);
    GiveUp why;
    if (stopPending())
      why = GiveUp::Stop;
    else if (waited >= kStaleSeconds && holder > 0 && !pidAlive(holder))
      why = GiveUp::Ended;
    else if (waited >= kWaitSeconds)
      why = GiveUp::Long;
    else
      continue;
    tellStuck(id, num, why, holder);
    errno = EAGAIN;
    return -1;
  }
}

// Gives back the guard after a failed step, keeping the caller's errno.
void releaseGuard(int id) {
  int saved = errno;
  semopRetry(id, opGuardRelease, 1);
  errno = saved;
}

}  // namespace

extern "C" {

int InitializeCriticalSection(CRITICAL_SECTION *cs) {
  return pthread_mutex_init(section(cs), nullptr) == 0 ? 0 : 1;
}

int EnterCriticalSection(CRITICAL_SECTION *cs) { return pthread_mutex_lock(section(cs)) == 0 ? 0 : 1; }

int LeaveCriticalSection(CRITICAL_SECTION *cs) { return pthread_mutex_unlock(section(cs)) == 0 ? 0 : 1; }

int DeleteCriticalSection(CRITICAL_SECTION *cs) { return pthread_mutex_destroy(section(cs)) == 0 ? 0 : 1; }

int quorSemCreate(key_t key, int initval) {
  if (key == 0 || key == static_cast<key_t>(-1))
    return -1;
  for (;;) {
    int id;
    do {
      id = semget(key, 3, IPC_CREAT | 0666);
    } while (id == -1 && errno == EINTR);
    if (id == -1)
      return -1;

    if (semopRetry(id, opGuardTake, 2, kGuard) == -1) {
      if (errno == EINVAL || errno == EIDRM)
        continue;  // removed meanwhile by its last closer: make it anew
      return -1;
    }

    int users = semctlRetry(id, kUsers, GETVAL);
    if (users == -1) {
      releaseGuard(id);
      return -1;
    }
    if (users == 0) {
      // A new set: the lock gets its initial value, nobody uses it yet.
      if (semctlRetry(id, kLock, SETVAL, initval) == -1 ||
          semctlRetry(id, kUsers, SETVAL, QUOR_SEM_USERS_IDLE) == -1) {
        releaseGuard(id);
        return -1;
      }
    }
    if (semopRetry(id, opEndCreate, 2) == -1) {
      releaseGuard(id);
      return -1;
    }
    return id;
  }
}

int quorSemClose(int id) {
  if (semopRetry(id, opClose, 3, kGuard) == -1)
    return -1;
  int users = semctlRetry(id, kUsers, GETVAL);
  if (users == -1 || users > QUOR_SEM_USERS_IDLE) {
    releaseGuard(id);
    return -1;
  }
  if (users == QUOR_SEM_USERS_IDLE)
    return semctlRetry(id, 0, IPC_RMID) == -1 ? -1 : 0;  // the last user
  return semopRetry(id, opGuardRelease, 1) == -1 ? -1 : 0;
}

int quorSemRemove(int id) { return semctlRetry(id, 0, IPC_RMID) == -1 ? -1 : 0; }

int quorSemOp(int id, int change) {
  if (change == 0)
    return -1;
  sembuf op = {kLock, static_cast<short>(change), SEM_UNDO};
  return semopRetry(id, &op, 1) == -1 ? -1 : 0;
}

int quorSemWait(int id) { return quorSemOp(id, -1); }

int quorSemTryWait(int id) {
  sembuf op = {kLock, -1, SEM_UNDO | IPC_NOWAIT};
  if (semopRetry(id, &op, 1) == 0)
    return 0;
  return errno == EAGAIN ? 1 : -1;
}

int quorSemSignal(int id) {
  sembuf op = {kLock, 1, SEM_UNDO};
  return semopRetry(id, &op, 1) == -1 ? -1 : 0;
}

int initProcCriticalSection(int project, int *id) {
  if (id == nullptr || project < QUOR_SEM_PROJECT_MIN || project > QUOR_SEM_PROJECT_MAX)
    return -1;
  key_t key = ftok(gszQuorTmpDir, project);
  if (key == static_cast<key_t>(-1)) {
    *id = -1;
    return -1;
  }
  *id = quorSemCreate(key, 1);
  return *id == -1 ? -1 : 0;
}

int enterProcCriticalSection(int *id) {
  if (id == nullptr)
    return -1;
  return quorSemWait(*id);
}

int leaveProcCriticalSection(int *id) {
  if (id == nullptr)
    return -1;
  return quorSemSignal(*id);
}

int deleteProcCriticalSection(int *id) {
  if (id == nullptr)
    return -1;
  return quorSemClose(*id);
}

int lockProcessResource(CRITICAL_SECTION *cs, int *id) {
  int rc = EnterCriticalSection(cs);
  if (rc != 0)
    return rc;
  if (id == nullptr || quorSemWait(*id) == -1) {
    LeaveCriticalSection(cs);
    return -1;
  }
  return 0;
}

int unlockProcessResource(CRITICAL_SECTION *cs, int *id) {
  if (id != nullptr)
    quorSemSignal(*id);
  return LeaveCriticalSection(cs);
}

}  // extern "C"
