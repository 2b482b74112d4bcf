// Critical sections, System V process semaphores and process locks.

#include "quorsem.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>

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
constexpr unsigned short kLock = 0;
constexpr unsigned short kUsers = 1;
constexpr unsigned short kGuard = 2;

// Operation lists.
sembuf opGuardTake[2] = {{kGuard, 0, 0}, {kGuard, 1, SEM_UNDO}};
sembuf opEndCreate[2] = {{kUsers, -1, SEM_UNDO}, {kGuard, -1, SEM_UNDO}};
sembuf opClose[3] = {{kGuard, 0, 0}, {kGuard, 1, SEM_UNDO}, {kUsers, 1, SEM_UNDO}};
sembuf opGuardRelease[1] = {{kGuard, -1, SEM_UNDO}};

int semopRetry(int id, sembuf *ops, size_t n) {
  int rc;
  do {
    rc = semop(id, ops, n);
  } while (rc == -1 && errno == EINTR);
  return rc;
}

int semctlRetry(int id, int num, int cmd, int value = 0) {
  int rc;
  do {
    rc = semctl(id, num, cmd, value);
  } while (rc == -1 && errno == EINTR);
  return rc;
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

    if (semopRetry(id, opGuardTake, 2) == -1) {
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
  if (semopRetry(id, opClose, 3) == -1)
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
