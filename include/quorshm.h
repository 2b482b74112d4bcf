// quorshm.h - shared-memory process registry of a temporary directory and
// cross-process file-access control.
//
// Every process that uses one temporary directory with file locking on joins
// one System V segment listing the processes attached to it and every file
// they hold open for reading or writing.  The segment is anchored in record
// files of the temporary directory:
//   .quorShm        the current segment (one ShmRecord)
//   .quorPid        one PidRecord per process that joined it
//   .quorOldShm     retired segments, one ShmRecord per slot
//   .quorPid<slot>  the copy of .quorPid taken when slot's segment retired
//
// Layout and formats below are shared between processes and bind exactly.
// Behind the lists each segment carries its stripe records (ShmStripe) and
// its control block (ShmControl): the robust locks that serialise every
// change of the file list, stripe by stripe, and of the pid list and the
// segment's state, and the records that let whoever takes a lock after its
// holder died finish that holder's change.  Records are judged by the liveness of their owner, so a
// process killed at any instruction leaves nothing that stops the others.
#ifndef QUORSHM_H
#define QUORSHM_H

#include <cstddef>
#include <cstdint>
#include <pthread.h>

// ---------------------------------------------------------------------------
// Segment layout (machine byte order, 32-bit signed integers):
//   0            16   head guard "SHM_GUARD_ZONE_" + NUL
//   16           4    P  pid capacity
//   20           4    pids in use
//   24           4P   pid list
//   24+4P        4    F  file capacity
//   28+4P        4    file entries in use (0: the stripes count them)
//   32+4P        32F  FileEntry list, in QUOR_SHM_STRIPES stripes
//   32+4P+32F    16   tail guard
// ---------------------------------------------------------------------------
inline constexpr char QUOR_SHM_GUARD[16] = "SHM_GUARD_ZONE_";
inline constexpr int QUOR_SHM_GUARD_LEN = 16;
inline constexpr int QUOR_SHM_PID_STEP = 256;   // new segment and each pid growth
inline constexpr int QUOR_SHM_FILE_STEP = 512;  // new segment and each file growth
inline constexpr int QUOR_FILEENTRY_SIZE = 32;

constexpr std::size_t quorShmSize(int nPids, int nFiles)
{
    return 48u + 4u * static_cast<std::size_t>(nPids) + 32u * static_cast<std::size_t>(nFiles);
}
constexpr std::size_t quorShmPidCapOff() { return 16; }
constexpr std::size_t quorShmPidCountOff() { return 20; }
constexpr std::size_t quorShmPidListOff() { return 24; }
constexpr std::size_t quorShmFileCapOff(int nPids) { return 24u + 4u * static_cast<std::size_t>(nPids); }
constexpr std::size_t quorShmFileCountOff(int nPids) { return 28u + 4u * static_cast<std::size_t>(nPids); }
constexpr std::size_t quorShmFileListOff(int nPids) { return 32u + 4u * static_cast<std::size_t>(nPids); }
constexpr std::size_t quorShmTailOff(int nPids, int nFiles)
{
    return 32u + 4u * static_cast<std::size_t>(nPids) + 32u * static_cast<std::size_t>(nFiles);
}
static_assert(quorShmSize(256, 512) == 17456);
static_assert(quorShmTailOff(256, 512) == 17440);
static_assert(quorShmSize(512, 512) == 18480);
static_assert(quorShmFileCapOff(512) == 1048 + 1024);

// ---------------------------------------------------------------------------
// Stripes and control block (layout 2).  Behind the tail guard, from the next
// 128-byte boundary: QUOR_SHM_STRIPES stripe records of 128 bytes, then the
// control block (128 bytes), which is the segment's last 128 bytes.  A
// segment without a control block of this layout (too short, no magic, or
// another version) was made by another build and is never used as a
// registry by this one.
//
// The file list is split into stripes by the file's identity
// (quorShmStripeOf): stripe s owns the F/S places from s * F/S on, its
// entries first and the places behind them zero, and its record holds the
// count and the lock under which its entries change.  Requests for files
// of different stripes never touch the same memory.  The file count at
// 28 + 4P is 0: the counts are the stripes'.
// ---------------------------------------------------------------------------
inline constexpr int QUOR_SHM_STRIPES = 16;
inline constexpr int QUOR_SHM_STRIPE_SIZE = 128;
inline constexpr int QUOR_SHM_CONTROL_SIZE = 128;

