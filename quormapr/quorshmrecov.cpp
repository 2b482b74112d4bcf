// quorshmrecov.cpp - verification of the process registry and its
// recovery: stale, vanished and corrupt segments, retired segments and
// their clean-up, and the stand-alone viewer quorViewShmList.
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

namespace quorshm {

// quorCleanupShm, also reporting the slot it used (-1 when removed at once).
// A slot written for a retirement that could not be completed is freed again.
int quorCleanupShmSlot(int nId, int nUid, int nReason, int *pnSlot)
{
    *pnSlot = -1;
    if (nId == -1) {
        QTRACE(0, "Error - quorCleanupShm(): Invalid Shm ID -1.");
        return 0;
    }
    int removed = 0;
    if (!quorRemoveShm(-1, nId, nUid, &removed))
        return 0;
    if (removed)
        return 1;
    int slot = quorSaveStaleInfo(ShmRecord{'N', nReason, nUid, nId});
    if (slot < 0)
        return 0;
    if (!quorMovePidInfo(slot)) {
        int fd = openRecordFile(kOldShmFile);
        if (fd >= 0) {
            quorWriteStaleInfo(fd, QUOR_EMPTY_SHMREC, slot);
            closeRecordFile(&fd);
        }
        return 0;
    }
    *pnSlot = slot;
    return 1;
}

}  // namespace quorshm

int quorVerifyShm(int *pnId, int *pnUid)
{
    if (pnId == nullptr || pnUid == nullptr)
        return 0;
    ShmRecord rec;
    if (!quorIOShm(1, &rec))
        return 0;
    int id = rec.nShmId;
    int uid = rec.nUid;
    int corrupt = gbShmIsLocked == 1 ? 1 : 0;
    if (!corrupt && id != -1 && !quorCheckForShmCorruption(&id, &uid, &corrupt))
        return 0;
    *pnId = id;
    *pnUid = uid;
    const bool attached = gpShm != nullptr;

    if (!corrupt && attached)
        return quorVerifyShmRuntime(0, id, uid);
    if (!corrupt) {
        if (id == -1)
            return 1;
        int alive = 0;
        if (!quorPidsAreAlive(ghQuorPid, -1, &alive))
            return 0;
        if (alive)
            return 1;
        if (!quorCleanupShm(id, uid, QUOR_RETIRED_STALE) || !quorResetCurrShmFiles())
            return 0;
        *pnId = -1;
        *pnUid = -1;
        return 1;
    }
    if (attached)
        return quorVerifyShmRuntime(1, id, uid);
    if (!quorCleanupCorruptedShm(id, uid))
        return 0;
    *pnId = -1;
    *pnUid = -1;
    return 1;
}

int quorVerifyShmRuntime(int bCorrupt, int nId, int nUid)
{
    int reason = -1;
    if (!bCorrupt) {
        if (nId == gnShmID)
            return 1;
        if (!quorCheckOldShm(2, &reason))
            return 0;
        if (reason == QUOR_RETIRED_STALE) {
            QTRACE(0, "Error - quorVerifyShmRuntime(): Suspect Shared Memory Detected.");
            return 0;
        }
        return 1;
    }
    QTRACE(0, "Error - quorVerifyShmRuntime(): Corrupt Shm Detected.");
    if (nId != gnShmID && !quorCheckOldShm(2, &reason))
        return 0;
    if (nId != -1)
        quorCleanupShm(nId, nUid, QUOR_RETIRED_STALE);
    quorResetCurrShmFiles();
    return 0;
}

int quorCleanupCorruptedShm(int nId, int nUid)
{
    if (nId == -1) {
        int zero = 0;
        gbShmIsLocked = 0;
        return quorIOShmUpdate(0, &zero);
    }
    if (!quorCleanupShm(nId, nUid, QUOR_RETIRED_STALE))
        return 0;
    return quorResetCurrShmFiles();
}

int quorCleanupShm(int nId, int nUid, int nReason)
{
    int slot = -1;
    return quorCleanupShmSlot(nId, nUid, nReason, &slot);
}

