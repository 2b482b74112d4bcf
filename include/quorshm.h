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
// Behind the lists each segment carries its control block (ShmControl): the
// robust lock that serialises every change of the segment, and the records
// that let whoever takes the lock after a holder died finish or undo that
// holder's change.  Records are judged by the liveness of their owner, so a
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
//   28+4P        4    file entries in use
//   32+4P        32F  FileEntry list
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
// Control block, at quorShmSize(P, F), right behind the tail guard (a
// segment is quorShmSize(P, F) + QUOR_SHM_CONTROL_SIZE bytes).  A segment
// without it (too short, or no magic) was made by an older build.
//   0    8  magic "QUORCTL" + NUL
//   8    4  version (1)
//   12   4  state: 0 current, 1 grown (nNext names the successor),
//           2 stale (replaced by a rebuilt registry, nNext names it)
//   16   4  successor segment id, -1 none
//   20   4  id of a successor the lock holder is building, -1 none
//   24   4  pid of the lock holder, 0 none (for messages only)
//   28   4  intent: 0 none, 1 removal from the file list, 2 from the pid list
//   32   4  intent: index of the entry removed
//   36   4  intent: index of the last entry (moved into its place)
//   40   8  st_dev of the temporary directory whose registry this is
//   48   8  st_ino of that directory
//   56   4  repairs after a holder died (count)
//   60   4  zero
//   64  64  the lock: a robust, process-shared pthread mutex
// ---------------------------------------------------------------------------
inline constexpr char QUOR_SHM_CONTROL_MAGIC[8] = "QUORCTL";
inline constexpr int QUOR_SHM_CONTROL_VERSION = 1;
inline constexpr int QUOR_SHM_CONTROL_SIZE = 128;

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

constexpr std::size_t quorShmSegmentSize(int nPids, int nFiles)
{
    return quorShmSize(nPids, nFiles) + QUOR_SHM_CONTROL_SIZE;
}
static_assert(quorShmSegmentSize(256, 512) == 17584);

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
// (a registry of an older build, or not a registry).
const ShmControl *quorShmControl(const void *pShm, std::size_t nSize);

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

// 1 when pid names a live process other than this one (kill 0 succeeds or EPERM).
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