constexpr std::size_t quorShmStripesOff(int nPids, int nFiles)
{
    return (quorShmSize(nPids, nFiles) + QUOR_SHM_STRIPE_SIZE - 1) / QUOR_SHM_STRIPE_SIZE * QUOR_SHM_STRIPE_SIZE;
}
constexpr std::size_t quorShmControlOff(int nPids, int nFiles)
{
    return quorShmStripesOff(nPids, nFiles) + static_cast<std::size_t>(QUOR_SHM_STRIPES) * QUOR_SHM_STRIPE_SIZE;
}
constexpr std::size_t quorShmSegmentSize(int nPids, int nFiles)
{
    return quorShmControlOff(nPids, nFiles) + QUOR_SHM_CONTROL_SIZE;
}
static_assert(quorShmStripesOff(256, 512) == 17536);
static_assert(quorShmControlOff(256, 512) == 19584);
static_assert(quorShmSegmentSize(256, 512) == 19712);
static_assert(QUOR_SHM_FILE_STEP % QUOR_SHM_STRIPES == 0);

// The stripe of a file (0 to QUOR_SHM_STRIPES - 1), from its device and
// inode: files made one after the other land in different stripes.
constexpr int quorShmStripeOf(uint64_t dwDev, uint64_t dwIno)
{
    const uint64_t h = dwIno ^ (dwIno >> 8) ^ (dwIno >> 24) ^ dwDev ^ (dwDev >> 8);
    return static_cast<int>(h % QUOR_SHM_STRIPES);
}

// Stripe record (128 bytes; its lock in the first 64):
//   0   64  the lock: a robust, process-shared pthread mutex
//   64  4   pid of the lock holder, 0 none (for messages and waiting takers)
//   68  4   entries in use in the stripe
//   72  4   intent: 0 none, 1 removal from the stripe's entries
//   76  4   intent: index (in the whole file list) of the entry removed
//   80  4   intent: index of the stripe's last entry (moved into its place)
//   84  4   repairs after a holder died (count)
//   88  40  zero
struct ShmStripe {
    union {
        pthread_mutex_t lock;
        unsigned char lockSpace[64];
    };
    int32_t nHolder;
    int32_t nCount;
    int32_t nIntentOp;
    int32_t nIntentIndex;
    int32_t nIntentLast;
    int32_t nRepairs;
    unsigned char zero[40];
};
static_assert(sizeof(ShmStripe) == QUOR_SHM_STRIPE_SIZE);
static_assert(offsetof(ShmStripe, nHolder) == 64 && offsetof(ShmStripe, nCount) == 68);
static_assert(offsetof(ShmStripe, nIntentOp) == 72 && offsetof(ShmStripe, nIntentLast) == 80);
static_assert(offsetof(ShmStripe, nRepairs) == 84);

// Control block, the segment's last 128 bytes:
//   0    8  magic "QUORCTL" + NUL
//   8    4  layout version (2; the layout without stripes was 1)
//   12   4  state: 0 current, 1 grown (nNext names the successor),
//           2 stale (replaced by a rebuilt registry, nNext names it)
//   16   4  successor segment id, -1 none
//   20   4  id of a successor the lock holder is building, -1 none
//   24   4  pid of the lock holder, 0 none (for messages only)
//   28   4  intent: 0 none, 2 removal from the pid list
//   32   4  intent: index of the entry removed
//   36   4  intent: index of the last entry (moved into its place)
//   40   8  st_dev of the temporary directory whose registry this is
//   48   8  st_ino of that directory
//   56   4  repairs after a holder died (count)
//   60   4  zero
//   64  64  the lock: a robust, process-shared pthread mutex
// The control lock serialises changes of the pid list and of the segment's
// state; whoever changes the state (grows, replaces or marks the segment)
// holds it and every stripe lock.
// ---------------------------------------------------------------------------
inline constexpr char QUOR_SHM_CONTROL_MAGIC[8] = "QUORCTL";
inline constexpr int QUOR_SHM_CONTROL_VERSION = 2;

inline constexpr int QUOR_SHM_STATE_CURRENT = 0;
inline constexpr int QUOR_SHM_STATE_GROWN = 1;
inline constexpr int QUOR_SHM_STATE_STALE = 2;

inline constexpr int QUOR_SHM_INTENT_NONE = 0;
inline constexpr int QUOR_SHM_INTENT_FILE = 1;
inline constexpr int QUOR_SHM_INTENT_PID = 2;

