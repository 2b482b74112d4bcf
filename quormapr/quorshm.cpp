// quorshm.cpp - the shared-memory segment of the process registry: its
// layout accessors, the control block and its robust lock, every change of
// the pid and file lists, creation and the corruption check.  Its growth is
// in quorshmgrow, the record files that anchor it in quorshmio, join and
// leave in quorshmjoin, verification and recovery in quorshmrecov,
// file-access control in quorfac.
//
// Safe against a kill at any instruction.  Each change of a list is a
// sequence that whoever takes the lock next can judge:
//   - an entry is written behind the count, then the count raised (one
//     store): a holder that dies in between leaves nothing in the list;
//   - a reader count changes in one store;
//   - a removal first records its intent (index, last index) in the control
//     block, then moves the last entry into the gap, lowers the count and
//     clears the slot it left; the next taker finishes it from the intent.
// The lock is a robust mutex: when its holder dies the kernel hands it to
// the next taker with EOWNERDEAD, which finishes the intent and drops the
// processes that are gone.  A growth (a larger copy replacing the segment)
// records the successor it builds in the old segment's control block before
// anything else, so that the next registry-lock holder finishes it (the
// successor was recorded in .quorShm) or removes the successor (it was not).
// Every entry names its holder; entries of processes that are no longer
// alive are dropped by whoever meets them.
#include "quorshm_int.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
std::vector<HeldFile> gHeldFiles;

}  // namespace quorshm

namespace {

// A busy segment lock is tried this often, the processor given a pause in
// between, before the taker sleeps on it: the lock is held for a look at
// the lists only, and a sleep and a wake-up cost more than that.
constexpr int kLockSpins = 100;
// Pauses (at most, a random number of them) after a lost race for the lock.
// Long against the time the lock is held: each time the lock passes to
// another process the lines of the lists move with it, which costs more than
// the holder's whole look, so takers that lost stay out of the way for a
// while and the lock passes between few of them at a time (with 8 processes
// granting at once about twice the pairs of 128 pauses, each still served).
constexpr unsigned kLockBackoff = 2048;
// A lock still held after this long is not waited for any more.
constexpr int kLockWaitSeconds = 30;

inline void cpuPause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    sched_yield();
#endif
}

// A cheap random number per thread (xorshift), for the backoff.
unsigned nextRandom()
{
    thread_local uint32_t state = 0;
    if (state == 0)
        state = static_cast<uint32_t>(gpidNo) * 2654435761u ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&state));
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

void putPidAt(void *pShm, int i, int32_t pid)
{
    putI32(pShm, quorShmPidListOff() + 4u * static_cast<std::size_t>(i), pid);
}
int32_t pidAt(const void *pShm, int i)
{
    return getI32(pShm, quorShmPidListOff() + 4u * static_cast<std::size_t>(i));
}

// Liveness of holders, asked once per pid during one sweep.
class Liveness {
  public:
    bool alive(int32_t pid)
    {
        if (pid == gpidNo)
            return true;
        for (const auto &k : known_)
            if (k.first == pid)
                return k.second;
        const bool a = quorPidIsAliveOther(pid) == 1;
        known_.emplace_back(pid, a);
        return a;
    }

  private:
    std::vector<std::pair<int32_t, bool>> known_;
};

}  // namespace

namespace quorshm {

// ---- segment access --------------------------------------------------------

std::size_t segmentSize(int id)
{
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0)
        return 0;
    return ds.shm_segsz;
}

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

void adoptSegment(int id, void *p, std::size_t size)
{
    gnShmID = id;
    gpShm = p;
    gnShmSize = size;
}

bool isVanished(int err) { return err == EINVAL || err == EIDRM; }

bool attachedSound(const char *who)
{
    if (gpShm == nullptr || !guardsHold(gpShm, gnShmSize)) {
        QTRACEF(0, "Error - %s: Detected Corrupted Shared Memory.", who);
        return false;
    }
    return true;
}

