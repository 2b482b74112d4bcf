// quorshm_int.h - helpers shared by the units of the shared-memory registry
// (quorshm, quorshmgrow, quorshmio, quorshmjoin, quorshmrecov, quorfac).  Not
// part of any interface.
//
// Three kinds of lock serve the registry.  The registry lock (gmtShm, then
// the process semaphore of project 711) serialises every change of the
// record files and every creation, attachment, growth and removal of a
// segment: join, leave, verification and recovery take it.  In a segment,
// a stripe lock (in the stripe's record) serialises the changes of the
// stripe's file entries, and the control lock (in the control block) those
// of the pid list and of the segment's state; the segment lock is the
// control lock and every stripe lock, taken in that order.  A file-access
// request takes only gmtShm and the stripe lock of its file.  Order:
// gmtShm, then the semaphore, then the control lock, then stripe locks in
// ascending order; no segment lock is held while the semaphore is waited
// for, and a stripe lock is never held while the control lock is waited for.
#ifndef QUORSHM_INT_H
#define QUORSHM_INT_H

#include "quorshm.h"

#include "ldebug.h"
#include "quorsem.h"
#include "quorutil.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/types.h>
#include <vector>

namespace quorshm {

inline constexpr char kSource[] = "quorshm";
inline constexpr char kShmFile[] = ".quorShm";
inline constexpr char kPidFile[] = ".quorPid";
inline constexpr char kOldShmFile[] = ".quorOldShm";

// Size of the attached segment (from IPC_STAT at attach time); every access
// to the segment is bounded by it.
extern std::size_t gnShmSize;
// The own PidRecord is in .quorPid (added at the first join, removed at leave).
extern int gbShmPidRecorded;

// This process has joined the registry (and not left it) and is attached:
// its own pid is in the attached segment's list, which keeps the segment
// from being given up while it lives.
inline bool joinedAttached()
{
    return gpShm != nullptr && gnQuorShmExist == 1 && gbShmPidRecorded == 1;
}

inline void trace(long line, long error, const char *message, const char *data = nullptr)
{
    fnDoDebug(kSource, line, error, message, data, 1);
}
#define QTRACE(err, msg) quorshm::trace(__LINE__, (err), (msg))
#define QTRACED(err, msg, data) quorshm::trace(__LINE__, (err), (msg), (data))

template <typename... A>
void tracef(long line, long error, const char *fmt, A... args)
{
    char text[512];
    std::snprintf(text, sizeof text, fmt, args...);
    trace(line, error, text);
}
#define QTRACEF(err, ...) quorshm::tracef(__LINE__, (err), __VA_ARGS__)

// A catalogue message of the registry in the message log (when it is open)
// and the same text in the trace.
void logRegistry(long line, int nNumber, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
#define QLOG(number, ...) quorshm::logRegistry(__LINE__, (number), __VA_ARGS__)

// ---- raw file I/O (quorshmio) ----------------------------------------------
long fileSize(int fd);
// Reads exactly len bytes at off; interrupted reads are retried.
bool readFull(int fd, void *buf, std::size_t len, off_t off);
bool writeFull(int fd, const void *buf, std::size_t len, off_t off);
// The whole file; false when it cannot be stat'ed or read.
bool readAll(int fd, std::vector<unsigned char> &out);
int openRecordFile(const char *name);
void closeRecordFile(int *fd);
// .quorShm in one read: the record and whether its in-use byte is set.  An
// empty or short file takes quorIOShm (which writes the empty record first).
bool readShmRecord(ShmRecord *rec, bool *inUse);
// Writes the in-use byte of .quorShm.
bool writeInUseByte(char c);

// ---- segment access (quorshm) ----------------------------------------------
// Inline: every file-access request goes through them, and the public
// accessors of quorshm.h are their wrappers.
inline int32_t getI32(const void *base, std::size_t off)
{
    int32_t v;
    std::memcpy(&v, static_cast<const unsigned char *>(base) + off, sizeof v);
    return v;
}

inline void putI32(void *base, std::size_t off, int32_t v)
{
    std::memcpy(static_cast<unsigned char *>(base) + off, &v, sizeof v);
}

// Orders the stores of one step of a list change before those of the next.
// ThreadSanitizer does not model fences; what matters there is the order
// against a kill of this process, which the compiler barrier keeps.
inline void stepBarrier()
{
#if defined(__SANITIZE_THREAD__)
    __atomic_signal_fence(__ATOMIC_RELEASE);
#else
    __atomic_thread_fence(__ATOMIC_RELEASE);
#endif
}

inline void storeI32(int32_t *p, int32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
inline int32_t loadI32(const int32_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }

// quorShmCounts.
inline ShmCounts countsOf(const void *pShm)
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

// The header values of a segment of size bytes, read only where they lie
// inside it; false when the pid capacity puts them outside.
inline bool boundedCounts(const void *pShm, std::size_t size, ShmCounts *pc)
{
    *pc = ShmCounts{0, 0, 0, 0};
    if (size < quorShmPidListOff())
        return false;
    const int p = getI32(pShm, quorShmPidCapOff());
    if (p <= 0 || quorShmFileCountOff(p) + 4 > size)
        return false;
    *pc = countsOf(pShm);
    return true;
}

// Capacities and counts that fit a segment of size bytes.
inline bool countsFit(const ShmCounts &c, std::size_t size)
{
    return c.nPidCap > 0 && c.nFileCap > 0 && c.nPidCount >= 0 && c.nFileCount >= 0 &&
           c.nPidCount <= c.nPidCap && c.nFileCount <= c.nFileCap &&
           quorShmSize(c.nPidCap, c.nFileCap) <= size;
}

// quorShmGuardsOk.
inline int guardsHold(const void *pShm, std::size_t nSize)
{
    ShmCounts c;
    if (pShm == nullptr || nSize < quorShmSize(1, 1) || !boundedCounts(pShm, nSize, &c) || !countsFit(c, nSize))
        return 0;
    const auto *b = static_cast<const unsigned char *>(pShm);
    return std::memcmp(b, QUOR_SHM_GUARD, QUOR_SHM_GUARD_LEN) == 0 &&
           std::memcmp(b + quorShmTailOff(c.nPidCap, c.nFileCap), QUOR_SHM_GUARD, QUOR_SHM_GUARD_LEN) == 0;
}

// quorShmFileCountPtr, quorShmGetFile and quorShmPutFile.
inline int32_t *fileCountPtr(void *pShm)
{
    const int p = getI32(pShm, quorShmPidCapOff());
    return reinterpret_cast<int32_t *>(static_cast<unsigned char *>(pShm) + quorShmFileCountOff(p));
}

inline FileEntry fileAt(const void *pShm, int nIndex)
{
    const int p = getI32(pShm, quorShmPidCapOff());
    FileEntry e;
    std::memcpy(&e,
                static_cast<const unsigned char *>(pShm) + quorShmFileListOff(p) +
                    static_cast<std::size_t>(nIndex) * QUOR_FILEENTRY_SIZE,
                sizeof e);
    return e;
}

inline void putFileAt(void *pShm, int nIndex, const FileEntry &entry)
{
    const int p = getI32(pShm, quorShmPidCapOff());
    std::memcpy(static_cast<unsigned char *>(pShm) + quorShmFileListOff(p) +
                    static_cast<std::size_t>(nIndex) * QUOR_FILEENTRY_SIZE,
                &entry, sizeof entry);
}

// ---- stripes ---------------------------------------------------------------
// The stripe records of a segment of size bytes (its last bytes but the
// control block).  Valid where stripedLayoutOk holds.
inline ShmStripe *stripesOf(void *pShm, std::size_t size)
{
    return reinterpret_cast<ShmStripe *>(static_cast<unsigned char *>(pShm) + size - QUOR_SHM_CONTROL_SIZE -
                                         static_cast<std::size_t>(QUOR_SHM_STRIPES) * QUOR_SHM_STRIPE_SIZE);
}

// Places of one stripe (the file capacity over the stripes).
inline int stripeCap(const void *pShm)
{
    return getI32(pShm, quorShmFileCapOff(getI32(pShm, quorShmPidCapOff()))) / QUOR_SHM_STRIPES;
}

inline int stripeOfEntry(const FileEntry &e) { return quorShmStripeOf(e.dwDev, e.dwIno); }

// The guards hold and the segment is exactly P pids, F files (F a multiple
// of the stripes), its stripes and its control block: the stripe records
// lie where stripesOf finds them.
inline bool stripedLayoutOk(const void *pShm, std::size_t size)
{
    if (!guardsHold(pShm, size))
        return false;
    const ShmCounts c = countsOf(pShm);
    return c.nFileCap % QUOR_SHM_STRIPES == 0 && quorShmSegmentSize(c.nPidCap, c.nFileCap) == size;
}

// Every stripe's count within its places.  Read without the stripes' locks
// too: a count out of range is damage, never a change in flight.
inline bool stripeCountsOk(void *pShm, std::size_t size)
{
    const ShmStripe *st = stripesOf(pShm, size);
    const int cap = stripeCap(pShm);
    for (int s = 0; s < QUOR_SHM_STRIPES; ++s) {
        const int n = __atomic_load_n(&st[s].nCount, __ATOMIC_ACQUIRE);
        if (n < 0 || n > cap)
            return false;
    }
    return true;
}

// A segment whose lists can be used: the layout holds and every stripe's
// count is within its places.
inline bool segmentSound(void *pShm, std::size_t size)
{
    return stripedLayoutOk(pShm, size) && stripeCountsOk(pShm, size);
}

// Entries in use over all stripes.
inline int filesInUse(void *pShm, std::size_t size)
{
    const ShmStripe *st = stripesOf(pShm, size);
    int n = 0;
    for (int s = 0; s < QUOR_SHM_STRIPES; ++s)
        n += __atomic_load_n(&st[s].nCount, __ATOMIC_ACQUIRE);
    return n;
}

std::size_t segmentSize(int id);
// Attaches segment id; the size comes from the system.  nullptr on failure.
void *attachSegment(int id, std::size_t *pnSize);
void detachCurrent();
// Makes segment id at p (size bytes) the attached one.
void adoptSegment(int id, void *p, std::size_t size);
bool isVanished(int err);
// The attached segment passes the guard test and its counts fit; traces otherwise.
bool attachedSound(const char *who);

// The identity of the temporary directory (gszQuorTmpDir); false when it
// cannot be stat'ed.
bool tmpDirIdentity(uint64_t *pDev, uint64_t *pIno);

// What a segment id names, as a joining or verifying process judges it.
enum class SegKind {
    Vanished,  // no such segment (IPC_STAT fails)
    Foreign,   // not a registry: guards, counts or size do not fit
    OldBuild,  // a registry without a control block of this layout: another build's
    OtherDir,  // a registry of another temporary directory
    Damaged,   // this directory's registry, its lists broken
    Sound,     // this directory's registry, sound
};
struct SegInfo {
    SegKind kind = SegKind::Vanished;
    int nOwnerUid = -1;   // system owner
    int nState = -1;      // control block state (Sound, Damaged)
    int nNext = -1;       // successor (Sound, Damaged)
    int nLivePids = 0;    // live processes of its pid list, this one excepted
    int nLayout = 0;      // layout version of its control block, 0 none
    std::size_t nSize = 0;
};
// Judges segment id (attached read-only for the look when it is not the
// attached one).  Errors of IPC_STAT other than a vanished id count as
// Vanished too, with the error traced.
SegInfo probeSegment(int id);
const char *segKindText(SegKind k);

// The control block of a segment of size bytes whose guards hold; nullptr
// when it has none (too short, no magic, other version).
ShmControl *controlOf(void *pShm, std::size_t size);
// Writes a new control block (state current, this directory, the lock
// initialised).  false when the lock cannot be initialised.
bool initControl(void *pShm, std::size_t size);
// A new registry segment of nPids and nFiles places, attached and laid out
// with an empty pid list: its id (address and size returned), or -1.
int makeRegistrySegment(int nPids, int nFiles, void **pp, std::size_t *pSize);
// Lays out an empty registry of P pids and F files in p (size bytes, which
// is quorShmSegmentSize(P, F)), with its control block.
bool layOut(void *p, std::size_t size, int nPids, int nFiles);

// ---- the segment lock and the stripe locks -------------------------------------
// The segment lock (the control lock, then every stripe lock) is taken for
// every look at or change of the whole segment: its pid list, all its files,
// its state.  When a holder of one of its locks died, the taker finishes the
// holder's interrupted list change there; once it holds them all, it drops
// the processes that are gone (reported in deadHolder).  A growth that the
// holder left half done is not finished here: it needs the registry lock, so
// the taker sees nBuilding set and takes the slow road.
struct SegmentLock {
    void *pShm = nullptr;
    ShmControl *pCtl = nullptr;
    ShmStripe *pStripes = nullptr;
    bool held = false;
    bool deadHolder = false;
    // 0 taken, -1 failed (traced): no control block, a damaged layout, a
    // lock unrecoverable, or still held by another process after the wait
    // bound.
    int take(void *shm, std::size_t size);
    // The control lock alone (pStripes stays null): for the pid list.
    int takeControl(void *shm, std::size_t size);
    // For a change of the segment's state: take, or the control lock alone
    // when the lists are damaged (no request decides in them then).
    int takeForState(void *shm, std::size_t size)
    {
        return segmentSound(shm, size) ? take(shm, size) : takeControl(shm, size);
    }
    // For the rebuild of a damaged segment: every lock that its layout lets
    // be taken (all when the stripes lie where they should, else the
    // control lock), the lists not judged and nothing swept, so that no
    // request decides in it while it is read and marked.
    int takeForRebuild(void *shm, std::size_t size)
    {
        return stripedLayoutOk(shm, size) ? takeAll(shm, size, false) : takeControl(shm, size);
    }
    void release();
    ~SegmentLock() { release(); }

  private:
    // judge: the stripes' counts checked, and the processes that are gone
    // dropped after a holder died.
    int takeAll(void *shm, std::size_t size, bool judge);
};

// One stripe's lock, for a file-access request: its file's entries looked
// at and changed, and the segment's state read (which changes only under
// every stripe lock).  When the holder died, the taker finishes its
// interrupted removal and drops the stripe's entries of processes that are
// gone (reported in deadHolder: their pids leave the pid list at the next
// segment lock).
struct StripeLock {
    void *pShm = nullptr;
    ShmControl *pCtl = nullptr;
    ShmStripe *pStripes = nullptr;  // every stripe record (for addressing)
    ShmStripe *pStripe = nullptr;   // the one locked
    int nStripe = -1;
    bool held = false;
    bool deadHolder = false;
    // 0 taken, -1 failed (traced) as SegmentLock::take.  The caller has
    // checked the layout (stripedLayoutOk).
    int take(void *shm, std::size_t size, int stripe);
    void release();
    ~StripeLock() { release(); }
};

// ---- growth, step by step (quorshmgrow; growShm runs them in order) ----------
// Called with the registry lock and the attached segment's lock held.  The
// first step marks the successor in the old segment's control block; a
// grower that dies after any step leaves what finishInterruptedGrowth
// finishes (the successor was recorded in .quorShm) or undoes (it was not).
// A failing step undoes the growth itself.
struct Growth {
    int nOldId = -1;
    void *pOld = nullptr;
    int nNewId = -1;
    void *pNew = nullptr;
    std::size_t nNewSize = 0;
    int nPids = 0;
    int nFiles = 0;
    ShmRecord cur{};  // .quorShm before the growth
};
int growthBuild(Growth &g, SegmentLock &lock, int nReason, int bAddOwnPid, const FileEntry *pNewEntry);
int growthRecord(Growth &g, SegmentLock &lock);   // .quorShm names the successor (0, 156, -1)
int growthRetire(Growth &g, SegmentLock &lock);   // the old one in .quorOldShm (0, -1)
void growthMarkGrown(Growth &g, SegmentLock &lock);  // the old one names its successor
void growthSwitch(Growth &g, SegmentLock &lock);     // mark cleared, lock given back, successor attached
void growthUndo(Growth &g, SegmentLock &lock);

// ---- list changes (the lock of the list held) ----------------------------------
// Every change is a sequence that a later lock holder can judge: an entry is
// appended behind the count before the count covers it, a reader count is
// one store, and a removal (the last entry moves into the gap) is announced
// in the intent record first, so that completeIntent (pid list) or
// completeStripeIntent (a stripe's entries) finishes it.  File entries are
// addressed by their index in the whole list: stripe s holds the indexes
// s * stripeCap to s * stripeCap + its count - 1.
// Appends entry to its stripe; false when the stripe is full.
bool appendFile(void *pShm, ShmStripe *stripes, const FileEntry &entry);
void appendPid(void *pShm, int32_t pid);
void removeFileAt(void *pShm, ShmStripe *stripes, int i);
void removePidAt(void *pShm, ShmControl *ctl, int i);
void completeIntent(void *pShm, ShmControl *ctl);
void completeStripeIntent(void *pShm, ShmStripe *stripes, int s);
// Removes every file entry of pid; the count removed (segment lock held).
int dropFilesOf(void *pShm, ShmStripe *stripes, int32_t pid);
// Drops one process: all its file entries and its places in the pid list
// (segment lock held).
int dropProcess(void *pShm, ShmControl *ctl, ShmStripe *stripes, int32_t pid);
// Drops every listed process that is not alive, with its file entries, and
// every file entry whose holder is not alive (segment lock held).  Returns
// the processes dropped.
int sweepDeadPids(void *pShm, ShmControl *ctl, ShmStripe *stripes);
// Drops the entries of stripe s whose holder is not alive (its lock held);
// the number dropped.
int sweepDeadEntries(void *pShm, ShmStripe *stripes, int s);

// ---- the files this process holds ---------------------------------------------
// Kept beside the segment so that a process whose registry was rebuilt
// registers again what it holds (under gmtShm).
struct HeldFile {
    uint64_t dwDev;
    uint64_t dwIno;
    int32_t nMode;     // QUOR_FAC_MODE_SHARED or _EXCLUSIVE
    int32_t nReaders;  // shared opens
};
extern std::vector<HeldFile> gHeldFiles;
void heldGranted(uint64_t dev, uint64_t ino, int mode);
void heldReleased(uint64_t dev, uint64_t ino);
// Registers the held files in the attached segment (segment lock held);
// a file another live process holds against it is reported.  Returns the
// number of conflicts.
int registerHeldFiles(void *pShm, ShmStripe *stripes);

// ---- the registry semaphore with gmtShm already held ----------------------------
int takeRegistrySemaphore();      // 0, or -1 (traced; a stuck set is reported)
int tryRegistrySemaphore();       // 0 taken, 1 busy, -1 error
void giveRegistrySemaphore();

// ---- recovery (quorshmrecov) -----------------------------------------------
// quorCleanupShm, also reporting the slot it used (-1 when removed at once).
// A slot written for a retirement that could not be completed is freed again.
int quorCleanupShmSlot(int nId, int nUid, int nReason, int *pnSlot);
// The attached segment's registry brought in line with .quorShm (registry
// lock held): follows growth, rejoins a registry that replaced it,
// records it again where .quorShm names nothing usable, rebuilds it when it
// is damaged.  1 usable (the attached segment is the recorded one), 0 not.
int reconcileAttached();
// A growth that a dead holder left half done in the attached segment is
// finished or undone (registry lock held, segment lock not).  1 or 0.
int finishInterruptedGrowth();

}  // namespace quorshm

#endif  // QUORSHM_INT_H