struct ShmControl {
    char szMagic[8];
    int32_t nVersion;
    int32_t nState;
    int32_t nNext;
    int32_t nBuilding;
    int32_t nHolder;
    int32_t nIntentOp;
    int32_t nIntentIndex;
    int32_t nIntentLast;
    uint64_t dwDirDev;
    uint64_t dwDirIno;
    int32_t nRepairs;
    int32_t nZero;
    union {
        pthread_mutex_t lock;
        unsigned char lockSpace[64];
    };
};
static_assert(sizeof(ShmControl) == QUOR_SHM_CONTROL_SIZE);
static_assert(offsetof(ShmControl, nState) == 12 && offsetof(ShmControl, nNext) == 16);
static_assert(offsetof(ShmControl, nBuilding) == 20 && offsetof(ShmControl, nHolder) == 24);
static_assert(offsetof(ShmControl, nIntentOp) == 28 && offsetof(ShmControl, nIntentLast) == 36);
static_assert(offsetof(ShmControl, dwDirDev) == 40 && offsetof(ShmControl, dwDirIno) == 48);
static_assert(offsetof(ShmControl, nRepairs) == 56 && offsetof(ShmControl, lock) == 64);
static_assert(sizeof(pthread_mutex_t) <= 64);

// Access modes of a FileEntry.
inline constexpr int QUOR_FAC_MODE_SHARED = 1;
inline constexpr int QUOR_FAC_MODE_EXCLUSIVE = 2;

// One file held by one process (32 bytes in the segment).  Kept as a value:
// read from and written to the segment with quorShmGetFile/quorShmPutFile.
struct FileEntry {
    int32_t nPid;       // 0  holder
    int32_t nZero;      // 4  always 0
    uint64_t dwDev;     // 8  st_dev
    uint64_t dwIno;     // 16 st_ino
    int32_t nReaders;   // 24 shared opens of this process (0 when exclusive)
    int32_t nMode;      // 28 1 shared, 2 exclusive
};
static_assert(sizeof(FileEntry) == 32);
static_assert(offsetof(FileEntry, dwDev) == 8 && offsetof(FileEntry, dwIno) == 16);
static_assert(offsetof(FileEntry, nReaders) == 24 && offsetof(FileEntry, nMode) == 28);

// Decoded segment header values.
struct ShmCounts {
    int nPidCap;
    int nPidCount;
    int nFileCap;
    int nFileCount;
};

// Accessors on a mapped segment that passed quorShmGuardsOk (no locking; the
// caller holds the registry lock).
ShmCounts quorShmCounts(const void *pShm);
FileEntry quorShmGetFile(const void *pShm, int nIndex);
void quorShmPutFile(void *pShm, int nIndex, const FileEntry &entry);
int32_t *quorShmPidList(void *pShm);
int32_t *quorShmPidCountPtr(void *pShm);
unsigned char *quorShmFileList(void *pShm);
int32_t *quorShmFileCountPtr(void *pShm);
// 1 when both guards hold the guard text and the capacities and counts fit a
// segment of nSize bytes.
int quorShmGuardsOk(const void *pShm, std::size_t nSize);
// The control block of a segment of nSize bytes, or nullptr when it has none
// of this layout (a registry of another build, or not a registry).
const ShmControl *quorShmControl(const void *pShm, std::size_t nSize);
// Its stripe records (QUOR_SHM_STRIPES of them), or nullptr likewise.
const ShmStripe *quorShmStripes(const void *pShm, std::size_t nSize);
// File entries in use in a segment of nSize bytes: the stripes' counts
// added up (0 without a control block of this layout).
int quorShmFilesInUse(const void *pShm, std::size_t nSize);

// ---------------------------------------------------------------------------
// Record files.  Numbers are "%d" and a NUL at the start of their field;
// bytes behind the NUL are not significant; bytes not named are NUL.
// ---------------------------------------------------------------------------
inline constexpr int QUOR_SHMREC_SIZE = 30;
inline constexpr int QUOR_PIDREC_SIZE = 24;

// ShmRecord (30 bytes): 0 flag 'Y'/'N', 2 '|', 3 value (2), 5 '|',
// 6 uid (11), 17 '|', 18 segment id (11), 29 '\n'.
struct ShmRecord {
    char cInUse;   // 'Y' or 'N'
    int nValue;    // 0 current; retired: 1 grown, 2 stale or corrupt
    int nUid;
    int nShmId;
};
// PidRecord (24 bytes): 0 uid (11), 11 '|', 12 pid (11), 23 '\n'.
struct PidRecord {
    int nUid;
    int nPid;
};

inline constexpr ShmRecord QUOR_EMPTY_SHMREC = {'N', 0, -1, -1};
inline constexpr PidRecord QUOR_EMPTY_PIDREC = {-1, -1};

// Codecs: encode returns 0, or -1 when a number does not fit its field.
int quorEncodeShmRecord(const ShmRecord &rec, unsigned char out[QUOR_SHMREC_SIZE]);
ShmRecord quorDecodeShmRecord(const unsigned char in[QUOR_SHMREC_SIZE]);
int quorEncodePidRecord(const PidRecord &rec, unsigned char out[QUOR_PIDREC_SIZE]);
PidRecord quorDecodePidRecord(const unsigned char in[QUOR_PIDREC_SIZE]);