bool tmpDirIdentity(uint64_t *pDev, uint64_t *pIno)
{
    struct stat st;
    if (stat(gszQuorTmpDir, &st) != 0)
        return false;
    *pDev = static_cast<uint64_t>(st.st_dev);
    *pIno = static_cast<uint64_t>(st.st_ino);
    return true;
}

// ---- the control block ------------------------------------------------------

ShmControl *controlOf(void *pShm, std::size_t size)
{
    if (pShm == nullptr || size < quorShmSegmentSize(1, 1))
        return nullptr;
    auto *ctl = reinterpret_cast<ShmControl *>(static_cast<unsigned char *>(pShm) + size - QUOR_SHM_CONTROL_SIZE);
    if (reinterpret_cast<uintptr_t>(ctl) % alignof(ShmControl) != 0 ||
        std::memcmp(ctl->szMagic, QUOR_SHM_CONTROL_MAGIC, sizeof ctl->szMagic) != 0 ||
        ctl->nVersion != QUOR_SHM_CONTROL_VERSION)
        return nullptr;
    return ctl;
}

bool initControl(void *pShm, std::size_t size)
{
    auto *ctl = reinterpret_cast<ShmControl *>(static_cast<unsigned char *>(pShm) + size - QUOR_SHM_CONTROL_SIZE);
    std::memset(static_cast<void *>(ctl), 0, sizeof *ctl);
    ctl->nVersion = QUOR_SHM_CONTROL_VERSION;
    ctl->nState = QUOR_SHM_STATE_CURRENT;
    ctl->nNext = -1;
    ctl->nBuilding = -1;
    if (!tmpDirIdentity(&ctl->dwDirDev, &ctl->dwDirIno)) {
        QTRACED(errno, "Error - quorshm: Unable To Stat The Temporary Directory: ", gszQuorTmpDir);
        return false;
    }
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return false;
    const bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
                    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
                    pthread_mutex_init(&ctl->lock, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    if (!ok) {
        QTRACE(0, "Error - quorshm: Unable To Initialise The Segment Lock.");
        return false;
    }
    // The magic last: a segment is a registry once its lock can be taken.
    stepBarrier();
    std::memcpy(ctl->szMagic, QUOR_SHM_CONTROL_MAGIC, sizeof ctl->szMagic);
    return true;
}

const char *segKindText(SegKind k)
{
    switch (k) {
    case SegKind::Vanished: return "does not exist";
    case SegKind::Foreign: return "is not a registry";
    case SegKind::OldBuild: return "is a registry of an older build";
    case SegKind::OtherDir: return "is the registry of another temporary directory";
    case SegKind::Damaged: return "is damaged";
    case SegKind::Sound: return "is sound";
    }
    return "?";
}

SegInfo probeSegment(int id)
{
    SegInfo info;
    if (id < 0)
        return info;
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) != 0) {
        if (!isVanished(errno))
            QTRACEF(errno, "Error - quorshm: IPC_STAT Of Segment %d Failed.", id);
        return info;
    }
    info.nOwnerUid = static_cast<int>(ds.shm_perm.uid);
    info.nSize = ds.shm_segsz;
    const bool mine = gpShm != nullptr && gnShmID == id;
    void *p = mine ? gpShm : shmat(id, nullptr, SHM_RDONLY);
    if (p == reinterpret_cast<void *>(-1)) {
        QTRACEF(errno, "Error - quorshm: Unable To Attach Segment %d For A Look.", id);
        info.kind = SegKind::Foreign;
        return info;
    }
    const std::size_t size = mine ? gnShmSize : ds.shm_segsz;
    ShmControl *ctl = controlOf(p, size);
    const bool guards = guardsHold(p, size) == 1;
    uint64_t dev = 0, ino = 0;
    const bool haveDir = tmpDirIdentity(&dev, &ino);
    if (ctl == nullptr) {
        info.kind = guards ? SegKind::OldBuild : SegKind::Foreign;
    } else if (!haveDir || ctl->dwDirDev != dev || ctl->dwDirIno != ino) {
        info.kind = SegKind::OtherDir;
    } else {
        ShmCounts c{};
        const bool exact = guards && boundedCounts(p, size, &c) &&
                           quorShmSegmentSize(c.nPidCap, c.nFileCap) == size;
        info.kind = exact ? SegKind::Sound : SegKind::Damaged;
        info.nState = loadI32(&ctl->nState);
        info.nNext = loadI32(&ctl->nNext);
    }
    if (guards) {
        ShmCounts c = countsOf(p);
        Liveness live;
        for (int i = 0; i < c.nPidCount; ++i) {
            const int32_t pid = pidAt(p, i);
            if (pid != gpidNo && pid > 0 && live.alive(pid))
                ++info.nLivePids;
        }
    }
    if (!mine)
        shmdt(p);
    return info;
}

