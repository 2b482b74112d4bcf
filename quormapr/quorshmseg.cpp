// quorshmseg.cpp - the process registry's segment seen from outside: the
// accessors the viewer and the tests read it by, its making and laying out
// (a new registry and the larger copy of a growth), the corruption check and
// the file and pid list clean-up of a gone process.  The segment's layout,
// locks and list changes are in quorshm.
#include "quorshm_int.h"

#include <cerrno>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>

using namespace quorshm;

// ===========================================================================
// Segment accessors
// ===========================================================================

ShmCounts quorShmCounts(const void *pShm) { return countsOf(pShm); }

// The offset takes no capacity, so the pid list lies at the same place in a segment of whatever
// size, and a larger copy keeps it there.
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
    // The file list starts behind the pid places, so its offset follows from the pid capacity
    // stored in this segment. An offset worked out for a registry of another capacity does not fit
    // here.
    int p = getI32(pShm, quorShmPidCapOff());
    return static_cast<unsigned char *>(pShm) + quorShmFileListOff(p);
}

int32_t *quorShmFileCountPtr(void *pShm) { return fileCountPtr(pShm); }

FileEntry quorShmGetFile(const void *pShm, int nIndex) { return fileAt(pShm, nIndex); }

void quorShmPutFile(void *pShm, int nIndex, const FileEntry &entry) { putFileAt(pShm, nIndex, entry); }

const ShmControl *quorShmControl(const void *pShm, std::size_t nSize)
{
    return controlOf(const_cast<void *>(pShm), nSize);
}

const ShmStripe *quorShmStripes(const void *pShm, std::size_t nSize)
{
    // The stripes are located only once the control block is found and the striped layout fits
    // nSize. Callers must expect null otherwise.
    if (controlOf(const_cast<void *>(pShm), nSize) == nullptr || !stripedLayoutOk(pShm, nSize))
        return nullptr;
    return stripesOf(const_cast<void *>(pShm), nSize);
}

int quorShmFilesInUse(const void *pShm, std::size_t nSize)
{
    // The layout is checked first, so filesInUse runs only on a striped segment. A 0 therefore
    // means either no file in use or no such layout.
    return quorShmStripes(pShm, nSize) != nullptr ? filesInUse(const_cast<void *>(pShm), nSize) : 0;
}

int quorShmGuardsOk(const void *pShm, std::size_t nSize) { return guardsHold(pShm, nSize); }

// ===========================================================================
// Segment operations
// ===========================================================================

int quorMakeShm(std::size_t *pnSize)
{
    // The globals are cleared before the argument is checked, so a failed call also leaves no
    // segment id behind.
    gnShmID = -1;
    gpShm = nullptr;
    gnShmSize = 0;
    if (pnSize == nullptr) {
        QTRACE(0, "Error - quorMakeShm(): Invalid Argument.");
        return 0;
    }
    std::size_t size = quorShmSegmentSize(QUOR_SHM_PID_STEP, QUOR_SHM_FILE_STEP);
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0666);
    if (id < 0) {
        QTRACE(errno, "Error - quorMakeShm(): shmget Failed.");
        return 0;
    }
    // Only the id is set here; gpShm stays null until quorInitShm, called next with the size
    // handed back, attaches the segment and lays it out.
    gnShmID = id;
    *pnSize = size;
    return 1;
}

namespace quorshm {

// Lays out an empty registry of P pids and F files in p (size bytes, which
// is quorShmSegmentSize(P, F)), with its control block.
bool layOut(void *p, std::size_t size, int nPids, int nFiles)
{
    // Clearing comes first, as the guards and capacities are written over the zeros and every
    // unused list place must read as zero.
    std::memset(p, 0, size);
    auto *b = static_cast<unsigned char *>(p);
    std::memcpy(b, QUOR_SHM_GUARD, QUOR_SHM_GUARD_LEN);
    putI32(p, quorShmPidCapOff(), nPids);
    putI32(p, quorShmPidCountOff(), 0);
    // Offsets from here on depend on nPids, since the file part lies behind the pid places.
    putI32(p, quorShmFileCapOff(nPids), nFiles);
    putI32(p, quorShmFileCountOff(nPids), 0);
    std::memcpy(b + quorShmTailOff(nPids, nFiles), QUOR_SHM_GUARD, QUOR_SHM_GUARD_LEN);
    // The control block comes last, once guards, capacities and counts stand, and its result
    // decides whether the layout counts as made.
    return initControl(p, size);
}

}  // namespace quorshm

int quorInitShm(std::size_t nSize)
{
    const std::size_t want = quorShmSegmentSize(QUOR_SHM_PID_STEP, QUOR_SHM_FILE_STEP);
    // A larger nSize passes this test, but the attached segment must then be exactly the wanted
    // size, because layOut places the tail guard by the capacities.
    if (nSize < want) {
        QTRACE(0, "Error - quorInitShm(): Invalid Size.");
        return 0;
    }
    std::size_t real = 0;
    void *p = attachSegment(gnShmID, &real);
    if (p == nullptr || real != want) {
        QTRACE(errno, "Error - quorInitShm(): Unable To Attach Shared Memory.");
        if (p != nullptr)
            shmdt(p);
        return 0;
    }
    if (!layOut(p, real, QUOR_SHM_PID_STEP, QUOR_SHM_FILE_STEP)) {
        shmdt(p);
        return 0;
    }
    // The process enters its own pid before the segment is adopted, so each failure above returns
    // with nothing adopted.
    appendPid(p, gpidNo);
    adoptSegment(gnShmID, p, real);
    return 1;
}