// Retirement reasons kept in the value of a .quorOldShm slot.
inline constexpr int QUOR_RETIRED_GROWN = 1;
inline constexpr int QUOR_RETIRED_STALE = 2;

// Growth reasons of growShm.
inline constexpr int QUOR_GROW_PIDS = 7;
inline constexpr int QUOR_GROW_FILES = 8;
inline constexpr int QUOR_GROW_BOTH = 9;

// ---------------------------------------------------------------------------
// Process state of the registry.
// ---------------------------------------------------------------------------
extern int gnShmID;          // attached segment, -1 none
extern void *gpShm;          // its address, null none
extern int gbShmIsLocked;    // in-use flag as last read or set
extern int gnQuorShmExist;   // 1 after a join, 0 after the last process removed the segment

// ---------------------------------------------------------------------------
// Record-file operations (1 success, 0 failure unless noted).  All run under
// the registry lock, which the callers take.
// ---------------------------------------------------------------------------
int quorIOShm(int nMode, ShmRecord *pRecord);
int quorIOShmUpdate(int nMode, int *pnFlag);
int quorUpdUidInShmFile(int nUid);
int quorResetCurrShmFiles();
int quorPidFileIO(int nMode);
int quorPidsAreAlive(int fd, int nSlot, int *pbAlive);
int quorCheckPidFileSameUid(int *pbSame, int *pnOtherUid);
int quorNewSlotOldShm(int fd, int *pnSlot);
int quorWriteStaleInfo(int fd, const ShmRecord &record, int nSlot);
int quorSaveStaleInfo(const ShmRecord &record);            // slot or -1
int quorOpenPidRecno(int nSlot, int *pfd);
int quorMovePidInfo(int nSlot);
int quorIOCopyFile(int fdSource, int fdDestination, int bAppend);
long quorIOWrite(int fd, const void *pData, std::size_t nLength);  // length or -1
// Removes from .quorPid the records of processes that are no longer alive
// and repeated records of one process (1, or 0 when it cannot be read or
// written); the number removed goes to *pnRemoved when it is given.
int quorSweepPidFile(int *pnRemoved);

// 1 when pid names a live process other than this one (kill 0 succeeds or
// EPERM, and it is not a process that ended and is not yet reaped).
int quorPidIsAliveOther(int nPid);

// ---------------------------------------------------------------------------
// Segment operations.
// ---------------------------------------------------------------------------
int quorMakeShm(std::size_t *pnSize);                 // 1 or 0
int quorInitShm(std::size_t nSize);                   // 1 or 0
int growShm(int nReason, int bAddOwnPid, const FileEntry *pNewEntry);  // 0 or failure code
int quorCheckForShmCorruption(int *pnId, int *pnUid, int *pbCorrupt);
int removeShmFilesForOldPID(unsigned char *pEntries, int32_t *pnCount, int nPid, int *pnRemoved);
int quorCleanShmPIDList(int32_t *pPids, int32_t *pnCount, int *pnRemoved);
int quorUpdateShmList(int nMode);                     // 0 or -1
int quorDeleteOldPIDs();                              // 0 or -1
int quorAttachToShm();                                // 0 or -1
int quorViewShmList();                                // 0 or -1

// ---------------------------------------------------------------------------
// Join, leave, verification and recovery (0 or a status code).
// ---------------------------------------------------------------------------
int openShm();
int closeShm(int bFull);
int quorVerifyShm(int *pnId, int *pnUid);
int quorVerifyShmRuntime(int bCorrupt, int nId, int nUid);
int quorCleanupCorruptedShm(int nId, int nUid);
int quorCleanupShm(int nId, int nUid, int nReason);
int quorRemoveShm(int nSlot, int nId, int nUid, int *pbRemoved);
int quorCheckOldShm(int nMode, int *pnReason);
int quorCheckForInvalidShm(int *pbCorrupt, int *pnId, int *pnUid);

// ---------------------------------------------------------------------------
// Cross-process file-access control.
// ---------------------------------------------------------------------------
inline constexpr int QUOR_FAC_SHARED = 1;     // command: read
inline constexpr int QUOR_FAC_EXCLUSIVE = 2;  // command: write
inline constexpr int QUOR_FAC_RELEASE = 3;    // command: release
inline constexpr int QUOR_FAC_GRANTED = 4;    // result (release: nothing registered)
inline constexpr int QUOR_FAC_RELEASED = 5;
inline constexpr int QUOR_FAC_IN_USE = 6;

// quorFAC(fd, command, &result, path): 0 when *pnResult is valid, -1 on
// failure.  The file is the one open on fd (device and inode); path is
// accepted for the caller's messages and not used.
int quorFAC(int fd, int nCommand, int *pnResult, const char *pszPath);

#endif  // QUORSHM_H
