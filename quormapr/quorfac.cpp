// quorfac.cpp - cross-process file-access control (quorFAC): shared and
// exclusive grants of files, by device and inode, in the registry segment.
//
// A request takes only gmtShm (threads of this process) and the lock of its
// file's stripe, so requests for files of different stripes go side by side.
// A joined process reads no record file for it: the attached segment's
// control block, read under the stripe lock, tells whether the segment is
// still the current registry, since whoever grows, rebuilds or replaces a
// registry marks the segment it replaces first, holding every stripe lock.
// The registry lock (the semaphore) is taken on the slow road alone: when
// the attached segment was grown, replaced or left half changed by a
// process that died, when the file's stripe is full, and for a process that
// has not joined (or has left), which follows .quorShm at every request.
// The in-use flag of .quorShm is not written by a request (a request's
// changes are guarded by the stripe lock and its intent record); a flag left
// set by a process that died is repaired by the next join, verification or
// leave, and by a request of a process that has not joined when the registry
// lock is free.
#include "quorshm_int.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace quorshm;

namespace {

// How often one request goes round again after the registry changed under
// it (a growth, a replacement) before it gives up.
constexpr int kRounds = 16;

// How many holders that died one request drops before it gives up.
constexpr int kDeadHolders = 4096;

// Drops one dead holder under the segment lock: all its file entries, in
// every stripe, and its place in the pid list.  false when the segment lock
// cannot be taken.
bool dropDeadHolder(int pid)
{
    SegmentLock lock;
    if (lock.take(gpShm, gnShmSize) != 0)
        return false;
    const int removed = dropProcess(lock.pShm, lock.pCtl, lock.pStripes, pid);
    char text[96];
    std::snprintf(text, sizeof text, "%d (files %d)", pid, removed);
    QTRACED(0, "Info - quorFAC(); Dropped Dead Holder, Pid: ", text);
    return true;
}

// A stripe whose lock was taken over from a holder that died: the
// processes that are gone leave the pid list too.
void sweepAfterStripeRepair()
{
    SegmentLock lock;
    if (lock.take(gpShm, gnShmSize) == 0)
        sweepDeadPids(lock.pShm, lock.pCtl, lock.pStripes);
}

// The slow road: with the registry lock, a half-done growth finished and
// the attached segment brought in line with .quorShm.  false when the
// registry is not usable (traced).
bool reconcileUnderRegistryLock()
{
    if (takeRegistrySemaphore() != 0) {
        QTRACE(errno, "Error - quorFAC(); Unable To Lock Registry.");
        return false;
    }
    const bool ok = finishInterruptedGrowth() == 1 && reconcileAttached() == 1;
    giveRegistrySemaphore();
    return ok;
}

// The file's stripe is full: the file list grown by one step under the
// registry lock (unless another process grew or emptied it meanwhile).
bool growFileList(int stripe)
{
    if (takeRegistrySemaphore() != 0) {
        QTRACE(errno, "Error - quorFAC(); Unable To Lock Registry.");
        return false;
    }
    bool ok = finishInterruptedGrowth() == 1 && reconcileAttached() == 1;
    if (ok) {
        bool full = false;
        {
            SegmentLock lock;
            ok = lock.take(gpShm, gnShmSize) == 0;
            if (ok) {
                full = lock.pCtl->nState == QUOR_SHM_STATE_CURRENT &&
                       lock.pStripes[stripe].nCount >= stripeCap(gpShm);
            }
        }
        if (ok && full && growShm(QUOR_GROW_FILES, 0, nullptr) != 0) {
            QTRACE(0, "Error - quorFAC(); Unable To Grow Shared Memory.");
            ok = false;
        }
    }
    giveRegistrySemaphore();
    return ok;
}

// A registry found marked in use: when the registry lock is free, the
// process that marked it has ended in the middle of a change; the registry
// is checked and repaired in place.  A join or leave at work holds the lock.
void repairIfLeftInUse()
{
    if (tryRegistrySemaphore() != 0)
        return;
    ShmRecord rec;
    bool inUse = false;
    if (readShmRecord(&rec, &inUse) && inUse) {
        int id = -1, uid = -1;
        quorVerifyShm(&id, &uid);
    }
    giveRegistrySemaphore();
}

// fstat of the caller's descriptor.  The C library's fstat goes through
// fstatat with an empty path, which the kernel copies in and looks up on
// each call; the descriptor's own call spares that on every request (the
// kernel's stat record is the C library's on x86-64).
int statOpenFile(int fd, struct stat *st)
{
#if defined(__x86_64__) && defined(SYS_fstat)
    return static_cast<int>(syscall(SYS_fstat, fd, st));
#else
    return fstat(fd, st);
#endif
}

enum class Outcome { Done, Grow, DeadHolder };

// One request on the attached segment, the lock of the file's stripe held.
// DeadHolder: a holder that died refuses it (*pnDeadPid), to be dropped
// under the segment lock before the request is looked at again.
Outcome decide(StripeLock &lock, const struct stat &st, int nCommand, int *pnResult, int *pnDeadPid)
{
    void *const shm = lock.pShm;
    ShmStripe *const stripes = lock.pStripes;
    const uint64_t dev = static_cast<uint64_t>(st.st_dev);
    const uint64_t ino = static_cast<uint64_t>(st.st_ino);
    const int base = lock.nStripe * stripeCap(shm);
    const int end = base + lock.pStripe->nCount;

    if (nCommand == QUOR_FAC_RELEASE) {
        *pnResult = QUOR_FAC_GRANTED;
        for (int i = base; i < end; ++i) {
            FileEntry e = fileAt(shm, i);
            if (e.dwDev != dev || e.dwIno != ino || e.nPid != gpidNo)
                continue;
            if (e.nMode == QUOR_FAC_MODE_SHARED && e.nReaders - 1 > 0) {
                --e.nReaders;
                putFileAt(shm, i, e);
            } else {
                removeFileAt(shm, stripes, i);
            }
            heldReleased(dev, ino);
            *pnResult = QUOR_FAC_RELEASED;
            return Outcome::Done;
        }
        heldReleased(dev, ino);
        QTRACE(0, "Error - quorFAC(); File Not Deleted From List.");
        QTRACEF(0, "Error - quorFAC(); File - Device: [%lx], Inode: [%lx].", static_cast<unsigned long>(dev),
                static_cast<unsigned long>(ino));
        return Outcome::Done;
    }

    // Grant or refuse.  A refusal by a holder that died is not final: the
    // dead holder is dropped (all its entries and its pid) and the request
    // is looked at again, so a crashed process never blocks the others.
    {
        int own = -1;
        bool held = false;
        for (int i = base; i < end; ++i) {
            const FileEntry e = fileAt(shm, i);
            if (e.dwDev != dev || e.dwIno != ino)
                continue;
            if (nCommand == QUOR_FAC_EXCLUSIVE || e.nMode == QUOR_FAC_MODE_EXCLUSIVE) {
                if (e.nPid != gpidNo && !quorPidIsAliveOther(e.nPid)) {
                    *pnDeadPid = e.nPid;
                    return Outcome::DeadHolder;
                }
                held = true;
            } else if (e.nPid == gpidNo) {
                own = i;
            }
        }
        if (held) {
            *pnResult = QUOR_FAC_IN_USE;
            return Outcome::Done;
        }
        if (own != -1) {
            FileEntry e = fileAt(shm, own);
            ++e.nReaders;
            putFileAt(shm, own, e);
            heldGranted(dev, ino, QUOR_FAC_MODE_SHARED);
            *pnResult = QUOR_FAC_GRANTED;
            return Outcome::Done;
        }
    }

    FileEntry entry{};
    entry.nPid = gpidNo;
    entry.dwDev = dev;
    entry.dwIno = ino;
    entry.nReaders = nCommand == QUOR_FAC_SHARED ? 1 : 0;
    entry.nMode = nCommand == QUOR_FAC_SHARED ? QUOR_FAC_MODE_SHARED : QUOR_FAC_MODE_EXCLUSIVE;
    if (!appendFile(shm, stripes, entry))
        return Outcome::Grow;
    heldGranted(dev, ino, entry.nMode);
    *pnResult = QUOR_FAC_GRANTED;
    return Outcome::Done;
}

// A process that has not joined (or has left) finds its segment through
// .quorShm at every request: false when the request cannot go on, *pbAgain
// when the registry was brought in line and the request goes round again.
bool followRecord(bool *pbAgain)
{
    *pbAgain = false;
    ShmRecord rec;
    bool inUse = false;
    if (!readShmRecord(&rec, &inUse))
        return false;
    if (inUse)
        repairIfLeftInUse();
    if (rec.nShmId == -1 && gpShm == nullptr) {
        QTRACE(0, "Error - quorFAC(); .quorShm Found To Be Empty.");
        return false;
    }
    if (gpShm == nullptr || rec.nShmId != gnShmID) {
        *pbAgain = true;
        return reconcileUnderRegistryLock();
    }
    return true;
}

int doQuorFAC(const struct stat &st, int nCommand, int *pnResult)
{
    const int stripe = quorShmStripeOf(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    int deadHolders = 0;
    for (int round = 0; round < kRounds; ++round) {
        // A joined process goes by the attached segment's control block,
        // read under its lock below: whoever replaces the registry marks the
        // segment it replaces first.  .quorShm is read on the slow road only.
        if (!joinedAttached()) {
            bool again = false;
            if (!followRecord(&again))
                return -1;
            if (again)
                continue;
        }
        if (!stripedLayoutOk(gpShm, gnShmSize)) {
            ShmCounts c;
            if (boundedCounts(gpShm, gnShmSize, &c) && c.nFileCount > c.nFileCap && c.nFileCap > 0)
                QTRACEF(0, "Error - quorFAC(); File List Count: %ld, is greater than Size: %ld.",
                        static_cast<long>(c.nFileCount), static_cast<long>(c.nFileCap));
            QTRACE(0, "Error - quorFAC(): Detected Corrupted Shared Memory.");
            if (!reconcileUnderRegistryLock())
                return -1;
            continue;
        }
        StripeLock lock;
        if (lock.take(gpShm, gnShmSize, stripe) != 0) {
            if (!reconcileUnderRegistryLock())
                return -1;
            continue;
        }
        if (loadI32(&lock.pCtl->nState) != QUOR_SHM_STATE_CURRENT || loadI32(&lock.pCtl->nBuilding) != -1) {
            lock.release();
            if (!reconcileUnderRegistryLock())
                return -1;
            continue;
        }
        int deadPid = 0;
        const Outcome o = decide(lock, st, nCommand, pnResult, &deadPid);
        const bool repaired = lock.deadHolder;
        lock.release();
        if (repaired)
            sweepAfterStripeRepair();
        if (o == Outcome::Done)
            return 0;
        if (o == Outcome::DeadHolder) {
            // Not a change of the registry: the round is not counted.
            if (++deadHolders > kDeadHolders || !dropDeadHolder(deadPid))
                break;
            --round;
            continue;
        }
        if (!growFileList(stripe))
            return -1;
    }
    QTRACE(0, "Error - quorFAC(); The Registry Kept Changing; Request Given Up.");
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
    if (statOpenFile(fd, &st) != 0) {
        QTRACE(errno, "Error - quorFAC(); Unable To Stat File.");
        return -1;
    }
    if (nCommand < QUOR_FAC_SHARED || nCommand > QUOR_FAC_RELEASE) {
        QTRACEF(0, "Error - quorFAC(); Invalid Command: %ld", static_cast<long>(nCommand));
        return -1;
    }
    if (EnterCriticalSection(&gmtShm) != 0) {
        QTRACE(errno, "Error - quorFAC(); Unable To Lock Registry.");
        return -1;
    }
    const int rc = doQuorFAC(st, nCommand, pnResult);
    if (LeaveCriticalSection(&gmtShm) != 0)
        return -1;
    return rc == -1 ? -1 : 0;
}
