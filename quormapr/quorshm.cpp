// quorshm.cpp - the shared-memory segment of the process registry: its
// layout accessors, creation, initialisation, growth, the corruption check
// and the pid and file lists.  The record files that anchor it are in
// quorshmio, join and leave in quorshmjoin, verification and recovery in
// quorshmrecov, file-access control in quorfac.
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

int gnShmID = -1;
void *gpShm = nullptr;
int gbShmIsLocked = 0;
int gnQuorShmExist = 0;

namespace quorshm {

std::size_t gnShmSize = 0;
int gbShmPidRecorded = 0;

// ---- segment access --------------------------------------------------------

int32_t getI32(const void *base, std::size_t off)
{
    int32_t v;
    std::memcpy(&v, static_cast<const unsigned char *>(base) + off, sizeof v);
    return v;
}

void putI32(void *base, std::size_t off, int32_t v)
{
    std::memcpy(static_cast<unsigned char *>(base) + off, &v, sizeof v);
}

// The header values of a segment of size bytes, read only where they lie
// inside it; false when the pid capacity puts them outside.
bool boundedCounts(const void *pShm, std::size_t size, ShmCounts *pc)
{
    *pc = ShmCounts{0, 0, 0, 0};
    if (size < quorShmPidListOff())
        return false;
    const int p = getI32(pShm, quorShmPidCapOff());
    if (p <= 0 || quorShmFileCountOff(p) + 4 > size)
        return false;
    *pc = quorShmCounts(pShm);
    return true;
}

// Capacities and counts that fit a segment of size bytes.
bool countsFit(const ShmCounts &c, std::size_t size)
{
    return c.nPidCap > 0 && c.nFileCap > 0 && c.nPidCount >= 0 && c.nFileCount >= 0 &&
           c.nPidCount <= c.nPidCap && c.nFileCount <= c.nFileCap &&
           quorShmSize(c.nPidCap, c.nFileCap) <= size;
}

std::size_t segmentSize(int id)
{
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0)
        return 0;
    return ds.shm_segsz;
}

// Attaches segment id; the size comes from the system.  nullptr on failure.
void *attachSegment(int id, std::size_t *pnSize)
{
    std::size_t size = segmentSize(id);
    if (size == 0)
        return nullptr;
    void *p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1))
        return nullptr;
    *pnSize = size;
    return p;
}

void detachCurrent()
{
    if (gpShm != nullptr && shmdt(gpShm) != 0)
        QTRACE(errno, "Error - quorshm: shmdt Of The Attached Segment Failed.");
    gpShm = nullptr;
    gnShmSize = 0;
}

bool isVanished(int err) { return err == EINVAL || err == EIDRM; }

// The attached segment passes the guard test and its counts fit; traces otherwise.
bool attachedSound(const char *who)
{
    if (gpShm == nullptr || !quorShmGuardsOk(gpShm, gnShmSize)) {
        QTRACEF(0, "Error - %s: Detected Corrupted Shared Memory.", who);
        return false;
    }
    return true;
}

// Removes pid from the pid list at index i: the last pid moves into its place.
void removePidAt(void *pShm, int i)
{
    int32_t *pids = quorShmPidList(pShm);
    int32_t *count = quorShmPidCountPtr(pShm);
    pids[i] = pids[*count - 1];
    pids[*count - 1] = 0;
    --*count;
}

// Drops every listed process that is not alive, with its file entries.
// Returns the number of processes dropped.
int sweepDeadPids(void *pShm)
{
    int dropped = 0;
    int32_t *pids = quorShmPidList(pShm);
    int32_t *count = quorShmPidCountPtr(pShm);
    int i = 0;
    while (i < *count) {
        int pid = pids[i];
        if (pid == gpidNo || quorPidIsAliveOther(pid)) {
            ++i;
            continue;
        }
        int removed = 0;
        removeShmFilesForOldPID(quorShmFileList(pShm), quorShmFileCountPtr(pShm), pid, &removed);
        removePidAt(pShm, i);  // examine the same place again
        ++dropped;
        char text[96];
        std::snprintf(text, sizeof text, "%d (files %d)", pid, removed);
        QTRACED(0, "Info - quorshm: Dropped Dead Process From Registry, Pid: ", text);
    }
    return dropped;
}

}  // namespace quorshm

