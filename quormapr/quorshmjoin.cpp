// quorshmjoin.cpp - joining the process registry at start-up (openShm) and
// leaving it at the end (closeShm), which also serves as the verification of
// the exported map-run entry points; and the registry lock they take.
//
// Join and leave run under the registry lock and mark .quorShm in use while
// they change the record files.  Whoever finds the mark left by a process
// that died checks and repairs the registry in place (quorVerifyShm): the
// records of the processes that still live are kept, those of the dead go.
#include "quorshm_int.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

using namespace quorshm;

namespace quorshm {

int takeRegistrySemaphore()
{
    if (gpnShmSemID == nullptr || *gpnShmSemID == -1)
        return -1;
    return quorSemWait(*gpnShmSemID) == 0 ? 0 : -1;
}

int tryRegistrySemaphore()
{
    if (gpnShmSemID == nullptr || *gpnShmSemID == -1)
        return -1;
    return quorSemTryWait(*gpnShmSemID);
}

void giveRegistrySemaphore()
{
    if (gpnShmSemID != nullptr && *gpnShmSemID != -1)
        quorSemSignal(*gpnShmSemID);
}

}  // namespace quorshm

namespace {

// The join running now has set the in-use flag (and not yet cleared it).
bool gbJoinMarkedInUse = false;

bool markInUse(int flag)
{
    gbShmIsLocked = flag;
    return quorIOShmUpdate(0, &flag) == 1;
}

// A new registry with the own pid, recorded in .quorShm: 0 or the code.
int createRegistry()
{
    std::size_t size = 0;
    if (!quorMakeShm(&size))
        return 169;
    if (!quorInitShm(size)) {
        shmctl(gnShmID, IPC_RMID, nullptr);
        gnShmID = -1;
        return 134;
    }
    ShmRecord made{'Y', 0, gnUidNo, gnShmID};
    if (!quorIOShm(0, &made)) {
        detachCurrent();
        shmctl(gnShmID, IPC_RMID, nullptr);
        gnShmID = -1;
        quorResetCurrShmFiles();
        return 139;
    }
    return 0;
}

int doOpenShm()
{
    gnQuorShmExist = 0;
    ShmRecord rec;
    if (!quorIOShm(1, &rec))
        return 156;
    const bool firstJoin = gpShm == nullptr;

    int reason = -1;
    if (firstJoin && !quorCheckOldShm(1, &reason))
        return 185;
    // Repairs what it can: a registry left marked in use, a record naming
    // a segment that is gone, records of processes that ended.
    int id = -1, uid = -1;
    if (!quorVerifyShm(&id, &uid))
        return 156;
    if (!quorIOShm(1, &rec))
        return 156;
    if (!markInUse(1)) {
        QTRACE(0, "Error - Unable To Reset .quorShm File, Exiting.");
        return 147;
    }
    gbJoinMarkedInUse = true;

    if (gpShm == nullptr && rec.nShmId == -1) {
        const int rc = createRegistry();
        if (rc != 0)
            return rc;
    } else {
        if (gpShm == nullptr) {
            std::size_t size = 0;
            void *p = attachSegment(rec.nShmId, &size);
            if (p == nullptr) {
                QTRACE(errno, "Error - doOpenShm(): Unable To Attach Shared Memory.");
                return 170;
            }
            adoptSegment(rec.nShmId, p, size);
        }
        if (!attachedSound("doOpenShm()") || !finishInterruptedGrowth())
            return 170;
        {
            SegmentLock lock;
            if (lock.take(gpShm, gnShmSize) != 0)
                return 170;
            sweepDeadPids(gpShm, lock.pCtl, lock.pStripes);
        }
        if (quorUpdateShmList(1) != 0) {
            QTRACE(0, "Error - doOpenShm(); Problem With Updating Shm List, Exiting.");
            markInUse(0);
            gbJoinMarkedInUse = false;
            return 157;
        }
    }
    if (!gbShmPidRecorded) {
        if (!quorPidFileIO(1))
            return 177;
        gbShmPidRecorded = 1;
    }
    if (!markInUse(0))
        return 147;
    gbJoinMarkedInUse = false;
    gnQuorShmExist = 1;
    return 0;
}

// Hands the segment to a user with a process still attached, when this
// process is the last of its owner's: 0 or the code.
int handOver(int uid)
{
    if (uid != gnUidNo)
        return 0;
    int same = 0, other = -1;
    if (!quorCheckPidFileSameUid(&same, &other))
        return 178;
    if (same || other == -1)
        return 0;
    struct shmid_ds ds;
    if (shmctl(gnShmID, IPC_STAT, &ds) != 0) {
        QTRACE(errno, "Error - doCloseShm(): IPC_STAT Failed.");
        return 175;
    }
    if (static_cast<int>(ds.shm_perm.uid) != gnUidNo) {
        QTRACE(0, "Error - doCloseShm(): Segment Owned By Another User.");
        return 176;
    }
    ds.shm_perm.uid = static_cast<uid_t>(other);
    if (shmctl(gnShmID, IPC_SET, &ds) != 0) {
        QTRACE(errno, "Error - doCloseShm(): Unable To Hand Segment Over.");
        return 181;
    }
    if (!quorUpdUidInShmFile(other))
        return 180;
    return 0;
}

// The last process leaves: the segment is removed, or, when its owner is
// another user, retired for a process of that user to remove.  0 or the code.
int removeLastSegment()
{
    const int id = gnShmID;
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) {
        QTRACE(errno, "Error - doCloseShm(): IPC_STAT Failed.");
        return 175;
    }
    detachCurrent();
    const int owner = static_cast<int>(ds.shm_perm.uid);
    const bool mayRemove = owner == gnUidNo || static_cast<int>(ds.shm_perm.cuid) == gnUidNo || gnUidNo == 0;
    if (mayRemove) {
        if (shmctl(id, IPC_RMID, nullptr) != 0) {
            QTRACE(errno, "Error - doCloseShm(): IPC_RMID Failed.");
            return 174;
        }
    } else {
        QTRACEF(0, "Info - doCloseShm(): Segment %d Of User %d Retired For A Process Of That User To Remove.", id,
                owner);
        int slot = -1;
        if (!quorCleanupShmSlot(id, owner, QUOR_RETIRED_STALE, &slot))
            return 174;
    }
    gnShmID = -1;
    if (!quorResetCurrShmFiles())
        return 147;
    gnQuorShmExist = 0;
    return 0;
}