int quorRemoveShm(int nSlot, int nId, int nUid, int *pbRemoved)
{
    if (pbRemoved == nullptr)
        return 0;
    *pbRemoved = 0;
    int fd = -1;
    auto fail = [&]() {
        closeRecordFile(&fd);
        return 0;
    };
    auto done = [&](int rc) {
        closeRecordFile(&fd);
        return rc;
    };
    int alive = 0;
    if (nSlot == -1) {
        if (nUid != gnUidNo)
            return 1;
        if (!quorPidsAreAlive(ghQuorPid, -1, &alive))
            return 0;
        if (alive)
            return 1;
    } else {
        if (!quorOpenPidRecno(nSlot, &fd))
            return 0;
        long size = fileSize(fd);
        if (size <= 0) {
            QTRACEF(errno, "Error - quorRemoveShm(): Empty Or Unreadable %s%d", kPidFile, nSlot);
            return fail();
        }
        if (nUid != gnUidNo)
            return done(1);
        if (!quorPidsAreAlive(fd, nSlot, &alive))
            return fail();
        if (alive)
            return done(1);
    }
    struct shmid_ds ds;
    if (shmctl(nId, IPC_STAT, &ds) != 0) {
        if (!isVanished(errno)) {
            QTRACE(errno, "Error - quorRemoveShm(): IPC_STAT Failed.");
            return fail();
        }
        QTRACE(0, "Info - quorRemoveShm(); System Reboot?; Found Invalid Old ShmId With No Live Pids.");
    } else {
        if (static_cast<int>(ds.shm_perm.uid) != gnUidNo) {
            QTRACE(0, "Error - quorRemoveShm(): Segment Owned By Another User.");
            return fail();
        }
        if (shmctl(nId, IPC_RMID, nullptr) != 0) {
            QTRACE(errno, "Error - quorRemoveShm(): IPC_RMID Failed.");
            return fail();
        }
    }
    *pbRemoved = 1;
    if (nSlot != -1) {
        unsigned char empty[QUOR_PIDREC_SIZE];
        quorEncodePidRecord(QUOR_EMPTY_PIDREC, empty);
        if (ftruncate(fd, 0) != 0 || !writeFull(fd, empty, sizeof empty, 0)) {
            QTRACEF(errno, "Error - quorRemoveShm(): Unable To Reset %s%d", kPidFile, nSlot);
            return fail();
        }
    }
    return done(1);
}

int quorCheckOldShm(int nMode, int *pnReason)
{
    if (pnReason == nullptr)
        return 0;
    *pnReason = -1;
    if ((nMode != 1 && nMode != 2) || (nMode == 2 && gpShm == nullptr)) {
        QTRACEF(0, "Error - quorCheckOldShm(): Invalid Mode: %d", nMode);
        return 0;
    }
    int fd = openRecordFile(kOldShmFile);
    if (fd < 0)
        return 0;
    std::vector<unsigned char> data;
    if (!readAll(fd, data)) {
        QTRACEF(errno, "Error - quorCheckOldShm(): Unable To Read %s", kOldShmFile);
        closeRecordFile(&fd);
        return 0;
    }
    if (data.empty()) {
        closeRecordFile(&fd);
        return nMode == 1 ? 1 : 0;
    }
    const int attachedId = gpShm != nullptr ? gnShmID : -1;
    bool seen = false;
    const int nSlots = static_cast<int>(data.size() / QUOR_SHMREC_SIZE);
    for (int slot = 0; slot < nSlots; ++slot) {
        ShmRecord r = quorDecodeShmRecord(data.data() + static_cast<std::size_t>(slot) * QUOR_SHMREC_SIZE);
        if (r.nShmId == -1)
            continue;
        if (attachedId != -1 && r.nShmId == attachedId) {
            if (seen) {
                QTRACEF(0, "Error - quorCheckOldShm(): Duplicate Old Shmid Values: %d.", r.nShmId);
                closeRecordFile(&fd);
                return 0;
            }
            seen = true;
            *pnReason = r.nValue;
            if (r.nValue == QUOR_RETIRED_GROWN && gpShm != nullptr) {
                if (shmdt(gpShm) != 0) {
                    QTRACE(errno, "Error - quorCheckOldShm(): shmdt Failed.");
                    closeRecordFile(&fd);
                    return 0;
                }
                gpShm = nullptr;
                gnShmSize = 0;
            }
            if (r.nUid != gnUidNo)
                continue;
        } else {
            if (r.nUid != gnUidNo)
                continue;
            if (nMode == 2 && !seen)
                continue;
        }
        int removed = 0;
        if (!quorRemoveShm(slot, r.nShmId, r.nUid, &removed)) {
            closeRecordFile(&fd);
            return 0;
        }
        if (removed && !quorWriteStaleInfo(fd, QUOR_EMPTY_SHMREC, slot)) {
            closeRecordFile(&fd);
            return 0;
        }
        if (nMode == 2 && seen)
            break;
    }
    closeRecordFile(&fd);
    if (nMode == 1 || !seen)
        return 1;
    if (*pnReason == QUOR_RETIRED_GROWN) {
        ShmRecord cur;
        if (!quorIOShm(1, &cur) || cur.nShmId == -1)
            return 0;
        std::size_t size = 0;
        void *p = attachSegment(cur.nShmId, &size);
        if (p == nullptr) {
            QTRACE(errno, "Error - quorCheckOldShm(): Unable To Attach Recorded Segment.");
            return 0;
        }
        gnShmID = cur.nShmId;
        gpShm = p;
        gnShmSize = size;
        return 1;
    }
    if (*pnReason == QUOR_RETIRED_STALE)
        gnShmID = -1;
    return 1;
}