// ===========================================================================
// Segment accessors
// ===========================================================================

ShmCounts quorShmCounts(const void *pShm)
{
    ShmCounts c{};
    c.nPidCap = getI32(pShm, quorShmPidCapOff());
    c.nPidCount = getI32(pShm, quorShmPidCountOff());
    if (c.nPidCap <= 0 || c.nPidCap > (INT_MAX - 64) / 4) {
        c.nFileCap = 0;
        c.nFileCount = 0;
        return c;
    }
    c.nFileCap = getI32(pShm, quorShmFileCapOff(c.nPidCap));
    c.nFileCount = getI32(pShm, quorShmFileCountOff(c.nPidCap));
    return c;
}

int32_t *quorShmPidList(void *pShm)
{
    return reinterpret_cast<int32_t *>(static_cast<unsigned char *>(pShm) + quorShmPidListOff());
}

int32_t *quorShmPidCountPtr(void *pShm)
{
    return reinterpret_cast<int32_t *>(static_cast<unsigned char *>(pShm) + quorShmPidCountOff());
}

unsigned char *quorShmFileList(void *pShm)
{
    int p = getI32(pShm, quorShmPidCapOff());
    return static_cast<unsigned char *>(pShm) + quorShmFileListOff(p);
}

int32_t *quorShmFileCountPtr(void *pShm)
{
    int p = getI32(pShm, quorShmPidCapOff());
    return reinterpret_cast<int32_t *>(static_cast<unsigned char *>(pShm) + quorShmFileCountOff(p));
}

FileEntry quorShmGetFile(const void *pShm, int nIndex)
{
    int p = getI32(pShm, quorShmPidCapOff());
    FileEntry e;
    std::memcpy(&e,
                static_cast<const unsigned char *>(pShm) + quorShmFileListOff(p) +
                    static_cast<std::size_t>(nIndex) * QUOR_FILEENTRY_SIZE,
                sizeof e);
    return e;
}

void quorShmPutFile(void *pShm, int nIndex, const FileEntry &entry)
{
    int p = getI32(pShm, quorShmPidCapOff());
    std::memcpy(static_cast<unsigned char *>(pShm) + quorShmFileListOff(p) +
                    static_cast<std::size_t>(nIndex) * QUOR_FILEENTRY_SIZE,
                &entry, sizeof entry);
}

int quorShmGuardsOk(const void *pShm, std::size_t nSize)
{
    ShmCounts c;
    if (pShm == nullptr || nSize < quorShmSize(1, 1) || !boundedCounts(pShm, nSize, &c) || !countsFit(c, nSize))
        return 0;
    const auto *b = static_cast<const unsigned char *>(pShm);
    return std::memcmp(b, QUOR_SHM_GUARD, QUOR_SHM_GUARD_LEN) == 0 &&
           std::memcmp(b + quorShmTailOff(c.nPidCap, c.nFileCap), QUOR_SHM_GUARD, QUOR_SHM_GUARD_LEN) == 0;
}

// ===========================================================================
// Segment operations
// ===========================================================================

int quorMakeShm(std::size_t *pnSize)
{
    gnShmID = -1;
    gpShm = nullptr;
    gnShmSize = 0;
    if (pnSize == nullptr) {
        QTRACE(0, "Error - quorMakeShm(): Invalid Argument.");
        return 0;
    }
    std::size_t size = quorShmSize(QUOR_SHM_PID_STEP, QUOR_SHM_FILE_STEP);
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0666);
    if (id < 0) {
        QTRACE(errno, "Error - quorMakeShm(): shmget Failed.");
        return 0;
    }
    gnShmID = id;
    *pnSize = size;
    return 1;
}