// ---- the segment lock --------------------------------------------------------

int SegmentLock::take(void *shm, std::size_t size)
{
    release();
    ShmControl *ctl = controlOf(shm, size);
    if (ctl == nullptr) {
        QTRACE(0, "Error - quorshm: Segment Without Control Block.");
        return -1;
    }
    // Tried only when it looks free (the holder's pid is there while it is
    // held): waiting takers read the lock's line instead of fighting over it.
    // A taker that lost the race for a lock that looked free waits a random
    // while before it looks again, so that the takers do not all try at the
    // same moment each time the lock is given back.
    int rc = EBUSY;
    for (int i = 0; i < kLockSpins && rc == EBUSY; ++i) {
        if (loadI32(&ctl->nHolder) == 0 || i == kLockSpins - 1) {
            rc = pthread_mutex_trylock(&ctl->lock);
            if (rc == EBUSY)
                for (unsigned k = nextRandom() % kLockBackoff; k > 0; --k)
                    cpuPause();
        }
        if (rc == EBUSY)
            cpuPause();
    }
    if (rc == EBUSY) {
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += kLockWaitSeconds;
        rc = pthread_mutex_clocklock(&ctl->lock, CLOCK_MONOTONIC, &until);
    }
    if (rc != 0 && rc != EOWNERDEAD) {
        if (rc == ETIMEDOUT)
            QTRACEF(0, "Error - quorshm: Segment Lock Still Held After %d s, Holder Pid: %d.", kLockWaitSeconds,
                    static_cast<int>(loadI32(&ctl->nHolder)));
        else
            QTRACEF(rc, "Error - quorshm: Segment Lock Not Obtainable (%s).", std::strerror(rc));
        return -1;
    }
    pShm = shm;
    pCtl = ctl;
    held = true;
    deadHolder = rc == EOWNERDEAD;
    if (deadHolder || loadI32(&ctl->nIntentOp) != QUOR_SHM_INTENT_NONE) {
        // The holder died in the middle: its change is finished, the
        // processes that are gone are dropped, then the lock is usable again.
        const int holder = loadI32(&ctl->nHolder);
        completeIntent(shm, ctl);
        const int dropped = sweepDeadPids(shm, ctl);
        storeI32(&ctl->nRepairs, ctl->nRepairs + 1);
        if (rc == EOWNERDEAD)
            pthread_mutex_consistent(&ctl->lock);
        deadHolder = true;
        char text[128];
        std::snprintf(text, sizeof text, "%d (processes dropped: %d)", holder, dropped);
        QTRACED(0, "Info - quorshm: Segment Lock Taken Over From A Process That Ended, Pid: ", text);
    }
    storeI32(&ctl->nHolder, gpidNo);
    return 0;
}

void SegmentLock::release()
{
    if (!held)
        return;
    storeI32(&pCtl->nHolder, 0);
    pthread_mutex_unlock(&pCtl->lock);
    held = false;
    pShm = nullptr;
    pCtl = nullptr;
}

// ---- list changes --------------------------------------------------------------

void appendFile(void *pShm, const FileEntry &entry)
{
    int32_t *count = fileCountPtr(pShm);
    const int32_t n = *count;
    putFileAt(pShm, n, entry);
    stepBarrier();
    storeI32(count, n + 1);
}

