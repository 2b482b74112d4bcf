// quorshmgrow.cpp - growth of the registry segment: the larger copy that
// replaces it, built, recorded and switched to step by step (growShm).
#include "quorshm_int.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

using namespace quorshm;

namespace quorshm {

int growthBuild(Growth &g, SegmentLock &lock, int nReason, int bAddOwnPid, const FileEntry *pNewEntry)
{
    ShmControl *ctl = lock.pCtl;
    if (loadI32(&ctl->nState) != QUOR_SHM_STATE_CURRENT || loadI32(&ctl->nBuilding) != -1) {
        QTRACE(0, "Error - growShm(): The Segment Is Being Replaced Already.");
        return -1;
    }
    const ShmCounts old = countsOf(gpShm);
    const int addP = nReason != QUOR_GROW_FILES ? QUOR_SHM_PID_STEP : 0;
    const int addF = nReason != QUOR_GROW_PIDS ? QUOR_SHM_FILE_STEP : 0;
    if (old.nPidCap > INT_MAX / 8 - addP || old.nFileCap > INT_MAX / 64 - addF) {
        QTRACE(0, "Error - growShm(): Segment Too Large To Grow.");
        return -1;
    }
    g.nOldId = gnShmID;
    g.pOld = gpShm;
    g.nPids = old.nPidCap + addP;
    g.nFiles = old.nFileCap + addF;
    const std::size_t newSize = quorShmSegmentSize(g.nPids, g.nFiles);
    g.nNewId = shmget(IPC_PRIVATE, newSize, IPC_CREAT | 0666);
    if (g.nNewId < 0) {
        QTRACE(errno, "Error - growShm(): shmget Failed.");
        return -1;
    }
    // Marked before anything else: whoever finds the mark with the lock
    // knows that the grower ended, and what it left.
    storeI32(&ctl->nBuilding, g.nNewId);
    g.pNew = attachSegment(g.nNewId, &g.nNewSize);
    if (g.pNew == nullptr || g.nNewSize != newSize || !layOut(g.pNew, g.nNewSize, g.nPids, g.nFiles)) {
        QTRACE(errno, "Error - growShm(): Unable To Attach New Segment.");
        growthUndo(g, lock);
        return -1;
    }
    const auto *ob = static_cast<const unsigned char *>(gpShm);
    auto *nb = static_cast<unsigned char *>(g.pNew);
    putI32(g.pNew, quorShmPidCountOff(), old.nPidCount);
    std::memcpy(nb + quorShmPidListOff(), ob + quorShmPidListOff(), 4u * static_cast<std::size_t>(old.nPidCount));
    // Stripe by stripe: each one's entries to the start of its larger range.
    ShmStripe *newStripes = stripesOf(g.pNew, g.nNewSize);
    const int oldCap = old.nFileCap / QUOR_SHM_STRIPES;
    const int newCap = g.nFiles / QUOR_SHM_STRIPES;
    for (int s = 0; s < QUOR_SHM_STRIPES; ++s) {
        const int n = lock.pStripes[s].nCount;
        std::memcpy(nb + quorShmFileListOff(g.nPids) + static_cast<std::size_t>(s * newCap) * QUOR_FILEENTRY_SIZE,
                    ob + quorShmFileListOff(old.nPidCap) + static_cast<std::size_t>(s * oldCap) * QUOR_FILEENTRY_SIZE,
                    static_cast<std::size_t>(QUOR_FILEENTRY_SIZE) * static_cast<std::size_t>(n));
        newStripes[s].nCount = n;
    }
    if (bAddOwnPid == 1) {
        if (*quorShmPidCountPtr(g.pNew) >= g.nPids) {
            QTRACE(0, "Error - growShm(): No Room For Own Pid.");
            growthUndo(g, lock);
            return -1;
        }
        appendPid(g.pNew, gpidNo);
    }
    if (pNewEntry != nullptr && !appendFile(g.pNew, newStripes, *pNewEntry)) {
        QTRACE(0, "Error - growShm(): No Room For New File Entry.");
        growthUndo(g, lock);
        return -1;
    }
    return 0;
}

int growthRecord(Growth &g, SegmentLock &lock)
{
    if (!quorIOShm(1, &g.cur)) {
        QTRACE(0, "Error - growShm(): Unable To Read .quorShm.");
        growthUndo(g, lock);
        return 156;
    }
    ShmRecord next{'N', 0, gnUidNo, g.nNewId};
    if (!quorIOShm(0, &next)) {
        QTRACE(0, "Error - growShm(): Unable To Record New Segment.");
        quorIOShm(0, &g.cur);  // put the old record back
        growthUndo(g, lock);
        return -1;
    }
    return 0;
}

int growthRetire(Growth &g, SegmentLock &lock)
{
    // Removed at once when nobody else lives.
    int slot = -1;
    if (!quorCleanupShmSlot(g.nOldId, g.cur.nUid, QUOR_RETIRED_GROWN, &slot)) {
        QTRACE(0, "Error - growShm(): Unable To Retire Old Segment; Old One Kept.");
        quorIOShm(0, &g.cur);
        growthUndo(g, lock);
        return -1;
    }
    return 0;
}

void growthMarkGrown(Growth &g, SegmentLock &lock)
{
    // Followers attached to the old segment find the successor here.
    storeI32(&lock.pCtl->nNext, g.nNewId);
    stepBarrier();
    storeI32(&lock.pCtl->nState, QUOR_SHM_STATE_GROWN);
    stepBarrier();
}

void growthSwitch(Growth &g, SegmentLock &lock)
{
    storeI32(&lock.pCtl->nBuilding, -1);
    lock.release();
    adoptSegment(g.nNewId, g.pNew, g.nNewSize);
    if (shmdt(g.pOld) != 0)
        QTRACE(errno, "Error - growShm(): shmdt Of Old Segment Failed.");
    char text[64];
    std::snprintf(text, sizeof text, "%d -> %d (P %d, F %d)", g.nOldId, g.nNewId, g.nPids, g.nFiles);
    QTRACED(0, "Info - growShm(): Segment Grown: ", text);
}

void growthUndo(Growth &g, SegmentLock &lock)
{
    if (g.pNew != nullptr)
        shmdt(g.pNew);
    g.pNew = nullptr;
    if (g.nNewId >= 0)
        shmctl(g.nNewId, IPC_RMID, nullptr);
    storeI32(&lock.pCtl->nBuilding, -1);
}

}  // namespace quorshm