int quorInitShm(std::size_t nSize)
{
    if (nSize < quorShmSize(QUOR_SHM_PID_STEP, QUOR_SHM_FILE_STEP)) {
        QTRACE(0, "Error - quorInitShm(): Invalid Size.");
        return 0;
    }
    std::size_t real = 0;
    void *p = attachSegment(gnShmID, &real);
    if (p == nullptr || real < nSize) {
        QTRACE(errno, "Error - quorInitShm(): Unable To Attach Shared Memory.");
        if (p != nullptr)
            shmdt(p);
        return 0;
    }
    std::memset(p, 0, nSize);
    auto *b = static_cast<unsigned char *>(p);
    std::memcpy(b, QUOR_SHM_GUARD, QUOR_SHM_GUARD_LEN);
    putI32(p, quorShmPidCapOff(), QUOR_SHM_PID_STEP);
    putI32(p, quorShmPidCountOff(), 1);
    putI32(p, quorShmPidListOff(), gpidNo);
    putI32(p, quorShmFileCapOff(QUOR_SHM_PID_STEP), QUOR_SHM_FILE_STEP);
    putI32(p, quorShmFileCountOff(QUOR_SHM_PID_STEP), 0);
    std::memcpy(b + quorShmTailOff(QUOR_SHM_PID_STEP, QUOR_SHM_FILE_STEP), QUOR_SHM_GUARD, QUOR_SHM_GUARD_LEN);
    gpShm = p;
    gnShmSize = real;
    return 1;
}

