// quorshm.cpp - shared-memory process registry of a temporary directory:
// the segment, its record files, join/leave/verification/recovery, and the
// cross-process file-access control quorFAC.
//
// Every function here runs under the registry lock (gmtShm, then the
// process semaphore of project 711); openShm, closeShm and quorFAC take it.
#include "quorshm.h"

#include "ldebug.h"
#include "quorsem.h"
#include "quorutil.h"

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
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

int gnShmID = -1;
void *gpShm = nullptr;
int gbShmIsLocked = 0;
int gnQuorShmExist = 0;

namespace {

const char kSource[] = "quorshm";
const char kShmFile[] = ".quorShm";
const char kPidFile[] = ".quorPid";
const char kOldShmFile[] = ".quorOldShm";

// Size of the attached segment (from IPC_STAT at attach time); every access
// to the segment is bounded by it.
std::size_t gnShmSize = 0;
// The own PidRecord is in .quorPid (added at the first join, removed at leave).
int gbShmPidRecorded = 0;
// The join running now has set the in-use flag (and not yet cleared it).
bool gbJoinMarkedInUse = false;

void trace(long line, long error, const char *message, const char *data = nullptr)
{
    fnDoDebug(kSource, line, error, message, data, 1);
}
#define QTRACE(err, msg) trace(__LINE__, (err), (msg))
#define QTRACED(err, msg, data) trace(__LINE__, (err), (msg), (data))

template <typename... A>
void tracef(long line, long error, const char *fmt, A... args)
{
    char text[512];
    std::snprintf(text, sizeof text, fmt, args...);
    trace(line, error, text);
}
#define QTRACEF(err, ...) tracef(__LINE__, (err), __VA_ARGS__)

// ---- raw file I/O ----------------------------------------------------------

long fileSize(int fd)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return -1;
    return static_cast<long>(st.st_size);
}