int quorCheckForInvalidShm(int *pbCorrupt, int *pnId, int *pnUid)
{
    if (pbCorrupt == nullptr || pnId == nullptr || pnUid == nullptr)
        return 0;
    ShmRecord rec;
    if (!quorIOShm(1, &rec))
        return 0;
    *pnId = rec.nShmId;
    *pnUid = rec.nUid;
    *pbCorrupt = gbShmIsLocked == 1 ? 1 : 0;
    if (!*pbCorrupt && *pnId != -1) {
        int id = *pnId, uid = *pnUid;
        if (!quorCheckForShmCorruption(&id, &uid, pbCorrupt))
            return 0;
        *pnId = id;
        *pnUid = uid;
    }
    return 1;
}

int quorViewShmList()
{
    char dir[260];
    if (quorGetEnvTmpDir("ZYR_TMP_DIR", dir) != 0)
        return -1;
    std::snprintf(gszQuorTmpDir, sizeof gszQuorTmpDir, "%s", dir);
    gnQuorDoFileLocks = 1;

    int ownDebug = 0;
    if (gnQuorDoDebug && ghQuorDebugInfo == -1) {
        ghQuorDebugInfo = fnOpenDebug("/ioDebug.log");
        ownDebug = 1;
    }
    int log = openRecordFile("quorshm.log");
    int ownShm = 0, ownPid = 0, ownSem = 0;
    if (ghQuorShm == -1) {
        ghQuorShm = openRecordFile(kShmFile);
        ownShm = 1;
    }
    if (ghQuorPid == -1) {
        ghQuorPid = openRecordFile(kPidFile);
        ownPid = 1;
    }
    if (*gpnShmSemID == -1) {
        initProcCriticalSection(711, gpnShmSemID);
        ownSem = 1;
    }
    int rc = -1;
    if (log >= 0 && ghQuorShm >= 0 && ghQuorPid >= 0 && *gpnShmSemID != -1 &&
        lockProcessResource(&gmtShm, gpnShmSemID) == 0) {
        ShmRecord rec;
        ShmCounts c{0, 0, 0, 0};
        if (quorIOShm(1, &rec)) {
            rc = 0;
            if (rec.nShmId != -1) {
                struct shmid_ds ds;
                void *p = shmctl(rec.nShmId, IPC_STAT, &ds) == 0 ? shmat(rec.nShmId, nullptr, SHM_RDONLY)
                                                                  : reinterpret_cast<void *>(-1);
                if (p != reinterpret_cast<void *>(-1)) {
                    if (!quorShmGuardsOk(p, ds.shm_segsz) || !boundedCounts(p, ds.shm_segsz, &c))
                        c = ShmCounts{0, 0, 0, 0};
                    shmdt(p);
                }
            }
            char text[256];
            int n = std::snprintf(text, sizeof text,
                                  "Quantity In ID List:   %d\nSize Of ID List:       %d\n"
                                  "Quantity In File List: %d\nSize Of File List:     %d\n",
                                  c.nPidCount, c.nPidCap, c.nFileCount, c.nFileCap);
            lseek(log, 0, SEEK_END);
            if (quorIOWrite(log, text, static_cast<std::size_t>(n)) != n)
                rc = -1;
            int id = -1, uid = -1;
            if (!quorVerifyShm(&id, &uid))
                rc = -1;
        }
        unlockProcessResource(&gmtShm, gpnShmSemID);
    }
    closeRecordFile(&log);
    if (ownShm)
        closeRecordFile(&ghQuorShm);
    if (ownPid)
        closeRecordFile(&ghQuorPid);
    if (ownSem)
        deleteProcCriticalSection(gpnShmSemID);
    if (ownDebug)
        fnCloseDebug(&ghQuorDebugInfo);
    return rc;
}