// Growth builds the larger copy completely and records it in .quorShm
// before anything else changes; until then (and on every failure) the old
// segment stays attached and current.
int growShm(int nReason, int bAddOwnPid, const FileEntry *pNewEntry)
{
    if (nReason != QUOR_GROW_PIDS && nReason != QUOR_GROW_FILES && nReason != QUOR_GROW_BOTH) {
        QTRACEF(0, "Error - growShm(): Invalid Reason: %d", nReason);
        return -1;
    }
    if (gpShm == nullptr || !quorShmGuardsOk(gpShm, gnShmSize)) {
        QTRACE(0, "Error - growShm(): No Sound Segment Attached.");
        return -1;
    }
    const ShmCounts old = quorShmCounts(gpShm);
    const int addP = nReason != QUOR_GROW_FILES ? QUOR_SHM_PID_STEP : 0;
    const int addF = nReason != QUOR_GROW_PIDS ? QUOR_SHM_FILE_STEP : 0;
    if (old.nPidCap > INT_MAX / 8 - addP || old.nFileCap > INT_MAX / 64 - addF) {
        QTRACE(0, "Error - growShm(): Segment Too Large To Grow.");
        return -1;
    }
    const int newP = old.nPidCap + addP;
    const int newF = old.nFileCap + addF;
    const std::size_t newSize = quorShmSize(newP, newF);

    int newId = shmget(IPC_PRIVATE, newSize, IPC_CREAT | 0666);
    if (newId < 0) {
        QTRACE(errno, "Error - growShm(): shmget Failed.");
        return -1;
    }
    std::size_t realSize = 0;
    void *np = attachSegment(newId, &realSize);
    if (np == nullptr) {
        QTRACE(errno, "Error - growShm(): Unable To Attach New Segment.");
        shmctl(newId, IPC_RMID, nullptr);
        return -1;
    }
    auto dropNew = [&]() {
        shmdt(np);
        shmctl(newId, IPC_RMID, nullptr);
    };

    const auto *ob = static_cast<const unsigned char *>(gpShm);
    auto *nb = static_cast<unsigned char *>(np);
    std::memset(nb, 0, newSize);
    std::memcpy(nb, ob, QUOR_SHM_GUARD_LEN);
    putI32(np, quorShmPidCapOff(), newP);
    putI32(np, quorShmPidCountOff(), old.nPidCount);
    std::memcpy(nb + quorShmPidListOff(), ob + quorShmPidListOff(), 4u * static_cast<std::size_t>(old.nPidCount));
    putI32(np, quorShmFileCapOff(newP), newF);
    putI32(np, quorShmFileCountOff(newP), old.nFileCount);
    std::memcpy(nb + quorShmFileListOff(newP), ob + quorShmFileListOff(old.nPidCap),
                static_cast<std::size_t>(QUOR_FILEENTRY_SIZE) * static_cast<std::size_t>(old.nFileCount));
    std::memcpy(nb + quorShmTailOff(newP, newF), ob + quorShmTailOff(old.nPidCap, old.nFileCap),
                QUOR_SHM_GUARD_LEN);
    if (bAddOwnPid == 1) {
        int32_t *count = quorShmPidCountPtr(np);
        if (*count >= newP) {
            QTRACE(0, "Error - growShm(): No Room For Own Pid.");
            dropNew();
            return -1;
        }
        quorShmPidList(np)[(*count)++] = gpidNo;
    }
    if (pNewEntry != nullptr) {
        int32_t *count = quorShmFileCountPtr(np);
        if (*count >= newF) {
            QTRACE(0, "Error - growShm(): No Room For New File Entry.");
            dropNew();
            return -1;
        }
        quorShmPutFile(np, (*count)++, *pNewEntry);
    }

    ShmRecord cur;
    if (!quorIOShm(1, &cur)) {
        QTRACE(0, "Error - growShm(): Unable To Read .quorShm.");
        dropNew();
        return 156;
    }
    ShmRecord next{'N', 0, gnUidNo, newId};
    if (!quorIOShm(0, &next)) {
        QTRACE(0, "Error - growShm(): Unable To Record New Segment.");
        quorIOShm(0, &cur);  // put the old record back
        dropNew();
        return -1;
    }
    // Recorded: retire the old segment (removed at once when nobody else lives).
    const int oldId = gnShmID;
    void *const oldP = gpShm;
    int slot = -1;
    if (!quorCleanupShmSlot(oldId, cur.nUid, QUOR_RETIRED_GROWN, &slot)) {
        QTRACE(0, "Error - growShm(): Unable To Retire Old Segment; Old One Kept.");
        quorIOShm(0, &cur);
        dropNew();
        return -1;
    }
    gnShmID = newId;
    gpShm = np;
    gnShmSize = realSize;
    if (shmdt(oldP) != 0)
        QTRACE(errno, "Error - growShm(): shmdt Of Old Segment Failed.");
    char text[64];
    std::snprintf(text, sizeof text, "%d -> %d (P %d, F %d)", oldId, newId, newP, newF);
    QTRACED(0, "Info - growShm(): Segment Grown: ", text);
    return 0;
}

int quorCheckForShmCorruption(int *pnId, int *pnUid, int *pbCorrupt)
{
    if (pnId == nullptr || pnUid == nullptr || pbCorrupt == nullptr || *pnId == -1) {
        QTRACE(0, "Error - quorCheckForShmCorruption(): Invalid Argument.");
        return 0;
    }
    *pbCorrupt = 1;
    struct shmid_ds ds;
    if (shmctl(*pnId, IPC_STAT, &ds) != 0) {
        if (!isVanished(errno)) {
            QTRACE(errno, "Error - quorCheckForShmCorruption(): IPC_STAT Failed.");
            return 0;
        }
        *pnId = -1;
        *pnUid = -1;
        quorResetCurrShmFiles();
        *pbCorrupt = 0;
        return 1;
    }
    if (gpShm != nullptr && gnShmID == *pnId) {
        *pbCorrupt = quorShmGuardsOk(gpShm, gnShmSize) ? 0 : 1;
        return 1;
    }
    void *p = shmat(*pnId, nullptr, SHM_RDONLY);
    if (p == reinterpret_cast<void *>(-1)) {
        QTRACE(errno, "Error - quorCheckForShmCorruption(): Unable To Attach For The Check.");
        return 0;
    }
    *pbCorrupt = quorShmGuardsOk(p, ds.shm_segsz) ? 0 : 1;
    shmdt(p);
    return 1;
}

