// quorshm.cpp - the shared-memory segment of the process registry: its
// layout accessors, the control block and the stripes with their robust
// locks, every change of the pid and file lists.  Its outside accessors,
// creation and corruption check are in quorshmseg, its growth is
// in quorshmgrow, the record files that anchor it in quorshmio, join and
// leave in quorshmjoin, verification and recovery in quorshmrecov,
// file-access control in quorfac.
//
// Safe against a kill at any instruction.  Each change of a list is a
// sequence that whoever takes the lock next can judge:
//   - an entry is written behind the count, then the count raised (one
//     store): a holder that dies in between leaves nothing in the list;
//   - a reader count changes in one store;
//   - a removal first records its intent (index, last index) beside the
//     list's count (the control block for the pid list, the stripe's record
//     for its file entries), then moves the last entry into the gap, lowers
//     the count and clears the slot it left; the next taker of that list's
//     lock finishes it from the intent.
// Each lock is a robust mutex: when its holder dies the kernel hands it to
// the next taker with EOWNERDEAD, which finishes the intent of its list and
// drops what the processes that are gone held there.  A growth (a larger copy replacing the segment)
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
    ShmStripe *stripes = stripesOf(pShm, size);
    std::memset(static_cast<void *>(stripes), 0, sizeof(ShmStripe) * QUOR_SHM_STRIPES);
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
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(&ctl->lock, &attr) == 0;
    for (int s = 0; ok && s < QUOR_SHM_STRIPES; ++s)
        ok = pthread_mutex_init(&stripes[s].lock, &attr) == 0;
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
    case SegKind::OldBuild: return "is a registry of another build's layout";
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
    if (ctl == nullptr && size >= QUOR_SHM_CONTROL_SIZE) {
        // A control block of another layout names its version.
        const auto *other = static_cast<const unsigned char *>(p) + size - QUOR_SHM_CONTROL_SIZE;
        if (std::memcmp(other, QUOR_SHM_CONTROL_MAGIC, sizeof QUOR_SHM_CONTROL_MAGIC) == 0)
            info.nLayout = getI32(other, offsetof(ShmControl, nVersion));
    } else if (ctl != nullptr) {
        info.nLayout = QUOR_SHM_CONTROL_VERSION;
    }
    const bool guards = guardsHold(p, size) == 1;
    uint64_t dev = 0, ino = 0;
    const bool haveDir = tmpDirIdentity(&dev, &ino);
    if (ctl == nullptr) {
        info.kind = guards ? SegKind::OldBuild : SegKind::Foreign;
    } else if (!haveDir || ctl->dwDirDev != dev || ctl->dwDirIno != ino) {
        info.kind = SegKind::OtherDir;
    } else {
        info.kind = segmentSound(p, size) ? SegKind::Sound : SegKind::Damaged;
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

// ---- the locks -----------------------------------------------------------------

namespace {

// One robust lock of the segment taken (holder: the holder field beside it):
// 0, EOWNERDEAD (its holder died; the caller repairs, then makes it
// consistent), or another error (traced).
// Tried only when it looks free (the holder's pid is there while it is
// held): waiting takers read the lock's line instead of fighting over it.  A
// taker that lost the race for a lock that looked free waits a random while
// before it looks again, so that the takers do not all try at the same
// moment each time the lock is given back.
int takeRobust(pthread_mutex_t *m, const int32_t *holder)
{
    int rc = pthread_mutex_trylock(m);
    for (int i = 0; i < kLockSpins && rc == EBUSY; ++i) {
        if (loadI32(holder) == 0 || i == kLockSpins - 1) {
            rc = pthread_mutex_trylock(m);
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
        rc = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &until);
    }
    if (rc != 0 && rc != EOWNERDEAD) {
        if (rc == ETIMEDOUT)
            QTRACEF(0, "Error - quorshm: Segment Lock Still Held After %d s, Holder Pid: %d.", kLockWaitSeconds,
                    static_cast<int>(loadI32(holder)));
        else
            QTRACEF(rc, "Error - quorshm: Segment Lock Not Obtainable (%s).", std::strerror(rc));
    }
    return rc;
}

void giveRobust(pthread_mutex_t *m, int32_t *holder)
{
    storeI32(holder, 0);
    pthread_mutex_unlock(m);
}

// The control lock taken, its holder's pid-list change finished when it
// died: 0 (*pbDead when it had died), -1.
int takeControlLock(void *shm, ShmControl *ctl, bool *pbDead)
{
    const int rc = takeRobust(&ctl->lock, &ctl->nHolder);
    if (rc != 0 && rc != EOWNERDEAD)
        return -1;
    *pbDead = rc == EOWNERDEAD || loadI32(&ctl->nIntentOp) != QUOR_SHM_INTENT_NONE;
    if (*pbDead) {
        const int holder = loadI32(&ctl->nHolder);
        completeIntent(shm, ctl);
        storeI32(&ctl->nRepairs, ctl->nRepairs + 1);
        if (rc == EOWNERDEAD)
            pthread_mutex_consistent(&ctl->lock);
        QTRACEF(0, "Info - quorshm: Control Lock Taken Over From A Process That Ended, Pid: %d.", holder);
    }
    storeI32(&ctl->nHolder, gpidNo);
    return 0;
}

// Stripe s's lock taken, its holder's removal finished when it died: 0
// (*pbDead when it had died), -1.
int takeStripeLock(void *shm, ShmStripe *stripes, int s, bool *pbDead)
{
    ShmStripe *st = &stripes[s];
    const int rc = takeRobust(&st->lock, &st->nHolder);
    if (rc != 0 && rc != EOWNERDEAD)
        return -1;
    *pbDead = rc == EOWNERDEAD || loadI32(&st->nIntentOp) != QUOR_SHM_INTENT_NONE;
    if (*pbDead) {
        const int holder = loadI32(&st->nHolder);
        completeStripeIntent(shm, stripes, s);
        storeI32(&st->nRepairs, st->nRepairs + 1);
        if (rc == EOWNERDEAD)
            pthread_mutex_consistent(&st->lock);
        QTRACEF(0, "Info - quorshm: Lock Of Stripe %d Taken Over From A Process That Ended, Pid: %d.", s, holder);
    }
    storeI32(&st->nHolder, gpidNo);
    return 0;
}

}  // namespace

int SegmentLock::take(void *shm, std::size_t size) { return takeAll(shm, size, true); }

int SegmentLock::takeAll(void *shm, std::size_t size, bool judge)
{
    release();
    ShmControl *ctl = controlOf(shm, size);
    if (ctl == nullptr) {
        QTRACE(0, "Error - quorshm: Segment Without Control Block.");
        return -1;
    }
    if (!stripedLayoutOk(shm, size)) {
        QTRACE(0, "Error - quorshm: Segment Lists Damaged; Not Locked.");
        return -1;
    }
    bool dead = false;
    if (takeControlLock(shm, ctl, &dead) != 0)
        return -1;
    ShmStripe *stripes = stripesOf(shm, size);
    for (int s = 0; s < QUOR_SHM_STRIPES; ++s) {
        bool stripeDead = false;
        if (takeStripeLock(shm, stripes, s, &stripeDead) != 0) {
            while (--s >= 0)
                giveRobust(&stripes[s].lock, &stripes[s].nHolder);
            giveRobust(&ctl->lock, &ctl->nHolder);
            return -1;
        }
        dead = dead || stripeDead;
    }
    pShm = shm;
    pCtl = ctl;
    pStripes = stripes;
    held = true;
    deadHolder = dead;
    if (judge && !stripeCountsOk(shm, size)) {
        QTRACE(0, "Error - quorshm: A Stripe Count Is Out Of Range: Segment Damaged.");
        release();
        return -1;
    }
    if (judge && dead) {
        // A holder died in the middle: its change is finished; the
        // processes that are gone are dropped, then the segment is usable.
        const int dropped = sweepDeadPids(shm, ctl, stripes);
        char text[64];
        std::snprintf(text, sizeof text, "%d", dropped);
        QTRACED(0, "Info - quorshm: Segment Lock Taken After A Process Ended; Processes Dropped: ", text);
    }
    return 0;
}

int SegmentLock::takeControl(void *shm, std::size_t size)
{
    release();
    ShmControl *ctl = controlOf(shm, size);
    if (ctl == nullptr) {
        QTRACE(0, "Error - quorshm: Segment Without Control Block.");
        return -1;
    }
    bool dead = false;
    if (takeControlLock(shm, ctl, &dead) != 0)
        return -1;
    pShm = shm;
    pCtl = ctl;
    pStripes = nullptr;
    held = true;
    deadHolder = dead;
    return 0;
}

void SegmentLock::release()
{
    if (!held)
        return;
    if (pStripes != nullptr)
        for (int s = QUOR_SHM_STRIPES - 1; s >= 0; --s)
            giveRobust(&pStripes[s].lock, &pStripes[s].nHolder);
    giveRobust(&pCtl->lock, &pCtl->nHolder);
    held = false;
    pShm = nullptr;
    pCtl = nullptr;
    pStripes = nullptr;
}

int StripeLock::take(void *shm, std::size_t size, int stripe)
{
    release();
    ShmControl *ctl = controlOf(shm, size);
    if (ctl == nullptr || stripe < 0 || stripe >= QUOR_SHM_STRIPES) {
        QTRACE(0, "Error - quorshm: Segment Without Control Block.");
        return -1;
    }
    ShmStripe *stripes = stripesOf(shm, size);
    bool dead = false;
    if (takeStripeLock(shm, stripes, stripe, &dead) != 0)
        return -1;
    const int count = stripes[stripe].nCount;
    if (count < 0 || count > stripeCap(shm)) {
        QTRACEF(0, "Error - quorFAC(); File List Count: %ld, is greater than Size: %ld.", static_cast<long>(count),
                static_cast<long>(stripeCap(shm)));
        giveRobust(&stripes[stripe].lock, &stripes[stripe].nHolder);
        return -1;
    }
    if (dead) {
        const int dropped = sweepDeadEntries(shm, stripes, stripe);
        QTRACEF(0, "Info - quorshm: Stripe %d Repaired; Entries Of Processes That Ended Dropped: %d.", stripe,
                dropped);
    }
    pShm = shm;
    pCtl = ctl;
    pStripes = stripes;
    pStripe = &stripes[stripe];
    nStripe = stripe;
    held = true;
    deadHolder = dead;
    return 0;
}

void StripeLock::release()
{
    if (!held)
        return;
    giveRobust(&pStripe->lock, &pStripe->nHolder);
    held = false;
    pShm = nullptr;
    pCtl = nullptr;
    pStripes = nullptr;
    pStripe = nullptr;
    nStripe = -1;
}

// ---- list changes --------------------------------------------------------------

bool appendFile(void *pShm, ShmStripe *stripes, const FileEntry &entry)
{
    const int s = stripeOfEntry(entry);
    const int cap = stripeCap(pShm);
    int32_t *count = &stripes[s].nCount;
    const int32_t n = *count;
    if (n >= cap)
        return false;
    putFileAt(pShm, s * cap + n, entry);
    stepBarrier();
    storeI32(count, n + 1);
    return true;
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

// One removal, step by step (the intent is set): the list's entries are
// indexes base to base + *count - 1.  From a completed intent too: each step
// can be done again.
void moveLastIntoGap(void *pShm, int op, int base, int i, int last, int32_t *count)
{
    if (*count == last - base + 1) {
        if (i != last) {
            if (op == QUOR_SHM_INTENT_FILE)
                putFileAt(pShm, i, fileAt(pShm, last));
            else
                putPidAt(pShm, i, pidAt(pShm, last));
        }
        stepBarrier();
        storeI32(count, last - base);
        stepBarrier();
    }
    if (*count == last - base) {
        if (op == QUOR_SHM_INTENT_FILE)
            putFileAt(pShm, last, FileEntry{});
        else
            putPidAt(pShm, last, 0);
    }
}

// The removal of entry i of a list whose intent record is op/index/last
// beside its count.
void removeAt(void *pShm, int op, int base, int i, int32_t *count, int32_t *intentOp, int32_t *intentIndex,
              int32_t *intentLast)
{
    const int last = base + *count - 1;
    storeI32(intentIndex, i);
    storeI32(intentLast, last);
    storeI32(intentOp, op);
    stepBarrier();
    moveLastIntoGap(pShm, op, base, i, last, count);
    stepBarrier();
    storeI32(intentOp, QUOR_SHM_INTENT_NONE);
}

// Drops the entries of stripe s whose holder live does not find alive.
int sweepStripe(void *pShm, ShmStripe *stripes, int s, Liveness &live)
{
    const int base = s * stripeCap(pShm);
    int dropped = 0;
    int i = base;
    while (i < base + stripes[s].nCount) {
        const int32_t pid = fileAt(pShm, i).nPid;
        if (live.alive(pid)) {
            ++i;
            continue;
        }
        removeFileAt(pShm, stripes, i);
        ++dropped;
        QTRACEF(0, "Info - quorshm: Dropped File Entry Of Dead Process, Pid: %d.", pid);
    }
    return dropped;
}

}  // namespace

void removeFileAt(void *pShm, ShmStripe *stripes, int i)
{
    const int cap = stripeCap(pShm);
    ShmStripe *st = &stripes[i / cap];
    removeAt(pShm, QUOR_SHM_INTENT_FILE, i / cap * cap, i, &st->nCount, &st->nIntentOp, &st->nIntentIndex,
             &st->nIntentLast);
}

void removePidAt(void *pShm, ShmControl *ctl, int i)
{
    removeAt(pShm, QUOR_SHM_INTENT_PID, 0, i, quorShmPidCountPtr(pShm), &ctl->nIntentOp, &ctl->nIntentIndex,
             &ctl->nIntentLast);
}

void completeIntent(void *pShm, ShmControl *ctl)
{
    const int op = loadI32(&ctl->nIntentOp);
    if (op == QUOR_SHM_INTENT_NONE)
        return;
    const ShmCounts c = countsOf(pShm);
    const int i = loadI32(&ctl->nIntentIndex);
    const int last = loadI32(&ctl->nIntentLast);
    if (op == QUOR_SHM_INTENT_PID && i >= 0 && i <= last && last < c.nPidCap) {
        moveLastIntoGap(pShm, op, 0, i, last, quorShmPidCountPtr(pShm));
        QTRACEF(0, "Info - quorshm: Interrupted Removal Finished, List %d, Index %d, Last %d.", op, i, last);
    } else {
        QTRACEF(0, "Error - quorshm: Intent Record Out Of Range Dropped: %d %d %d.", op, i, last);
    }
    stepBarrier();
    storeI32(&ctl->nIntentOp, QUOR_SHM_INTENT_NONE);
}

void completeStripeIntent(void *pShm, ShmStripe *stripes, int s)
{
    ShmStripe *st = &stripes[s];
    const int op = loadI32(&st->nIntentOp);
    if (op == QUOR_SHM_INTENT_NONE)
        return;
    const int cap = stripeCap(pShm);
    const int base = s * cap;
    const int i = loadI32(&st->nIntentIndex);
    const int last = loadI32(&st->nIntentLast);
    if (op == QUOR_SHM_INTENT_FILE && i >= base && i <= last && last < base + cap) {
        moveLastIntoGap(pShm, op, base, i, last, &st->nCount);
        QTRACEF(0, "Info - quorshm: Interrupted Removal Finished, Stripe %d, Index %d, Last %d.", s, i, last);
    } else {
        QTRACEF(0, "Error - quorshm: Intent Record Of Stripe %d Out Of Range Dropped: %d %d %d.", s, op, i, last);
    }
    stepBarrier();
    storeI32(&st->nIntentOp, QUOR_SHM_INTENT_NONE);
}

int dropFilesOf(void *pShm, ShmStripe *stripes, int32_t pid)
{
    const int cap = stripeCap(pShm);
    int removed = 0;
    for (int s = 0; s < QUOR_SHM_STRIPES; ++s) {
        int i = s * cap;
        while (i < s * cap + stripes[s].nCount) {
            if (fileAt(pShm, i).nPid == pid) {
                removeFileAt(pShm, stripes, i);  // the last moved in: the same place again
                ++removed;
            } else {
                ++i;
            }
        }
    }
    return removed;
}

int dropProcess(void *pShm, ShmControl *ctl, ShmStripe *stripes, int32_t pid)
{
    const int files = dropFilesOf(pShm, stripes, pid);
    int i = 0;
    while (i < *quorShmPidCountPtr(pShm)) {
        if (pidAt(pShm, i) == pid)
            removePidAt(pShm, ctl, i);
        else
            ++i;
    }
    return files;
}

int sweepDeadPids(void *pShm, ShmControl *ctl, ShmStripe *stripes)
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
        const int files = dropFilesOf(pShm, stripes, pid);
        removePidAt(pShm, ctl, i);
        ++dropped;
        char text[96];
        std::snprintf(text, sizeof text, "%d (files %d)", pid, files);
        QTRACED(0, "Info - quorshm: Dropped Dead Process From Registry, Pid: ", text);
    }
    // Entries of holders that never were (or are no longer) in the pid list.
    for (int s = 0; s < QUOR_SHM_STRIPES; ++s)
        sweepStripe(pShm, stripes, s, live);
    return dropped;
}

int sweepDeadEntries(void *pShm, ShmStripe *stripes, int s)
{
    Liveness live;
    return sweepStripe(pShm, stripes, s, live);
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

int registerHeldFiles(void *pShm, ShmStripe *stripes)
{
    int conflicts = 0;
    const int cap = stripeCap(pShm);
    for (const HeldFile &h : gHeldFiles) {
        const int base = quorShmStripeOf(h.dwDev, h.dwIno) * cap;
        const int end = base + stripes[base / cap].nCount;
        int own = -1;
        int other = 0;
        for (int i = base; i < end; ++i) {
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
        } else if (!appendFile(pShm, stripes, mine)) {
            QTRACE(0, "Error - quorshm: No Room To Register A Held File Again.");
            ++conflicts;
        }
    }
    return conflicts;
}

}  // namespace quorshm

int quorUpdateShmList(int nMode)
{
    if (gpShm == nullptr || !attachedSound("quorUpdateShmList()"))
        return -1;
    {
        SegmentLock lock;
        if (lock.takeControl(gpShm, gnShmSize) != 0)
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
    sweepDeadPids(gpShm, lock.pCtl, lock.pStripes);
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
