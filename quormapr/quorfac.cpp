// quorfac.cpp - cross-process file-access control (quorFAC): shared and
// exclusive grants of files, by device and inode, in the registry segment.
#include "quorshm_int.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace quorshm;

namespace {

// Drops one dead holder: all its file entries and its place in the pid list.
void dropDeadHolder(void *pShm, int pid)
{
    int removed = 0;
    removeShmFilesForOldPID(quorShmFileList(pShm), quorShmFileCountPtr(pShm), pid, &removed);
    int32_t *pids = quorShmPidList(pShm);
    int32_t *count = quorShmPidCountPtr(pShm);
    for (int i = 0; i < *count; ++i) {
        if (pids[i] == pid) {
            removePidAt(pShm, i);
            break;
        }
    }
    char text[96];
    std::snprintf(text, sizeof text, "%d (files %d)", pid, removed);
    QTRACED(0, "Info - quorFAC(); Dropped Dead Holder, Pid: ", text);
}

// The in-use flag of a file-access request.  It is set ('Y') before the
// request's first change of the registry and cleared after its last, so a
// crash inside a change is found by the next verification; a request that
// changes nothing (a refusal, a release of nothing) writes no flag.
struct InUseMark {
    bool wasSet = false;  // the flag as read at the start
    bool set = false;     // this request set it
};

bool writeInUseByte(char c)
{
    ssize_t n;
    do {
        n = pwrite(ghQuorShm, &c, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

// Before a change: false (traced) when the flag cannot be set.
bool markChanging(InUseMark &m)
{
    if (m.set)
        return true;
    gbShmIsLocked = 1;
    if (!m.wasSet && !writeInUseByte('Y')) {
        QTRACE(errno, "Error - quorFAC(); Unable To Set Shm 'InUse' Status.");
        return false;
    }
    m.set = true;
    return true;
}

// .quorShm in one read: the record and its in-use byte.  An empty or short
// file takes the full road (which writes the empty record first).
bool readShmRecord(ShmRecord *rec, bool *inUse)
{
    unsigned char buf[QUOR_SHMREC_SIZE];
    ssize_t n = -1;
    if (ghQuorShm != -1) {
        do {
            n = pread(ghQuorShm, buf, sizeof buf, 0);
        } while (n < 0 && errno == EINTR);
    }
    if (n == static_cast<ssize_t>(sizeof buf)) {
        *rec = quorDecodeShmRecord(buf);
        *inUse = buf[0] != 'N';
        gbShmIsLocked = *inUse ? 1 : 0;
        return true;
    }
    if (!quorIOShm(1, rec))
        return false;
    *inUse = gbShmIsLocked == 1;
    return true;
}

int doQuorFAC(const struct stat &st, int nCommand, int *pnResult, InUseMark &mark)
{
    ShmRecord rec;
    if (!readShmRecord(&rec, &mark.wasSet))
        return -1;
    if (rec.nShmId == -1) {
        QTRACE(0, "Error - quorFAC(); .quorShm Found To Be Empty.");
        return -1;
    }
    if (gpShm == nullptr || rec.nShmId != gnShmID) {
        if (gpShm != nullptr && shmdt(gpShm) != 0) {
            QTRACE(errno, "Error - quorFAC(); shmdt");
            return -1;
        }
        gpShm = nullptr;
        gnShmSize = 0;
        std::size_t size = 0;
        void *p = attachSegment(rec.nShmId, &size);
        if (p == nullptr) {
            QTRACE(errno, "Error - quorFAC() - Cannot Attach To New Shared Memory.");
            gnShmID = -1;
            return -1;
        }
        gnShmID = rec.nShmId;
        gpShm = p;
        gnShmSize = size;
    }
    if (!quorShmGuardsOk(gpShm, gnShmSize)) {
        ShmCounts c;
        if (boundedCounts(gpShm, gnShmSize, &c) && c.nFileCount > c.nFileCap && c.nFileCap > 0)
            QTRACEF(0, "Error - quorFAC(); File List Count: %ld, is greater than Size: %ld.",
                    static_cast<long>(c.nFileCount), static_cast<long>(c.nFileCap));
        QTRACE(0, "Error - quorFAC(): Detected Corrupted Shared Memory.");
        return -1;
    }
    if (nCommand < QUOR_FAC_SHARED || nCommand > QUOR_FAC_RELEASE) {
        QTRACEF(0, "Error - quorFAC(); Invalid Command: %ld", static_cast<long>(nCommand));
        return -1;
    }
    const uint64_t dev = static_cast<uint64_t>(st.st_dev);
    const uint64_t ino = static_cast<uint64_t>(st.st_ino);

    if (nCommand == QUOR_FAC_RELEASE) {
        *pnResult = QUOR_FAC_GRANTED;
        const int count = *quorShmFileCountPtr(gpShm);
        for (int i = 0; i < count; ++i) {
            FileEntry e = quorShmGetFile(gpShm, i);
            if (e.dwDev != dev || e.dwIno != ino || e.nPid != gpidNo)
                continue;
            if (!markChanging(mark))
                return -1;
            if (e.nMode == QUOR_FAC_MODE_SHARED && e.nReaders - 1 > 0) {
                --e.nReaders;
                quorShmPutFile(gpShm, i, e);
            } else {
                FileEntry last = quorShmGetFile(gpShm, count - 1);
                quorShmPutFile(gpShm, i, last);
                quorShmPutFile(gpShm, count - 1, FileEntry{});
                --*quorShmFileCountPtr(gpShm);
            }
            *pnResult = QUOR_FAC_RELEASED;
            return 0;
        }
        QTRACE(0, "Error - quorFAC(); File Not Deleted From List.");
        QTRACEF(0, "Error - quorFAC(); File - Device: [%lx], Inode: [%lx].", static_cast<unsigned long>(dev),
                static_cast<unsigned long>(ino));
        return 0;
    }

    // Grant or refuse.  A refusal by a holder that died is not final: the
    // dead holder is dropped (all its entries and its pid) and the request
    // is looked at again, so a crashed process never blocks the others.
    for (;;) {
        const int count = *quorShmFileCountPtr(gpShm);
        int own = -1;
        int deadHolder = 0;
        bool held = false;
        for (int i = 0; i < count; ++i) {
            FileEntry e = quorShmGetFile(gpShm, i);
            if (e.dwDev != dev || e.dwIno != ino)
                continue;
            if (nCommand == QUOR_FAC_EXCLUSIVE || e.nMode == QUOR_FAC_MODE_EXCLUSIVE) {
                if (e.nPid != gpidNo && !quorPidIsAliveOther(e.nPid)) {
                    deadHolder = e.nPid;
                    break;
                }
                held = true;
            } else if (e.nPid == gpidNo) {
                own = i;
            }
        }
        if (deadHolder != 0) {
            if (!markChanging(mark))
                return -1;
            dropDeadHolder(gpShm, deadHolder);
            continue;
        }
        if (held) {
            *pnResult = QUOR_FAC_IN_USE;
            return 0;
        }
        if (own != -1) {
            if (!markChanging(mark))
                return -1;
            FileEntry e = quorShmGetFile(gpShm, own);
            ++e.nReaders;
            quorShmPutFile(gpShm, own, e);
            *pnResult = QUOR_FAC_GRANTED;
            return 0;
        }
        break;
    }

    FileEntry entry{};
    entry.nPid = gpidNo;
    entry.dwDev = dev;
    entry.dwIno = ino;
    entry.nReaders = nCommand == QUOR_FAC_SHARED ? 1 : 0;
    entry.nMode = nCommand == QUOR_FAC_SHARED ? QUOR_FAC_MODE_SHARED : QUOR_FAC_MODE_EXCLUSIVE;
    if (!markChanging(mark))
        return -1;
    const ShmCounts c = quorShmCounts(gpShm);
    if (c.nFileCount >= c.nFileCap) {
        if (growShm(QUOR_GROW_FILES, 0, &entry) != 0) {
            QTRACE(0, "Error - quorFAC(); Unable To Grow Shared Memory.");
            return -1;
        }
    } else {
        quorShmPutFile(gpShm, c.nFileCount, entry);
        ++*quorShmFileCountPtr(gpShm);
    }
    *pnResult = QUOR_FAC_GRANTED;
    return 0;
}

// The registry lock for a file-access request, which holds it only briefly:
// a busy semaphore is tried again, giving the processor away in between,
// before the request sleeps on it.  Processes that contend then pass the
// lock on without a sleep and a wake-up each time.  The tries must cover
// the wait behind several holders in turn: once one process sleeps, every
// release hands the semaphore to a sleeper, which holds it before it runs,
// and the others queue behind that wake-up.
int lockRegistryBriefly()
{
    constexpr int kTries = 256;
    if (gpnShmSemID == nullptr || EnterCriticalSection(&gmtShm) != 0)
        return -1;
    for (int i = 0; i < kTries; ++i) {
        int rc = quorSemTryWait(*gpnShmSemID);
        if (rc == 0)
            return 0;
        if (rc < 0)
            break;
        sched_yield();
    }
    if (quorSemWait(*gpnShmSemID) == 0)
        return 0;
    LeaveCriticalSection(&gmtShm);
    return -1;
}

}  // namespace

int quorFAC(int fd, int nCommand, int *pnResult, const char *pszPath)
{
    (void)pszPath;
    if (pnResult == nullptr) {
        QTRACE(0, "Error - quorFAC(); Null Result.");
        return -1;
    }
    // The caller's descriptor is looked at before the registry is locked:
    // the lock is held only for the registry itself.
    struct stat st;
    if (fstat(fd, &st) != 0) {
        QTRACE(errno, "Error - quorFAC(); Unable To Stat File.");
        return -1;
    }
    if (lockRegistryBriefly() != 0) {
        QTRACE(errno, "Error - quorFAC(); Unable To Lock Registry.");
        return -1;
    }
    InUseMark mark;
    int rc = doQuorFAC(st, nCommand, pnResult, mark);
    if (mark.set) {
        gbShmIsLocked = 0;
        if (!writeInUseByte('N')) {
            QTRACE(errno, "Error - quorFAC(); Unable To Reset Shm 'InUse' Status.");
            unlockProcessResource(&gmtShm, gpnShmSemID);
            return -1;
        }
    }
    if (unlockProcessResource(&gmtShm, gpnShmSemID) != 0)
        rc = -1;
    return rc == -1 ? -1 : 0;
}