namespace {

// A registry of nPids and nFiles places made, attached and laid out; its id
// and address, or -1.
int makeSegment(int nPids, int nFiles, void **pp, std::size_t *pSize)
{
    const std::size_t size = quorShmSegmentSize(nPids, nFiles);
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0666);
    if (id < 0) {
        QTRACE(errno, "Error - quorshm: shmget Failed.");
        return -1;
    }
    std::size_t real = 0;
    void *p = attachSegment(id, &real);
    // The order of the tests matters: layOut writes the whole size, so it may run only after the
    // attach succeeded and the sizes agree.
    if (p == nullptr || real != size || !layOut(p, real, nPids, nFiles)) {
        QTRACE(errno, "Error - quorshm: Unable To Lay Out A New Segment.");
        if (p != nullptr)
            shmdt(p);
        // A System V segment outlives its process unless it is removed, and nobody else has been
        // given this id yet. On failure *pp and *pSize stay unset.
        shmctl(id, IPC_RMID, nullptr);
        return -1;
    }
    *pp = p;
    *pSize = real;
    return id;
}

}  // namespace

namespace quorshm {

// Gives the other units a way to makeSegment, which has internal linkage. The caller owns the
// attached segment that comes back.
int makeRegistrySegment(int nPids, int nFiles, void **pp, std::size_t *pSize)
{
    return makeSegment(nPids, nFiles, pp, pSize);
}

}  // namespace quorshm

// The return value tells whether the check could be made, and *pbCorrupt holds the verdict. The
// verdict is preset to 1, so a check that fails midway never reports a sound segment.
int quorCheckForShmCorruption(int *pnId, int *pnUid, int *pbCorrupt)
{
    if (pnId == nullptr || pnUid == nullptr || pbCorrupt == nullptr || *pnId == -1) {
        QTRACE(0, "Error - quorCheckForShmCorruption(): Invalid Argument.");
        return 0;
    }
    *pbCorrupt = 1;
    struct shmid_ds ds;
    if (shmctl(*pnId, IPC_STAT, &ds) != 0) {
        // A segment that is gone is no corruption: both ids become -1, the current registry state
        // is reset and the call succeeds with a verdict of 0.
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
    // The process's own segment is checked through the mapping it already has, without a second
    // attach.
    if (gpShm != nullptr && gnShmID == *pnId) {
        *pbCorrupt = guardsHold(gpShm, gnShmSize) ? 0 : 1;
        return 1;
    }
    // Another segment is attached read-only for the length of the check, with its size taken from
    // IPC_STAT. shmat reports failure as -1, not as null.
    void *p = shmat(*pnId, nullptr, SHM_RDONLY);
    if (p == reinterpret_cast<void *>(-1)) {
        QTRACE(errno, "Error - quorCheckForShmCorruption(): Unable To Attach For The Check.");
        return 0;
    }
    *pbCorrupt = guardsHold(p, ds.shm_segsz) ? 0 : 1;
    shmdt(p);
    return 1;
}

// Removes each entry of nPid by moving the last entry into its place, so the order is not kept.
// With pids 7, 5, 9, 7 and nPid 7, the last 7 goes to place 0, then 9 replaces it there; 9, 5
// remain and *pnRemoved is 2.
int removeShmFilesForOldPID(unsigned char *pEntries, int32_t *pnCount, int nPid, int *pnRemoved)
{
    if (pEntries == nullptr || pnCount == nullptr || pnRemoved == nullptr)
        return 0;
    *pnRemoved = 0;
    int i = 0;
    while (i < *pnCount) {
        int32_t pid;
        // The pid is the first field of an entry; copying it out avoids relying on the alignment
        // of the byte array.
        std::memcpy(&pid, pEntries + static_cast<std::size_t>(i) * QUOR_FILEENTRY_SIZE, sizeof pid);
        if (pid != nPid) {
            ++i;
            continue;
        }
        unsigned char *slot = pEntries + static_cast<std::size_t>(i) * QUOR_FILEENTRY_SIZE;
        unsigned char *last = pEntries + static_cast<std::size_t>(*pnCount - 1) * QUOR_FILEENTRY_SIZE;
        // i does not advance after a removal, as the entry moved in may belong to nPid too. When
        // the slot is itself the last one, a memcpy onto itself would be undefined.
        if (slot != last)
            std::memcpy(slot, last, QUOR_FILEENTRY_SIZE);
        std::memset(last, 0, QUOR_FILEENTRY_SIZE);
        --*pnCount;
        ++*pnRemoved;
    }
    return 1;
}

// Takes this process's own pid off the list. With 11, 22, 33 and own pid 11 the list becomes 33,
// 22, 0 with a count of 2; a pid not found still returns 1, with *pnRemoved at 0.
int quorCleanShmPIDList(int32_t *pPids, int32_t *pnCount, int *pnRemoved)
{
    if (pPids == nullptr || pnCount == nullptr || pnRemoved == nullptr)
        return 0;
    *pnRemoved = 0;
    for (int i = 0; i < *pnCount; ++i) {
        if (pPids[i] == gpidNo) {
            pPids[i] = pPids[*pnCount - 1];
            // Clearing after the copy also covers an own pid in the last place, which was just
            // copied onto itself.
            pPids[*pnCount - 1] = 0;
            --*pnCount;
            *pnRemoved = 1;
            break;
        }
    }
    return 1;
}