// Reads exactly len bytes at off; interrupted reads are retried.
bool readFull(int fd, void *buf, std::size_t len, off_t off)
{
    auto *p = static_cast<unsigned char *>(buf);
    while (len > 0) {
        ssize_t n = pread(fd, p, len, off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<std::size_t>(n);
        off += n;
    }
    return true;
}

bool writeFull(int fd, const void *buf, std::size_t len, off_t off)
{
    auto *p = static_cast<const unsigned char *>(buf);
    while (len > 0) {
        ssize_t n = pwrite(fd, p, len, off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<std::size_t>(n);
        off += n;
    }
    return true;
}

// The whole file; false when it cannot be stat'ed or read.
bool readAll(int fd, std::vector<unsigned char> &out)
{
    long size = fileSize(fd);
    if (size < 0)
        return false;
    out.assign(static_cast<std::size_t>(size), 0);
    return size == 0 || readFull(fd, out.data(), out.size(), 0);
}

// ---- record codecs ---------------------------------------------------------

int putNum(unsigned char *field, int width, int value)
{
    char text[16];
    int n = std::snprintf(text, sizeof text, "%d", value);
    if (n < 0 || n >= width)
        return -1;
    std::memset(field, 0, static_cast<std::size_t>(width));
    std::memcpy(field, text, static_cast<std::size_t>(n));
    return 0;
}

int getNum(const unsigned char *field, int width)
{
    char text[16] = {};
    std::memcpy(text, field, static_cast<std::size_t>(width));
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (end == text || errno != 0 || v < INT_MIN || v > INT_MAX)
        return -1;
    return static_cast<int>(v);
}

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

// Drops one dead holder: all its file entries and its place in the pid list.
void dropDeadHolder(void *pShm, int pid)
{
    int removed = 0;
    removeShmFilesForOldPID(quorShmFileList(pShm), quorShmFileCountPtr(pShm), pid, &removed);
    int32_t *pids = quorShmPidList(pShm);
    int32_t *count = quorShmPidCountPtr(pShm);
    for (int i = 0; i < *count; ++i) {
        if (pids[i] == pid) {
            removePidAt(pShm, i);
            break;
        }
    }
    char text[96];
    std::snprintf(text, sizeof text, "%d (files %d)", pid, removed);
    QTRACED(0, "Info - quorFAC(); Dropped Dead Holder, Pid: ", text);
}

int openRecordFile(const char *name)
{
    int fd = fnOpenShmFile(name);
    if (fd < 0)
        QTRACED(errno, "Error - quorshm: Unable To Open Registry File: ", name);
    return fd;
}

void closeRecordFile(int *fd)
{
    if (*fd >= 0)
        fnCloseShmFile(fd);
    *fd = -1;
}

int quorCleanupShmSlot(int nId, int nUid, int nReason, int *pnSlot);

}  // namespace

// ===========================================================================
// Segment accessors and record codecs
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

int quorEncodeShmRecord(const ShmRecord &rec, unsigned char out[QUOR_SHMREC_SIZE])
{
    std::memset(out, 0, QUOR_SHMREC_SIZE);
    out[0] = static_cast<unsigned char>(rec.cInUse == 'Y' ? 'Y' : 'N');
    out[2] = '|';
    out[5] = '|';
    out[17] = '|';
    out[29] = '\n';
    if (putNum(out + 3, 2, rec.nValue) != 0 || putNum(out + 6, 11, rec.nUid) != 0 ||
        putNum(out + 18, 11, rec.nShmId) != 0)
        return -1;
    return 0;
}

ShmRecord quorDecodeShmRecord(const unsigned char in[QUOR_SHMREC_SIZE])
{
    ShmRecord r;
    r.cInUse = static_cast<char>(in[0]);
    r.nValue = getNum(in + 3, 2);
    r.nUid = getNum(in + 6, 11);
    r.nShmId = getNum(in + 18, 11);
    return r;
}

int quorEncodePidRecord(const PidRecord &rec, unsigned char out[QUOR_PIDREC_SIZE])
{
    std::memset(out, 0, QUOR_PIDREC_SIZE);
    out[11] = '|';
    out[23] = '\n';
    if (putNum(out, 11, rec.nUid) != 0 || putNum(out + 12, 11, rec.nPid) != 0)
        return -1;
    return 0;
}

PidRecord quorDecodePidRecord(const unsigned char in[QUOR_PIDREC_SIZE])
{
    PidRecord r;
    r.nUid = getNum(in, 11);
    r.nPid = getNum(in + 12, 11);
    return r;
}

int quorPidIsAliveOther(int nPid)
{
    // kill(0) and kill(-n) address process groups: never a holder.
    if (nPid <= 0 || nPid == gpidNo)
        return 0;
    if (kill(nPid, 0) == 0)
        return 1;
    return errno == EPERM ? 1 : 0;
}

// ===========================================================================
// Record-file operations
// ===========================================================================

int quorIOShm(int nMode, ShmRecord *pRecord)
{
    if (pRecord == nullptr || (nMode != 0 && nMode != 1)) {
        QTRACE(0, "Error - quorIOShm(): Invalid Argument.");
        return 0;
    }
    if (ghQuorShm == -1) {
        QTRACEF(0, "Error - quorIOShm(): Shm ID File Not Open: %s", kShmFile);
        return 0;
    }
    long size = fileSize(ghQuorShm);
    if (size < 0) {
        QTRACEF(errno, "Error - quorIOShm(): Unable To Stat Shm ID File: %s", kShmFile);
        return 0;
    }
    unsigned char buf[QUOR_SHMREC_SIZE];
    if (size == 0) {
        quorEncodeShmRecord(QUOR_EMPTY_SHMREC, buf);
        if (!writeFull(ghQuorShm, buf, sizeof buf, 0)) {
            QTRACEF(errno, "Error - quorIOShm(): Unable To Initialise Shm ID File: %s", kShmFile);
            return 0;
        }
    }
    if (nMode == 1) {
        if (!readFull(ghQuorShm, buf, sizeof buf, 0)) {
            QTRACEF(errno, "Error - quorIOShm(): Unable To Read Shm ID File: %s", kShmFile);
            return 0;
        }
        *pRecord = quorDecodeShmRecord(buf);
        gbShmIsLocked = buf[0] == 'N' ? 0 : 1;
        return 1;
    }
    ShmRecord rec = *pRecord;
    rec.cInUse = gbShmIsLocked == 1 ? 'Y' : 'N';
    if (quorEncodeShmRecord(rec, buf) != 0) {
        QTRACEF(0, "Error - quorIOShm(): Record Does Not Fit Shm ID File: %s", kShmFile);
        return 0;
    }
    if (!writeFull(ghQuorShm, buf, sizeof buf, 0)) {
        QTRACEF(errno, "Error - quorIOShm(): Unable To Write Shm ID File: %s", kShmFile);
        return 0;
    }
    return 1;
}

int quorIOShmUpdate(int nMode, int *pnFlag)
{
    if ((nMode != 0 && nMode != 1) || pnFlag == nullptr || (nMode == 0 && *pnFlag != 0 && *pnFlag != 1)) {
        QTRACE(0, "Error - quorIOShmUpdate(): Invalid Argument.");
        return 0;
    }
    if (ghQuorShm == -1) {
        QTRACEF(0, "Error - quorIOShmUpdate(): Shm ID File Not Open: %s", kShmFile);
        return 0;
    }
    long size = fileSize(ghQuorShm);
    if (size < 0) {
        QTRACEF(errno, "Error - quorIOShmUpdate(): Unable To Stat Shm ID File: %s", kShmFile);
        return 0;
    }
    if (size == 0) {
        QTRACEF(0, "Error - quorIOShmUpdate(): Empty Shm ID File: %s", kShmFile);
        return 0;
    }
    unsigned char c;
    if (nMode == 1) {
        if (!readFull(ghQuorShm, &c, 1, 0)) {
            QTRACEF(errno, "Error - quorIOShmUpdate(): Unable To Read Shm ID File: %s", kShmFile);
            return 0;
        }
        *pnFlag = c == 'N' ? 0 : 1;
        return 1;
    }
    c = *pnFlag == 1 ? 'Y' : 'N';
    if (!writeFull(ghQuorShm, &c, 1, 0)) {
        QTRACEF(errno, "Error - quorIOShmUpdate(): Unable To Write Shm ID File: %s", kShmFile);
        return 0;
    }
    return 1;
}

int quorUpdUidInShmFile(int nUid)
{
    if (nUid == -1) {
        QTRACE(0, "Error - quorUpdUidInShmFile(): Invalid Uid -1.");
        return 0;
    }
    long size = fileSize(ghQuorShm);
    if (size < 0) {
        QTRACEF(errno, "Error - quorUpdUidInShmFile(): Unable To Stat Shm ID File: %s", kShmFile);
        return 0;
    }
    if (size < QUOR_SHMREC_SIZE) {
        QTRACEF(0, "Error - quorUpdUidInShmFile(): Empty Shm ID File: %s", kShmFile);
        return 0;
    }
    unsigned char field[11];
    if (putNum(field, 11, nUid) != 0 || !writeFull(ghQuorShm, field, sizeof field, 6)) {
        QTRACEF(errno, "Error - quorUpdUidInShmFile(): Unable To Write Shm ID File: %s", kShmFile);
        return 0;
    }
    return 1;
}

int quorResetCurrShmFiles()
{
    unsigned char shm[QUOR_SHMREC_SIZE];
    unsigned char pid[QUOR_PIDREC_SIZE];
    quorEncodeShmRecord(QUOR_EMPTY_SHMREC, shm);
    quorEncodePidRecord(QUOR_EMPTY_PIDREC, pid);
    if (ghQuorShm == -1 || ftruncate(ghQuorShm, 0) != 0 || !writeFull(ghQuorShm, shm, sizeof shm, 0)) {
        QTRACEF(errno, "Error - quorResetCurrShmFiles(): Unable To Reset %s", kShmFile);
        return 0;
    }
    gbShmIsLocked = 0;
    if (ghQuorPid == -1 || ftruncate(ghQuorPid, 0) != 0 || !writeFull(ghQuorPid, pid, sizeof pid, 0)) {
        QTRACEF(errno, "Error - quorResetCurrShmFiles(): Unable To Reset %s", kPidFile);
        return 0;
    }
    gbShmPidRecorded = 0;
    return 1;
}

int quorPidFileIO(int nMode)
{
    if (nMode != 1 && nMode != 2) {
        QTRACEF(0, "Error - quorPidFileIO(): Invalid Mode: %d", nMode);
        return 0;
    }
    std::vector<unsigned char> data;
    if (ghQuorPid == -1 || !readAll(ghQuorPid, data)) {
        QTRACEF(errno, "Error - quorPidFileIO(): Unable To Read %s", kPidFile);
        return 0;
    }
    const std::size_t nRec = data.size() / QUOR_PIDREC_SIZE;
    unsigned char own[QUOR_PIDREC_SIZE];
    unsigned char empty[QUOR_PIDREC_SIZE];
    if (quorEncodePidRecord(PidRecord{gnUidNo, gpidNo}, own) != 0) {
        QTRACE(0, "Error - quorPidFileIO(): Own Record Does Not Fit.");
        return 0;
    }
    quorEncodePidRecord(QUOR_EMPTY_PIDREC, empty);

    if (nMode == 1) {
        bool onlyEmpty = nRec == 1 && quorDecodePidRecord(data.data()).nPid == -1;
        if (nRec == 0 || onlyEmpty) {
            if (ftruncate(ghQuorPid, 0) != 0 || !writeFull(ghQuorPid, own, sizeof own, 0)) {
                QTRACEF(errno, "Error - quorPidFileIO(): Unable To Write %s", kPidFile);
                return 0;
            }
            return 1;
        }
        // Append behind the last whole record (a torn tail is overwritten).
        off_t end = static_cast<off_t>(nRec * QUOR_PIDREC_SIZE);
        if (!writeFull(ghQuorPid, own, sizeof own, end) || ftruncate(ghQuorPid, end + QUOR_PIDREC_SIZE) != 0) {
            QTRACEF(errno, "Error - quorPidFileIO(): Unable To Append To %s", kPidFile);
            return 0;
        }
        return 1;
    }

    if (nRec == 0) {
        if (ftruncate(ghQuorPid, 0) != 0 || !writeFull(ghQuorPid, empty, sizeof empty, 0))
            QTRACEF(errno, "Error - quorPidFileIO(): Unable To Write %s", kPidFile);
        QTRACEF(0, "Error - quorPidFileIO(): Empty File: %s", kPidFile);
        return 0;
    }
    for (std::size_t i = 0; i < nRec; ++i) {
        if (quorDecodePidRecord(data.data() + i * QUOR_PIDREC_SIZE).nPid != gpidNo)
            continue;
        bool ok;
        if (nRec == 1) {
            ok = ftruncate(ghQuorPid, 0) == 0 && writeFull(ghQuorPid, empty, sizeof empty, 0);
        } else {
            const unsigned char *last = data.data() + (nRec - 1) * QUOR_PIDREC_SIZE;
            ok = (i == nRec - 1 ||
                  writeFull(ghQuorPid, last, QUOR_PIDREC_SIZE, static_cast<off_t>(i * QUOR_PIDREC_SIZE))) &&
                 ftruncate(ghQuorPid, static_cast<off_t>((nRec - 1) * QUOR_PIDREC_SIZE)) == 0;
        }
        if (!ok) {
            QTRACEF(errno, "Error - quorPidFileIO(): Unable To Remove Own Record From %s", kPidFile);
            return 0;
        }
        return 1;
    }
    return 1;
}

int quorPidsAreAlive(int fd, int nSlot, int *pbAlive)
{
    char name[32];
    if (nSlot == -1)
        std::snprintf(name, sizeof name, "%s", kPidFile);
    else
        std::snprintf(name, sizeof name, "%s%d", kPidFile, nSlot);
    if (pbAlive == nullptr) {
        QTRACE(0, "Error - quorPidsAreAlive(): Invalid Argument.");
        return 0;
    }
    *pbAlive = 0;
    std::vector<unsigned char> data;
    if (fd < 0 || !readAll(fd, data)) {
        QTRACEF(errno, "Error - quorPidsAreAlive(): Unable To Read %s", name);
        return 0;
    }
    if (data.empty()) {
        QTRACEF(0, "Error - quorPidsAreAlive(): Empty File: %s", name);
        return 0;
    }
    for (std::size_t i = 0; i + QUOR_PIDREC_SIZE <= data.size(); i += QUOR_PIDREC_SIZE) {
        if (quorPidIsAliveOther(quorDecodePidRecord(data.data() + i).nPid)) {
            *pbAlive = 1;
            break;
        }
    }
    return 1;
}

int quorCheckPidFileSameUid(int *pbSame, int *pnOtherUid)
{
    if (pbSame == nullptr || pnOtherUid == nullptr) {
        QTRACE(0, "Error - quorCheckPidFileSameUid(): Invalid Argument.");
        return 0;
    }
    *pbSame = 0;
    *pnOtherUid = -1;
    std::vector<unsigned char> data;
    if (ghQuorPid == -1 || !readAll(ghQuorPid, data)) {
        QTRACEF(errno, "Error - quorCheckPidFileSameUid(): Unable To Read %s", kPidFile);
        return 0;
    }
    if (data.empty()) {
        QTRACEF(0, "Error - quorCheckPidFileSameUid(): Empty File: %s", kPidFile);
        return 0;
    }
    for (std::size_t i = 0; i + QUOR_PIDREC_SIZE <= data.size(); i += QUOR_PIDREC_SIZE) {
        PidRecord r = quorDecodePidRecord(data.data() + i);
        if (r.nPid == gpidNo || r.nPid == -1)
            continue;
        if (r.nUid == gnUidNo) {
            *pbSame = 1;
            return 1;
        }
        *pnOtherUid = r.nUid;
    }
    if (*pnOtherUid == -1)
        QTRACEF(0, "Info - quorCheckPidFileSameUid(): No Process Of Another User In %s", kPidFile);
    return 1;
}

int quorNewSlotOldShm(int fd, int *pnSlot)
{
    if (pnSlot == nullptr) {
        QTRACE(0, "Error - quorNewSlotOldShm(): Invalid Argument.");
        return 0;
    }
    std::vector<unsigned char> data;
    if (fd < 0 || !readAll(fd, data)) {
        QTRACEF(errno, "Error - quorNewSlotOldShm(): Unable To Read %s", kOldShmFile);
        return 0;
    }
    const int nSlots = static_cast<int>(data.size() / QUOR_SHMREC_SIZE);
    for (int i = 0; i < nSlots; ++i) {
        if (quorDecodeShmRecord(data.data() + static_cast<std::size_t>(i) * QUOR_SHMREC_SIZE).nShmId == -1) {
            *pnSlot = i;
            return 1;
        }
    }
    *pnSlot = nSlots;
    return 1;
}

int quorWriteStaleInfo(int fd, const ShmRecord &record, int nSlot)
{
    ShmRecord r = record;
    r.cInUse = 'N';
    unsigned char buf[QUOR_SHMREC_SIZE];
    if (nSlot < 0 || fd < 0 || quorEncodeShmRecord(r, buf) != 0 ||
        !writeFull(fd, buf, sizeof buf, static_cast<off_t>(nSlot) * QUOR_SHMREC_SIZE)) {
        QTRACEF(errno, "Error - quorWriteStaleInfo(): Unable To Write Slot %d Of %s", nSlot, kOldShmFile);
        return 0;
    }
    return 1;
}

int quorSaveStaleInfo(const ShmRecord &record)
{
    int fd = openRecordFile(kOldShmFile);
    if (fd < 0)
        return -1;
    int slot = -1;
    if (!quorNewSlotOldShm(fd, &slot) || !quorWriteStaleInfo(fd, record, slot))
        slot = -1;
    closeRecordFile(&fd);
    return slot;
}

int quorOpenPidRecno(int nSlot, int *pfd)
{
    if (pfd == nullptr || nSlot < 0) {
        QTRACE(0, "Error - quorOpenPidRecno(): Invalid Argument.");
        return 0;
    }
    char name[32];
    std::snprintf(name, sizeof name, "%s%d", kPidFile, nSlot);
    *pfd = openRecordFile(name);
    if (*pfd < 0)
        return 0;
    if (fchmod(*pfd, 0666) != 0)
        QTRACED(errno, "Error - quorOpenPidRecno(): Unable To Set Mode Of: ", name);
    return 1;
}

int quorMovePidInfo(int nSlot)
{
    if (nSlot == -1) {
        QTRACE(0, "Error - quorMovePidInfo(): Invalid Slot -1.");
        return 0;
    }
    int fd = -1;
    if (!quorOpenPidRecno(nSlot, &fd))
        return 0;
    unsigned char first[QUOR_PIDREC_SIZE];
    long size = fileSize(fd);
    if (size < 0) {
        QTRACEF(errno, "Error - quorMovePidInfo(): Unable To Stat %s%d", kPidFile, nSlot);
        closeRecordFile(&fd);
        return 0;
    }
    if (size >= QUOR_PIDREC_SIZE) {
        if (!readFull(fd, first, sizeof first, 0)) {
            QTRACEF(errno, "Error - quorMovePidInfo(): Unable To Read %s%d", kPidFile, nSlot);
            closeRecordFile(&fd);
            return 0;
        }
        if (quorDecodePidRecord(first).nPid != -1) {
            QTRACEF(0, "Error - quorMovePidInfo(): %s%d Still Names A Process.", kPidFile, nSlot);
            closeRecordFile(&fd);
            return 0;
        }
    }
    int ok = quorIOCopyFile(ghQuorPid, fd, 0);
    closeRecordFile(&fd);
    return ok;
}

int quorIOCopyFile(int fdSource, int fdDestination, int bAppend)
{
    if (fdSource < 0 || fdDestination < 0) {
        QTRACE(0, "Error - quorIOCopyFile(): Invalid Descriptor.");
        return 0;
    }
    if (bAppend != 1 && ftruncate(fdDestination, 0) != 0) {
        QTRACE(errno, "Error - quorIOCopyFile(): Unable To Truncate Destination.");
        return 0;
    }
    if (lseek(fdSource, 0, SEEK_SET) < 0 || lseek(fdDestination, 0, SEEK_END) < 0) {
        QTRACE(errno, "Error - quorIOCopyFile(): Unable To Seek.");
        return 0;
    }
    unsigned char block[512];
    for (;;) {
        ssize_t n = read(fdSource, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            QTRACE(errno, "Error - quorIOCopyFile(): Unable To Read Source.");
            return 0;
        }
        if (n == 0)
            return 1;
        if (quorIOWrite(fdDestination, block, static_cast<std::size_t>(n)) != n) {
            QTRACE(errno, "Error - quorIOCopyFile(): Unable To Write Destination.");
            return 0;
        }
    }
}

long quorIOWrite(int fd, const void *pData, std::size_t nLength)
{
    auto *p = static_cast<const unsigned char *>(pData);
    std::size_t done = 0;
    while (done < nLength) {
        ssize_t n = write(fd, p + done, nLength - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            QTRACE(errno, "Error - quorIOWrite(): Write Failed.");
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(nLength);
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

// ===========================================================================
// Join, leave, verification and recovery
// ===========================================================================

namespace {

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

// The in-use flag of a file-access request.  It is set ('Y') before the
// request's first change of the registry and cleared after its last, so a
// crash inside a change is found by the next verification; a request that
// changes nothing (a refusal, a release of nothing) writes no flag.
struct InUseMark {
    bool wasSet = false;  // the flag as read at the start
    bool set = false;     // this request set it
};

bool writeInUseByte(char c)
{
    ssize_t n;
    do {
        n = pwrite(ghQuorShm, &c, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

// Before a change: false (traced) when the flag cannot be set.
bool markChanging(InUseMark &m)
{
    if (m.set)
        return true;
    gbShmIsLocked = 1;
    if (!m.wasSet && !writeInUseByte('Y')) {
        QTRACE(errno, "Error - quorFAC(); Unable To Set Shm 'InUse' Status.");
        return false;
    }
    m.set = true;
    return true;
}

// .quorShm in one read: the record and its in-use byte.  An empty or short
// file takes the full road (which writes the empty record first).
bool readShmRecord(ShmRecord *rec, bool *inUse)
{
    unsigned char buf[QUOR_SHMREC_SIZE];
    ssize_t n = -1;
    if (ghQuorShm != -1) {
        do {
            n = pread(ghQuorShm, buf, sizeof buf, 0);
        } while (n < 0 && errno == EINTR);
    }
    if (n == static_cast<ssize_t>(sizeof buf)) {
        *rec = quorDecodeShmRecord(buf);
        *inUse = buf[0] != 'N';
        gbShmIsLocked = *inUse ? 1 : 0;
        return true;
    }
    if (!quorIOShm(1, rec))
        return false;
    *inUse = gbShmIsLocked == 1;
    return true;
}

int doQuorFAC(const struct stat &st, int nCommand, int *pnResult, InUseMark &mark)
{
    ShmRecord rec;
    if (!readShmRecord(&rec, &mark.wasSet))
        return -1;
    if (rec.nShmId == -1) {
        QTRACE(0, "Error - quorFAC(); .quorShm Found To Be Empty.");
        return -1;
    }
    if (gpShm == nullptr || rec.nShmId != gnShmID) {
        if (gpShm != nullptr && shmdt(gpShm) != 0) {
            QTRACE(errno, "Error - quorFAC(); shmdt");
            return -1;
        }
        gpShm = nullptr;
        gnShmSize = 0;
        std::size_t size = 0;
        void *p = attachSegment(rec.nShmId, &size);
        if (p == nullptr) {
            QTRACE(errno, "Error - quorFAC() - Cannot Attach To New Shared Memory.");
            gnShmID = -1;
            return -1;
        }
        gnShmID = rec.nShmId;
        gpShm = p;
        gnShmSize = size;
    }
    if (!quorShmGuardsOk(gpShm, gnShmSize)) {
        ShmCounts c;
        if (boundedCounts(gpShm, gnShmSize, &c) && c.nFileCount > c.nFileCap && c.nFileCap > 0)
            QTRACEF(0, "Error - quorFAC(); File List Count: %ld, is greater than Size: %ld.",
                    static_cast<long>(c.nFileCount), static_cast<long>(c.nFileCap));
        QTRACE(0, "Error - quorFAC(): Detected Corrupted Shared Memory.");
        return -1;
    }
    if (nCommand < QUOR_FAC_SHARED || nCommand > QUOR_FAC_RELEASE) {
        QTRACEF(0, "Error - quorFAC(); Invalid Command: %ld", static_cast<long>(nCommand));
        return -1;
    }
    const uint64_t dev = static_cast<uint64_t>(st.st_dev);
    const uint64_t ino = static_cast<uint64_t>(st.st_ino);

    if (nCommand == QUOR_FAC_RELEASE) {
        *pnResult = QUOR_FAC_GRANTED;
        const int count = *quorShmFileCountPtr(gpShm);
        for (int i = 0; i < count; ++i) {
            FileEntry e = quorShmGetFile(gpShm, i);
            if (e.dwDev != dev || e.dwIno != ino || e.nPid != gpidNo)
                continue;
            if (!markChanging(mark))
                return -1;
            if (e.nMode == QUOR_FAC_MODE_SHARED && e.nReaders - 1 > 0) {
                --e.nReaders;
                quorShmPutFile(gpShm, i, e);
            } else {
                FileEntry last = quorShmGetFile(gpShm, count - 1);
                quorShmPutFile(gpShm, i, last);
                quorShmPutFile(gpShm, count - 1, FileEntry{});
                --*quorShmFileCountPtr(gpShm);
            }
            *pnResult = QUOR_FAC_RELEASED;
            return 0;
        }
        QTRACE(0, "Error - quorFAC(); File Not Deleted From List.");
        QTRACEF(0, "Error - quorFAC(); File - Device: [%lx], Inode: [%lx].", static_cast<unsigned long>(dev),
                static_cast<unsigned long>(ino));
        return 0;
    }

    // Grant or refuse.  A refusal by a holder that died is not final: the
    // dead holder is dropped (all its entries and its pid) and the request
    // is looked at again, so a crashed process never blocks the others.
    for (;;) {
        const int count = *quorShmFileCountPtr(gpShm);
        int own = -1;
        int deadHolder = 0;
        bool held = false;
        for (int i = 0; i < count; ++i) {
            FileEntry e = quorShmGetFile(gpShm, i);
            if (e.dwDev != dev || e.dwIno != ino)
                continue;
            if (nCommand == QUOR_FAC_EXCLUSIVE || e.nMode == QUOR_FAC_MODE_EXCLUSIVE) {
                if (e.nPid != gpidNo && !quorPidIsAliveOther(e.nPid)) {
                    deadHolder = e.nPid;
                    break;
                }
                held = true;
            } else if (e.nPid == gpidNo) {
                own = i;
            }
        }
        if (deadHolder != 0) {
            if (!markChanging(mark))
                return -1;
            dropDeadHolder(gpShm, deadHolder);
            continue;
        }
        if (held) {
            *pnResult = QUOR_FAC_IN_USE;
            return 0;
        }
        if (own != -1) {
            if (!markChanging(mark))
                return -1;
            FileEntry e = quorShmGetFile(gpShm, own);
            ++e.nReaders;
            quorShmPutFile(gpShm, own, e);
            *pnResult = QUOR_FAC_GRANTED;
            return 0;
        }
        break;
    }

    FileEntry entry{};
    entry.nPid = gpidNo;
    entry.dwDev = dev;
    entry.dwIno = ino;
    entry.nReaders = nCommand == QUOR_FAC_SHARED ? 1 : 0;
    entry.nMode = nCommand == QUOR_FAC_SHARED ? QUOR_FAC_MODE_SHARED : QUOR_FAC_MODE_EXCLUSIVE;
    if (!markChanging(mark))
        return -1;
    const ShmCounts c = quorShmCounts(gpShm);
    if (c.nFileCount >= c.nFileCap) {
        if (growShm(QUOR_GROW_FILES, 0, &entry) != 0) {
            QTRACE(0, "Error - quorFAC(); Unable To Grow Shared Memory.");
            return -1;
        }
    } else {
        quorShmPutFile(gpShm, c.nFileCount, entry);
        ++*quorShmFileCountPtr(gpShm);
    }
    *pnResult = QUOR_FAC_GRANTED;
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

// ===========================================================================
// Cross-process file-access control
// ===========================================================================

namespace {
// The registry lock for a file-access request, which holds it only briefly:
// a busy semaphore is tried again, giving the processor away in between,
// before the request sleeps on it.  Processes that contend then pass the
// lock on without a sleep and a wake-up each time.  The tries must cover
// the wait behind several holders in turn: once one process sleeps, every
// release hands the semaphore to a sleeper, which holds it before it runs,
// and the others queue behind that wake-up.
int lockRegistryBriefly()
{
    constexpr int kTries = 256;
    if (gpnShmSemID == nullptr || EnterCriticalSection(&gmtShm) != 0)
        return -1;
    for (int i = 0; i < kTries; ++i) {
        int rc = quorSemTryWait(*gpnShmSemID);
        if (rc == 0)
            return 0;
        if (rc < 0)
            break;
        sched_yield();
    }
    if (quorSemWait(*gpnShmSemID) == 0)
        return 0;
    LeaveCriticalSection(&gmtShm);
    return -1;
}
}  // namespace

int quorFAC(int fd, int nCommand, int *pnResult, const char *pszPath)
{
    (void)pszPath;
    if (pnResult == nullptr) {
        QTRACE(0, "Error - quorFAC(); Null Result.");
        return -1;
    }
    // The caller's descriptor is looked at before the registry is locked:
    // the lock is held only for the registry itself.
    struct stat st;
    if (fstat(fd, &st) != 0) {
        QTRACE(errno, "Error - quorFAC(); Unable To Stat File.");
        return -1;
    }
    if (lockRegistryBriefly() != 0) {
        QTRACE(errno, "Error - quorFAC(); Unable To Lock Registry.");
        return -1;
    }
    InUseMark mark;
    int rc = doQuorFAC(st, nCommand, pnResult, mark);
    if (mark.set) {
        gbShmIsLocked = 0;
        if (!writeInUseByte('N')) {
            QTRACE(errno, "Error - quorFAC(); Unable To Reset Shm 'InUse' Status.");
            unlockProcessResource(&gmtShm, gpnShmSemID);
            return -1;
        }
    }
    if (unlockProcessResource(&gmtShm, gpnShmSemID) != 0)
        rc = -1;
    return rc == -1 ? -1 : 0;
}
