// quorshm_seam.cpp - TEMPORARY stand-in for the runtime support that the
// registry needs (settings, trace, record-file opener, process locks) until
// the runtime support is on this branch.  Every definition is weak, so the
// real ones win at link time; this file is removed after that merge.
#include "quorshm_seam.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

// Serialises threads with a mutex and processes with a System V semaphore set whose key is derived
// from the temporary directory, so processes using the same directory meet at the same lock.
// gszQuorTmpDir must therefore be filled before a set is initialised or a file is opened.
// initProcCriticalSection yields the id that locking, unlocking and deletion take, with -1 meaning
// no set. While gnQuorDoDebug or gnQuorDoFileLocks is 0, the trace or record-file functions do
// nothing and return 0.
#define QUOR_WEAK __attribute__((weak))

namespace {
int seamShmSemId = -1;

// Repeats a semop that a signal interrupted; on other failures errno is left for the caller, which
// tells a removed set by it.
int semRetry(int id, struct sembuf *ops, size_t n)
{
    for (;;) {
        if (semop(id, ops, n) == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}
}  // namespace

extern "C" {

QUOR_WEAK int gnQuorDoDebug = 0;
QUOR_WEAK int gnQuorDoFileLocks = 0;
QUOR_WEAK char gszQuorTmpDir[260] = "";
QUOR_WEAK char *gpszQuorTmpDir = gszQuorTmpDir;
QUOR_WEAK int gpidNo = 0;
QUOR_WEAK int gnUidNo = 0;
QUOR_WEAK int ghQuorDebugInfo = -1;
QUOR_WEAK int ghQuorShm = -1;
QUOR_WEAK int ghQuorPid = -1;
QUOR_WEAK int *gpnShmSemID = &seamShmSemId;
QUOR_WEAK CRITICAL_SECTION gmtShm = PTHREAD_MUTEX_INITIALIZER;

QUOR_WEAK int quorGetEnvTmpDir(const char *name, char *out)
{
    // out must hold 260 bytes; a value longer than 259 characters leaves it empty and gives -1.
    std::memset(out, 0, 260);
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0')
        v = "/tmp";
    if (std::strlen(v) > 259)
        return -1;
    std::strcpy(out, v);
    return access(out, F_OK) == 0 ? 0 : -1;
}

QUOR_WEAK int fnDoDebug(const char *source, long line, long error, const char *message, const char *data,
                        int type)
{
    if (!gnQuorDoDebug)
        return 0;
    if (type != 1 || ghQuorDebugInfo == -1)
        return -1;
    char text[1024];
    int n = std::snprintf(text, sizeof text, "PROCESS_ID: %d\nFILE: %s, line: %ld, error: %ld\n  %s [%s]\n\n",
                          gpidNo, source, line, error, message ? message : "", data ? data : "");
    if (n > 0) {
        lseek(ghQuorDebugInfo, 0, SEEK_END);
        // snprintf returns the untruncated length, so a 1500-character record is written as the
        // 1023 characters that text holds.
        if (write(ghQuorDebugInfo, text, static_cast<size_t>(n < 1023 ? n : 1023)) < 0)
            return -1;
    }
    return 0;
}

static int openInTmp(const char *name)
{
    char path[600];
    const char *base = name[0] == '/' ? name + 1 : name;
    if (std::snprintf(path, sizeof path, "%s/%s", gszQuorTmpDir, base) >= static_cast<int>(sizeof path))
        return -1;
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    // The umask may have trimmed the mode given to open; this restores access for processes of
    // other users.
    if (fd >= 0)
        fchmod(fd, 0666);
    return fd;
}

QUOR_WEAK int fnOpenDebug(const char *name)
{
    if (!gnQuorDoDebug)
        return 0;
    return openInTmp(name);
}

QUOR_WEAK int fnCloseDebug(int *fd)
{
    // With the switch off *fd stays untouched, so the 0 that fnOpenDebug returned is not closed as
    // a descriptor.
    if (gnQuorDoDebug && *fd >= 0)
        close(*fd);
    if (gnQuorDoDebug)
        *fd = -1;
    return 0;
}

QUOR_WEAK int fnOpenShmFile(const char *name)
{
    if (!gnQuorDoFileLocks)
        return 0;
    return openInTmp(name);
}

QUOR_WEAK int fnCloseShmFile(int *fd)
{
    if (gnQuorDoFileLocks) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    return 0;
}

QUOR_WEAK int InitializeCriticalSection(CRITICAL_SECTION *cs)
{
    return pthread_mutex_init(cs, nullptr) == 0 ? 0 : 1;
}

// Three semaphores: 0 the lock, 1 the user counter (10000 idle), 2 the guard.
QUOR_WEAK int initProcCriticalSection(int project, int *id)
{
    *id = -1;
    if (project < 711 || project > 715)
        return -1;
    // ftok uses the low 8 bits of project: 711 to 715 give 199 to 203, five distinct keys.
    key_t key = ftok(gszQuorTmpDir, project);
    if (key == -1)
        return -1;
    for (;;) {
        int s = semget(key, 3, IPC_CREAT | 0666);
        if (s < 0)
            return -1;
        // Waiting for zero and raising the guard is one atomic step, and SEM_UNDO lowers it again
        // if this process dies. A set removed since semget sends the loop round to create another.
        struct sembuf lock[2] = {{2, 0, 0}, {2, 1, SEM_UNDO}};
        if (semRetry(s, lock, 2) != 0) {
            if (errno == EINVAL || errno == EIDRM)
                continue;
            return -1;
        }
        int users = semctl(s, 1, GETVAL);
        if (users == 0) {
            // The counter is set last, so a process dying in between leaves it 0 and the next one
            // repeats the setup.
            if (semctl(s, 0, SETVAL, 1) != 0 || semctl(s, 1, SETVAL, 10000) != 0) {
                struct sembuf un = {2, -1, SEM_UNDO};
                semRetry(s, &un, 1);
                return -1;
            }
        }
        // Counts this process in and frees the guard together; the first user takes the counter
        // from 10000 to 9999.
        struct sembuf end[2] = {{1, -1, SEM_UNDO}, {2, -1, SEM_UNDO}};
        if (semRetry(s, end, 2) != 0)
            return -1;
        *id = s;
        return 0;
    }
}

QUOR_WEAK int deleteProcCriticalSection(int *id)
{
    if (*id == -1)
        return -1;
    struct sembuf cl[3] = {{2, 0, 0}, {2, 1, SEM_UNDO}, {1, 1, SEM_UNDO}};
    if (semRetry(*id, cl, 3) != 0)
        return -1;
    int users = semctl(*id, 1, GETVAL);
    int rc = 0;
    // With two users the counter is 9998: the first to leave makes it 9999 and frees the guard,
    // the second reaches 10000 and removes the set.
    if (users == 10000) {
        rc = semctl(*id, 0, IPC_RMID) == 0 ? 0 : -1;
    } else {
        struct sembuf un = {2, -1, SEM_UNDO};
        rc = semRetry(*id, &un, 1);
    }
    *id = -1;
    return rc;
}

QUOR_WEAK int lockProcessResource(CRITICAL_SECTION *cs, int *id)
{
    if (pthread_mutex_lock(cs) != 0)
        return 1;
    // SEM_UNDO gives the lock back if the holder dies. When this step fails the mutex is released
    // too, so a failed call holds neither.
    struct sembuf w = {0, -1, SEM_UNDO};
    if (*id == -1 || semRetry(*id, &w, 1) != 0) {
        pthread_mutex_unlock(cs);
        return -1;
    }
    return 0;
}

QUOR_WEAK int unlockProcessResource(CRITICAL_SECTION *cs, int *id)
{
    struct sembuf s = {0, 1, SEM_UNDO};
    if (*id != -1)
        semRetry(*id, &s, 1);
    return pthread_mutex_unlock(cs) == 0 ? 0 : 1;
}

}  // extern "C"
