// quorshmjoin.cpp - joining the process registry at start-up (openShm) and
// leaving it at the end (closeShm), which also serves as the verification of
// the exported map-run entry points.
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

// The join running now has set the in-use flag (and not yet cleared it).
bool gbJoinMarkedInUse = false;

int doOpenShm()
{
    gnQuorShmExist = 0;
    ShmRecord rec;
    if (!quorIOShm(1, &rec))
        return 156;
    int id = rec.nShmId;
    int uid = rec.nUid;
    const bool firstJoin = gpShm == nullptr;

    if (id != -1) {
        struct shmid_ds ds;
        if (shmctl(id, IPC_STAT, &ds) == 0) {
            if (static_cast<int>(ds.shm_perm.uid) != uid) {
                QTRACEF(0, "Error - doOpenShm(); Invalid Uid In File: %s", kShmFile);
                return 184;
            }
        } else if (isVanished(errno)) {
            QTRACEF(0, "Info - doOpenShm(); Reboot?; Invalid Shm ID In File: %s.", kShmFile);
            int alive = 0;
            if (!quorPidsAreAlive(ghQuorPid, -1, &alive))
                return 183;
            if (alive) {
                QTRACE(0, "Error - doOpenShm(): Found Invalid ShmId With Live Pids.");
                return 183;
            }
            if (!quorResetCurrShmFiles())
                QTRACE(0, "Error - doOpenShm(): Unable To Reset Registry Files.");
            id = -1;
            uid = -1;
        } else {
            QTRACE(errno, "Error - doOpenShm(): IPC_STAT Failed.");
            return 175;
        }
    } else if (uid != -1) {
        QTRACEF(0, "Error - doOpenShm(): Uid Without Shm ID In File: %s", kShmFile);
        return 182;
    }

    int reason = -1;
    if (firstJoin && !quorCheckOldShm(1, &reason))
        return 185;
    if (id != -1 && !quorVerifyShm(&id, &uid))
        return 156;
    if (!quorIOShm(1, &rec))
        return 156;
    int one = 1;
    gbShmIsLocked = 1;
    if (!quorIOShmUpdate(0, &one)) {
        QTRACE(0, "Error - Unable To Reset .quorShm File, Exiting.");
        return 147;
    }
    gbJoinMarkedInUse = true;

    if (gpShm == nullptr && rec.nShmId == -1) {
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
    } else {
        if (gpShm == nullptr) {
            std::size_t size = 0;
            void *p = attachSegment(rec.nShmId, &size);
            if (p == nullptr) {
                QTRACE(errno, "Error - doOpenShm(): Unable To Attach Shared Memory.");
                return 170;
            }
            gnShmID = rec.nShmId;
            gpShm = p;
            gnShmSize = size;
        }
        if (!attachedSound("doOpenShm()"))
            return 170;
        sweepDeadPids(gpShm);
        if (quorUpdateShmList(1) != 0) {
            QTRACE(0, "Error - doOpenShm(); Problem With Updating Shm List, Exiting.");
            int zero = 0;
            gbShmIsLocked = 0;
            quorIOShmUpdate(0, &zero);
            return 157;
        }
    }
    if (!gbShmPidRecorded) {
        if (!quorPidFileIO(1))
            return 177;
        gbShmPidRecorded = 1;
    }
    int zero = 0;
    gbShmIsLocked = 0;
    if (!quorIOShmUpdate(0, &zero))
        return 147;
    gbJoinMarkedInUse = false;
    gnQuorShmExist = 1;
    return 0;
}

int doCloseShm(int bFull)
{
    int id = -1, uid = -1;
    if (!quorVerifyShm(&id, &uid))
        return 156;
    int one = 1;
    gbShmIsLocked = 1;
    if (!quorIOShmUpdate(0, &one))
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
    sweepDeadPids(gpShm);
    int removed = 0;
    quorCleanShmPIDList(quorShmPidList(gpShm), quorShmPidCountPtr(gpShm), &removed);
    if (*quorShmPidCountPtr(gpShm) > 0) {
        int files = 0;
        removeShmFilesForOldPID(quorShmFileList(gpShm), quorShmFileCountPtr(gpShm), gpidNo, &files);
        if (files > 0)
            QTRACE(0, "Warning - doCloseShm(): Detected Remaining Files For This Process In File List.");
        if (uid == gnUidNo) {
            int same = 0, other = -1;
            if (!quorCheckPidFileSameUid(&same, &other))
                return 178;
            if (!same && other != -1) {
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
            }
        }
        if (gbShmPidRecorded) {
            if (!quorPidFileIO(2))
                return 177;
            gbShmPidRecorded = 0;
        }
        return 0;
    }

    detachCurrent();
    if (uid != gnUidNo) {
        QTRACE(0, "Error - doCloseShm(): Recorded Owner Is Another User.");
        return 174;
    }
    struct shmid_ds ds;
    if (shmctl(gnShmID, IPC_STAT, &ds) != 0) {
        QTRACE(errno, "Error - doCloseShm(): IPC_STAT Failed.");
        return 175;
    }
    if (static_cast<int>(ds.shm_perm.uid) != gnUidNo) {
        QTRACE(0, "Error - doCloseShm(): Segment Owned By Another User.");
        return 176;
    }
    if (shmctl(gnShmID, IPC_RMID, nullptr) != 0) {
        QTRACE(errno, "Error - doCloseShm(): IPC_RMID Failed.");
        return 174;
    }
    gnShmID = -1;
    if (!quorResetCurrShmFiles())
        return 147;
    gnQuorShmExist = 0;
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
        // consistent; a flag left at 'Y' would make the next process retire
        // a registry that live processes use.  A 'Y' found on entry (left by
        // a process that died) is kept for the next verification.
        if (gbJoinMarkedInUse) {
            int zero = 0;
            gbShmIsLocked = 0;
            quorIOShmUpdate(0, &zero);
        }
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
    int zero = 0;
    gbShmIsLocked = 0;
    if (!quorIOShmUpdate(0, &zero) && rc == 0)
        rc = 147;
    if (unlockProcessResource(&gmtShm, gpnShmSemID) != 0 && rc == 0)
        rc = 153;
    return rc;
}