void appendPid(void *pShm, int32_t pid)
{
    int32_t *count = quorShmPidCountPtr(pShm);
    const int32_t n = *count;
    putPidAt(pShm, n, pid);
    stepBarrier();
    storeI32(count, n + 1);
}

namespace {

// One removal, step by step (the intent is set).  From a completed intent
// too: each step can be done again.
void moveLastIntoGap(void *pShm, int op, int i, int last, int32_t *count)
{
    if (*count == last + 1) {
        if (i != last) {
            if (op == QUOR_SHM_INTENT_FILE)
                putFileAt(pShm, i, fileAt(pShm, last));
            else
                putPidAt(pShm, i, pidAt(pShm, last));
        }
        stepBarrier();
        storeI32(count, last);
        stepBarrier();
    }
    if (*count == last) {
        if (op == QUOR_SHM_INTENT_FILE)
            putFileAt(pShm, last, FileEntry{});
        else
            putPidAt(pShm, last, 0);
    }
}

void removeAt(void *pShm, ShmControl *ctl, int op, int i)
{
    int32_t *count = op == QUOR_SHM_INTENT_FILE ? fileCountPtr(pShm) : quorShmPidCountPtr(pShm);
    const int last = *count - 1;
    storeI32(&ctl->nIntentIndex, i);
    storeI32(&ctl->nIntentLast, last);
    storeI32(&ctl->nIntentOp, op);
    stepBarrier();
    moveLastIntoGap(pShm, op, i, last, count);
    stepBarrier();
    storeI32(&ctl->nIntentOp, QUOR_SHM_INTENT_NONE);
}

}  // namespace

void removeFileAt(void *pShm, ShmControl *ctl, int i) { removeAt(pShm, ctl, QUOR_SHM_INTENT_FILE, i); }

void removePidAt(void *pShm, ShmControl *ctl, int i) { removeAt(pShm, ctl, QUOR_SHM_INTENT_PID, i); }

void completeIntent(void *pShm, ShmControl *ctl)
{
    const int op = loadI32(&ctl->nIntentOp);
    if (op == QUOR_SHM_INTENT_NONE)
        return;
    const ShmCounts c = countsOf(pShm);
    const int i = loadI32(&ctl->nIntentIndex);
    const int last = loadI32(&ctl->nIntentLast);
    const int cap = op == QUOR_SHM_INTENT_FILE ? c.nFileCap : c.nPidCap;
    if ((op == QUOR_SHM_INTENT_FILE || op == QUOR_SHM_INTENT_PID) && i >= 0 && i <= last && last < cap) {
        int32_t *count = op == QUOR_SHM_INTENT_FILE ? fileCountPtr(pShm) : quorShmPidCountPtr(pShm);
        moveLastIntoGap(pShm, op, i, last, count);
        QTRACEF(0, "Info - quorshm: Interrupted Removal Finished, List %d, Index %d, Last %d.", op, i, last);
    } else {
        QTRACEF(0, "Error - quorshm: Intent Record Out Of Range Dropped: %d %d %d.", op, i, last);
    }
    stepBarrier();
    storeI32(&ctl->nIntentOp, QUOR_SHM_INTENT_NONE);
}

int dropFilesOf(void *pShm, ShmControl *ctl, int32_t pid)
{
    int removed = 0;
    int i = 0;
    while (i < *fileCountPtr(pShm)) {
        if (fileAt(pShm, i).nPid == pid) {
            removeFileAt(pShm, ctl, i);  // the last moved in: the same place again
            ++removed;
        } else {
            ++i;
        }
    }
    return removed;
}

int dropProcess(void *pShm, ShmControl *ctl, int32_t pid)
{
    const int files = dropFilesOf(pShm, ctl, pid);
    int i = 0;
    while (i < *quorShmPidCountPtr(pShm)) {
        if (pidAt(pShm, i) == pid)
            removePidAt(pShm, ctl, i);
        else
            ++i;
    }
    return files;
}

