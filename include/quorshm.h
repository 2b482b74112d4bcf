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
#ifndef QUORSHM_H
#define QUORSHM_H

#include <cstddef>
#include <cstdint>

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