// Growth builds the larger copy completely and records it in .quorShm
// before anything else changes; until then (and on every failure) the old
// segment stays attached and current.  It holds the old segment's lock
// (its control lock and every stripe lock) throughout, so no list changes
// meanwhile, and marks the successor it
// builds in the old segment's control block first: if it dies, the next
// registry-lock holder finishes or undoes the growth from that mark.
int growShm(int nReason, int bAddOwnPid, const FileEntry *pNewEntry)
{
    if (nReason != QUOR_GROW_PIDS && nReason != QUOR_GROW_FILES && nReason != QUOR_GROW_BOTH) {
        QTRACEF(0, "Error - growShm(): Invalid Reason: %d", nReason);
        return -1;
    }
    if (gpShm == nullptr || !guardsHold(gpShm, gnShmSize)) {
        QTRACE(0, "Error - growShm(): No Sound Segment Attached.");
        return -1;
    }
    SegmentLock lock;
    if (lock.take(gpShm, gnShmSize) != 0)
        return -1;
    Growth g;
    if (growthBuild(g, lock, nReason, bAddOwnPid, pNewEntry) != 0)
        return -1;
    if (const int rc = growthRecord(g, lock); rc != 0)
        return rc;
    if (growthRetire(g, lock) != 0)
        return -1;
    growthMarkGrown(g, lock);
    growthSwitch(g, lock);
    return 0;
}