int sweepDeadPids(void *pShm, ShmControl *ctl)
{
    Liveness live;
    int dropped = 0;
    int i = 0;
    while (i < *quorShmPidCountPtr(pShm)) {
        const int32_t pid = pidAt(pShm, i);
        if (live.alive(pid)) {
            ++i;
            continue;
        }
        const int files = dropFilesOf(pShm, ctl, pid);
        removePidAt(pShm, ctl, i);
        ++dropped;
        char text[96];
        std::snprintf(text, sizeof text, "%d (files %d)", pid, files);
        QTRACED(0, "Info - quorshm: Dropped Dead Process From Registry, Pid: ", text);
    }
    // Entries of holders that never were (or are no longer) in the pid list.
    i = 0;
    while (i < *fileCountPtr(pShm)) {
        const int32_t pid = fileAt(pShm, i).nPid;
        if (live.alive(pid)) {
            ++i;
            continue;
        }
        removeFileAt(pShm, ctl, i);
        QTRACEF(0, "Info - quorshm: Dropped File Entry Of Dead Process, Pid: %d.", pid);
    }
    return dropped;
}

// ---- the files this process holds ---------------------------------------------

void heldGranted(uint64_t dev, uint64_t ino, int mode)
{
    for (HeldFile &h : gHeldFiles) {
        if (h.dwDev == dev && h.dwIno == ino) {
            if (h.nMode == QUOR_FAC_MODE_SHARED && mode == QUOR_FAC_MODE_SHARED)
                ++h.nReaders;
            return;
        }
    }
    gHeldFiles.push_back(HeldFile{dev, ino, mode, mode == QUOR_FAC_MODE_SHARED ? 1 : 0});
}

void heldReleased(uint64_t dev, uint64_t ino)
{
    for (std::size_t i = 0; i < gHeldFiles.size(); ++i) {
        HeldFile &h = gHeldFiles[i];
        if (h.dwDev != dev || h.dwIno != ino)
            continue;
        if (h.nMode == QUOR_FAC_MODE_SHARED && h.nReaders > 1) {
            --h.nReaders;
        } else {
            gHeldFiles[i] = gHeldFiles.back();
            gHeldFiles.pop_back();
        }
        return;
    }
}

int registerHeldFiles(void *pShm, ShmControl *ctl)
{
    (void)ctl;
    int conflicts = 0;
    for (const HeldFile &h : gHeldFiles) {
        const int count = *fileCountPtr(pShm);
        int own = -1;
        int other = 0;
        for (int i = 0; i < count; ++i) {
            const FileEntry e = fileAt(pShm, i);
            if (e.dwDev != h.dwDev || e.dwIno != h.dwIno)
                continue;
            if (e.nPid == gpidNo)
                own = i;
            else if (h.nMode == QUOR_FAC_MODE_EXCLUSIVE || e.nMode == QUOR_FAC_MODE_EXCLUSIVE)
                other = e.nPid;
        }
        const FileEntry mine{gpidNo, 0, h.dwDev, h.dwIno, h.nReaders, h.nMode};
        if (other != 0) {
            ++conflicts;
            QLOG(4146, "device %#llx inode %llu: held %s by process %d and by process %d",
                        static_cast<unsigned long long>(h.dwDev), static_cast<unsigned long long>(h.dwIno),
                        h.nMode == QUOR_FAC_MODE_EXCLUSIVE ? "exclusively" : "shared", gpidNo, other);
        }
        if (own >= 0) {
            putFileAt(pShm, own, mine);
        } else if (count < countsOf(pShm).nFileCap) {
            appendFile(pShm, mine);
        } else {
            QTRACE(0, "Error - quorshm: No Room To Register A Held File Again.");
            ++conflicts;
        }
    }
    return conflicts;
}

}  // namespace quorshm

// ===========================================================================
// Segment accessors
// ===========================================================================

ShmCounts quorShmCounts(const void *pShm) { return countsOf(pShm); }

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