int removeShmFilesForOldPID(unsigned char *pEntries, int32_t *pnCount, int nPid, int *pnRemoved)
{
    if (pEntries == nullptr || pnCount == nullptr || pnRemoved == nullptr)
        return 0;
    *pnRemoved = 0;
    int i = 0;
    while (i < *pnCount) {
        int32_t pid;
        std::memcpy(&pid, pEntries + static_cast<std::size_t>(i) * QUOR_FILEENTRY_SIZE, sizeof pid);
        if (pid != nPid) {
            ++i;
            continue;
        }
        unsigned char *slot = pEntries + static_cast<std::size_t>(i) * QUOR_FILEENTRY_SIZE;
        unsigned char *last = pEntries + static_cast<std::size_t>(*pnCount - 1) * QUOR_FILEENTRY_SIZE;
        if (slot != last)
            std::memcpy(slot, last, QUOR_FILEENTRY_SIZE);
        std::memset(last, 0, QUOR_FILEENTRY_SIZE);
        --*pnCount;
        ++*pnRemoved;
    }
    return 1;
}

int quorCleanShmPIDList(int32_t *pPids, int32_t *pnCount, int *pnRemoved)
{
    if (pPids == nullptr || pnCount == nullptr || pnRemoved == nullptr)
        return 0;
    *pnRemoved = 0;
    for (int i = 0; i < *pnCount; ++i) {
        if (pPids[i] == gpidNo) {
            pPids[i] = pPids[*pnCount - 1];
            pPids[*pnCount - 1] = 0;
            --*pnCount;
            *pnRemoved = 1;
            break;
        }
    }
    return 1;
}

int quorUpdateShmList(int nMode)
{
    if (gpShm == nullptr || !attachedSound("quorUpdateShmList()"))
        return -1;
    int32_t *pids = quorShmPidList(gpShm);
    int32_t *count = quorShmPidCountPtr(gpShm);
    const ShmCounts c = quorShmCounts(gpShm);
    if (*count == 0) {
        pids[(*count)++] = gpidNo;
        return 0;
    }
    if (nMode != 1)
        return 0;
    for (int i = 0; i < *count; ++i)
        if (pids[i] == gpidNo)
            return 0;
    if (*count < c.nPidCap) {
        pids[(*count)++] = gpidNo;
        return 0;
    }
    if (growShm(QUOR_GROW_PIDS, 1, nullptr) != 0) {
        QTRACE(0, "Note - quorUpdateShmList() - Unable To Grow PIDList");
        return -1;
    }
    return 0;
}

int quorDeleteOldPIDs()
{
    if (gpShm == nullptr || !attachedSound("quorDeleteOldPIDs()"))
        return -1;
    sweepDeadPids(gpShm);
    return 0;
}

int quorAttachToShm()
{
    ShmRecord rec;
    if (!quorIOShm(1, &rec))
        return -1;
    if (rec.nShmId == -1) {
        QTRACE(0, "Error - quorAttachToShm(): .quorShm Names No Segment.");
        return -1;
    }
    if (gpShm != nullptr && gnShmID == rec.nShmId)
        return 0;
    std::size_t size = 0;
    void *p = attachSegment(rec.nShmId, &size);
    if (p == nullptr) {
        QTRACE(errno, "Error - quorAttachToShm(): Unable To Attach.");
        return -1;
    }
    detachCurrent();
    gnShmID = rec.nShmId;
    gpShm = p;
    gnShmSize = size;
    return 0;
}