int doCloseShm(int bFull)
{
    int id = -1, uid = -1;
    if (!quorVerifyShm(&id, &uid))
        return 156;
    if (!markInUse(1))
        return 147;
    if (gpShm == nullptr) {
        QTRACE(0, "Error - closeShm(); Read empty SHMID From File .quorShm ");
        return 141;
    }
    if (bFull != 1)
        return 0;
    if (!attachedSound("doCloseShm()"))
        return 156;

    // Processes that died without leaving do not keep the segment alive:
    // the last live process removes it.
    int remaining = 0;
    int files = 0;
    {
        SegmentLock lock;
        if (lock.take(gpShm, gnShmSize) != 0)
            return 156;
        sweepDeadPids(gpShm, lock.pCtl, lock.pStripes);
        for (int i = 0; i < *quorShmPidCountPtr(gpShm);) {
            if (quorShmPidList(gpShm)[i] == gpidNo)
                removePidAt(gpShm, lock.pCtl, i);
            else
                ++i;
        }
        remaining = *quorShmPidCountPtr(gpShm);
        if (remaining > 0)
            files = dropFilesOf(gpShm, lock.pStripes, gpidNo);
    }
    gHeldFiles.clear();
    if (remaining == 0)
        return removeLastSegment();

    if (files > 0)
        QTRACE(0, "Warning - doCloseShm(): Detected Remaining Files For This Process In File List.");
    const int rc = handOver(uid);
    if (rc != 0)
        return rc;
    if (gbShmPidRecorded) {
        if (!quorPidFileIO(2))
            return 177;
        gbShmPidRecorded = 0;
    }
    return 0;
}

}  // namespace

int openShm()
{
    if (lockProcessResource(&gmtShm, gpnShmSemID) != 0) {
        QTRACE(errno, "Error - openShm(); Unable To Lock Registry.");
        return 150;
    }
    gbJoinMarkedInUse = false;
    int rc = doOpenShm();
    if (rc != 0) {
        QTRACE(0, "Error - openShm(); Unable To Process Shared Memory, Exiting.");
        // A join that failed after marking the registry in use leaves it
        // consistent: the mark is taken back.
        if (gbJoinMarkedInUse)
            markInUse(0);
        gbJoinMarkedInUse = false;
    }
    if (unlockProcessResource(&gmtShm, gpnShmSemID) != 0 && rc == 0)
        rc = 151;
    return rc;
}

int closeShm(int bFull)
{
    if (lockProcessResource(&gmtShm, gpnShmSemID) != 0) {
        QTRACE(errno, "Error - closeShm(); Unable To Lock Registry.");
        return 147;
    }
    int rc = doCloseShm(bFull);
    if (rc == -1)
        rc = 154;
    if (!markInUse(0) && rc == 0)
        rc = 147;
    if (unlockProcessResource(&gmtShm, gpnShmSemID) != 0 && rc == 0)
        rc = 153;
    return rc;
}