int32_t *quorShmFileCountPtr(void *pShm) { return fileCountPtr(pShm); }

FileEntry quorShmGetFile(const void *pShm, int nIndex) { return fileAt(pShm, nIndex); }

void quorShmPutFile(void *pShm, int nIndex, const FileEntry &entry) { putFileAt(pShm, nIndex, entry); }

const ShmControl *quorShmControl(const void *pShm, std::size_t nSize)
{
    return controlOf(const_cast<void *>(pShm), nSize);
}

int quorShmGuardsOk(const void *pShm, std::size_t nSize) { return guardsHold(pShm, nSize); }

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
    std::size_t size = quorShmSegmentSize(QUOR_SHM_PID_STEP, QUOR_SHM_FILE_STEP);
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0666);
    if (id < 0) {
        QTRACE(errno, "Error - quorMakeShm(): shmget Failed.");
        return 0;
    }
    gnShmID = id;
    *pnSize = size;
    return 1;
}

namespace quorshm {

// Lays out an empty registry of P pids and F files in p (size bytes, which
// is quorShmSegmentSize(P, F)), with its control block.
bool layOut(void *p, std::size_t size, int nPids, int nFiles)
{
    std::memset(p, 0, size);
    auto *b = static_cast<unsigned char *>(p);
    std::memcpy(b, QUOR_SHM_GUARD, QUOR_SHM_GUARD_LEN);
    putI32(p, quorShmPidCapOff(), nPids);
    putI32(p, quorShmPidCountOff(), 0);
    putI32(p, quorShmFileCapOff(nPids), nFiles);
    putI32(p, quorShmFileCountOff(nPids), 0);
    std::memcpy(b + quorShmTailOff(nPids, nFiles), QUOR_SHM_GUARD, QUOR_SHM_GUARD_LEN);
    return initControl(p, size);
}

}  // namespace quorshm

int quorInitShm(std::size_t nSize)
{
    const std::size_t want = quorShmSegmentSize(QUOR_SHM_PID_STEP, QUOR_SHM_FILE_STEP);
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
    if (p == nullptr || real != size || !layOut(p, real, nPids, nFiles)) {
        QTRACE(errno, "Error - quorshm: Unable To Lay Out A New Segment.");
        if (p != nullptr)
            shmdt(p);
        shmctl(id, IPC_RMID, nullptr);
        return -1;
    }
    *pp = p;
    *pSize = real;
    return id;
}

}  // namespace

namespace quorshm {

int makeRegistrySegment(int nPids, int nFiles, void **pp, std::size_t *pSize)
{
    return makeSegment(nPids, nFiles, pp, pSize);
}

}  // namespace quorshm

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
        *pbCorrupt = guardsHold(gpShm, gnShmSize) ? 0 : 1;
        return 1;
    }
    void *p = shmat(*pnId, nullptr, SHM_RDONLY);
    if (p == reinterpret_cast<void *>(-1)) {
        QTRACE(errno, "Error - quorCheckForShmCorruption(): Unable To Attach For The Check.");
        return 0;
    }
    *pbCorrupt = guardsHold(p, ds.shm_segsz) ? 0 : 1;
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
    {
        SegmentLock lock;
        if (lock.take(gpShm, gnShmSize) != 0)
            return -1;
        int32_t *count = quorShmPidCountPtr(gpShm);
        if (*count == 0) {
            appendPid(gpShm, gpidNo);
            return 0;
        }
        if (nMode != 1)
            return 0;
        for (int i = 0; i < *count; ++i)
            if (pidAt(gpShm, i) == gpidNo)
                return 0;
        if (*count < countsOf(gpShm).nPidCap) {
            appendPid(gpShm, gpidNo);
            return 0;
        }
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
    SegmentLock lock;
    if (lock.take(gpShm, gnShmSize) != 0)
        return -1;
    sweepDeadPids(gpShm, lock.pCtl);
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
    adoptSegment(rec.nShmId, p, size);
    return 0;
}
