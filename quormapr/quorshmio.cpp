// quorshmio.cpp - the record files of the process registry in the
// temporary directory (.quorShm, .quorPid, .quorOldShm, .quorPid<slot>):
// their codecs and every read and write of them.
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
        // Zero means end of file, so a file that ends before off + len counts as a failure. errno
        // is not set in that case and may hold an older value.
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<std::size_t>(n);
        off += n;
    }
    return true;
}

// Counterpart of readFull. It returns true once all len bytes are written, but a failure partway
// leaves the bytes already written in the file. Since pwrite takes an explicit offset, the
// descriptor's file position is neither used nor moved.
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

// Fetches the record and its in-use flag with a single read, so both come from the same call. This
// direct path leaves gbShmIsLocked alone. The fallback through quorIOShm updates it.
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
        return true;
    }
    // Reached when the file is not open or held less than one record. quorIOShm writes an empty
    // record into a zero-length file and then reads it back, but it fails on a file that is short
    // without being empty.
    if (!quorIOShm(1, rec))
        return false;
    *inUse = gbShmIsLocked == 1;
    return true;
}

// Overwrites byte 0 of .quorShm, where the codec keeps the in-use flag, and leaves the rest of the
// record as it was.
bool writeInUseByte(char c)
{
    ssize_t n;
    do {
        n = pwrite(ghQuorShm, &c, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

int openRecordFile(const char *name)
{
    int fd = fnOpenShmFile(name);
    if (fd < 0)
        QTRACED(errno, "Error - quorshm: Unable To Open Registry File: ", name);
    return fd;
}

// Setting the descriptor to -1 makes a second call harmless, so error paths can close without
// tracking whether it was already done.
void closeRecordFile(int *fd)
{
    if (*fd >= 0)
        fnCloseShmFile(fd);
    *fd = -1;
}

}  // namespace quorshm

namespace {

// Writes value as decimal text padded with zero bytes, keeping at least one byte for the
// terminator. Returns -1 and leaves the field untouched when the text does not fit: width 2 takes
// 7 but not 12 or -1, and width 11 takes 2147483647 (ten characters) but not -2147483648 (eleven).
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

// Reads a field written by putNum. The width must stay below 16 so that the zeroed buffer still
// ends the string. Text without a leading number, or a number outside the int range, gives -1, the
// same value the callers take for an empty pid or segment id, so a damaged field reads as
// unoccupied.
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

}  // namespace

// ===========================================================================
// Record codecs
// ===========================================================================

int quorEncodeShmRecord(const ShmRecord &rec, unsigned char out[QUOR_SHMREC_SIZE])
{
    // Fixed layout: flag in byte 0, nValue in bytes 3-4, nUid in 6-16, nShmId in 18-28, with
    // separators at 2, 5 and 17 and a newline at 29. Other functions write byte 0 and the uid at
    // offset 6 directly, so moving a field here means changing them too.
    std::memset(out, 0, QUOR_SHMREC_SIZE);
    out[0] = static_cast<unsigned char>(rec.cInUse == 'Y' ? 'Y' : 'N');
    out[2] = '|';
    out[5] = '|';
    out[17] = '|';
    out[29] = '\n';
    // On -1 the buffer is only partly filled and must not be written to a file.
    if (putNum(out + 3, 2, rec.nValue) != 0 || putNum(out + 6, 11, rec.nUid) != 0 ||
        putNum(out + 18, 11, rec.nShmId) != 0)
        return -1;
    return 0;
}

// The separators are not checked. A damaged number decodes to -1 and the flag character is passed
// on as found, so callers decide what a flag other than 'N' means.
ShmRecord quorDecodeShmRecord(const unsigned char in[QUOR_SHMREC_SIZE])
{
    ShmRecord r;
    r.cInUse = static_cast<char>(in[0]);
    r.nValue = getNum(in + 3, 2);
    r.nUid = getNum(in + 6, 11);
    r.nShmId = getNum(in + 18, 11);
    return r;
}

// Layout: uid in bytes 0-10, separator at 11, pid in 12-22, newline at 23. Because records have a
// fixed length, record i starts at i * QUOR_PIDREC_SIZE and can be replaced without touching its
// neighbours.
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

namespace {
// An ended process that its parent has not yet waited for (a zombie): its
// descriptors, locks and attachments are gone, though kill(0) still finds
// it.  A leader that ended while other threads of its process run still
// counts as alive (more than one thread).  Unreadable: not known ended.
bool endedUnreaped(int nPid)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", nPid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[512];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return false;
    // At most sizeof text - 1 bytes were read, so there is room for this terminator.
    text[n] = '\0';
    // "pid (name) state ..." where the name may itself hold ')'.
    const char *close_ = std::strrchr(text, ')');
    char state = 0;
    long threads = 0;
    // The scan starts behind the last ')' because the name may contain spaces and parentheses. It
    // takes the state, skips sixteen numbers and stores the thread count. Suppressed conversions
    // are not counted, so a complete parse returns 2.
    if (close_ == nullptr ||
        std::sscanf(close_ + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %ld", &state,
                    &threads) != 2)
        return false;
    return (state == 'Z' || state == 'X') && threads <= 1;
}
}  // namespace

// Returns 1 for a live process other than the caller, else 0. The own pid gives 0 as well, so
// callers that want to keep their own record must test for it separately, as quorSweepPidFile
// does.
int quorPidIsAliveOther(int nPid)
{
    // kill(0) and kill(-n) address process groups: never a holder.
    if (nPid <= 0 || nPid == gpidNo)
        return 0;
    // EPERM means that the process exists but belongs to a user this one may not signal, so it
    // still counts as present.
    if (kill(nPid, 0) != 0 && errno != EPERM)
        return 0;
    // A holder killed in the middle of a commit is no holder once it has
    // ended, whether or not its parent has reaped it yet.
    return endedUnreaped(nPid) ? 0 : 1;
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
    // A zero-length file is given an empty record in either mode, so the read below finds a full
    // record even on first use.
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
        // Any byte other than 'N' counts as in use, so a damaged flag leans towards a registry
        // that needs checking.
        gbShmIsLocked = buf[0] == 'N' ? 0 : 1;
        return 1;
    }
    ShmRecord rec = *pRecord;
    rec.cInUse = gbShmIsLocked == 1 ? 'Y' : 'N';
    // Encoding comes before the write, so a record that does not fit leaves the file as it was.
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

// Reads (mode 1) or writes (mode 0) just the flag byte, so the uid and segment id are not
// rewritten when the mark changes. It does not touch gbShmIsLocked: a caller that writes the flag
// has to keep the global in step, as markInUse does.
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
    // Unlike quorIOShm, this does not initialise an empty file, since writing a lone flag byte
    // would leave a record too short to read.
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

// Replaces just the owner's uid after a segment was handed to another user. The flag, value and
// segment id keep their bytes.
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
    // A full record must already exist. Writing at offset 6 into a shorter file would produce a
    // record with gaps or without its end.
    if (size < QUOR_SHMREC_SIZE) {
        QTRACEF(0, "Error - quorUpdUidInShmFile(): Empty Shm ID File: %s", kShmFile);
        return 0;
    }
    unsigned char field[11];
    // Offset 6 and width 11 are the place of nUid in the layout of quorEncodeShmRecord.
    if (putNum(field, 11, nUid) != 0 || !writeFull(ghQuorShm, field, sizeof field, 6)) {
        QTRACEF(errno, "Error - quorUpdUidInShmFile(): Unable To Write Shm ID File: %s", kShmFile);
        return 0;
    }
    return 1;
}

// Puts both current files back to one empty record each. The globals follow file by file: if the
// pid file fails, gbShmIsLocked is already 0 while gbShmPidRecorded keeps its value.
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
    // The own record went with the old contents, so a later join must add it again.
    gbShmPidRecorded = 0;
    return 1;
}

// Mode 1 adds the record of this process and mode 2 removes it. Adding does not look for an
// existing own record. The callers use gbShmPidRecorded to avoid a second one.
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
    // Integer division leaves an incomplete record at the end out of the count.
    const std::size_t nRec = data.size() / QUOR_PIDREC_SIZE;
    unsigned char own[QUOR_PIDREC_SIZE];
    unsigned char empty[QUOR_PIDREC_SIZE];
    if (quorEncodePidRecord(PidRecord{gnUidNo, gpidNo}, own) != 0) {
        QTRACE(0, "Error - quorPidFileIO(): Own Record Does Not Fit.");
        return 0;
    }
    quorEncodePidRecord(QUOR_EMPTY_PIDREC, empty);

    if (nMode == 1) {
        // A single record with pid -1 is the placeholder of an empty registry, so the own record
        // replaces it instead of being appended.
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

    // Without a whole record there is nothing to remove. The placeholder is put in, but the call
    // still reports failure.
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
        // The last record is replaced by the placeholder rather than leaving a zero-length file,
        // which quorPidsAreAlive and quorCheckPidFileSameUid report as an error.
        if (nRec == 1) {
            ok = ftruncate(ghQuorPid, 0) == 0 && writeFull(ghQuorPid, empty, sizeof empty, 0);
        } else {
            // The last record moves into the gap and the file is cut by one, so the order is not
            // kept: with A, own, B, record B is written at index 1 and the file shrinks to A, B. A
            // process killed between the two steps leaves B twice, which quorSweepPidFile reduces
            // to one.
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
    // No own record was found, which counts as success because the wanted state already holds.
    return 1;
}

// Sets *pbAlive to 1 if some process other than the caller is still alive in the file behind fd.
// nSlot serves just to name the file in trace messages, with -1 for the current .quorPid. When the
// call returns 0, a *pbAlive of 0 means unknown, not that all have ended.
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
    // The condition requires a whole record, so an incomplete one at the end is not decoded.
    for (std::size_t i = 0; i + QUOR_PIDREC_SIZE <= data.size(); i += QUOR_PIDREC_SIZE) {
        if (quorPidIsAliveOther(quorDecodePidRecord(data.data() + i).nPid)) {
            *pbAlive = 1;
            break;
        }
    }
    return 1;
}

// Tells handOver whether another live process of this user remains and, if not, which user could
// take the segment. The caller itself is skipped by the liveness test. With several other users
// the last one in the file wins: own uid 5 and live records of uids 10 and 20 give *pbSame 0 and
// *pnOtherUid 20.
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
        // Only processes that live count: a record a dead process left
        // would keep the segment from being handed over.
        if (!quorPidIsAliveOther(r.nPid))
            continue;
        // One match settles the question. *pnOtherUid may already hold a uid from an earlier
        // record, so test *pbSame first.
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

// Finds the first slot whose segment id is -1, or else the index just behind the last whole
// record: ids 7, -1, 9 give slot 1, and ids 7, 9 give slot 2. The slot is not reserved, so callers
// must keep others out until quorWriteStaleInfo has filled it.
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
    // The in-use mark belongs to the current registry file, so a stored stale record never carries
    // it.
    r.cInUse = 'N';
    unsigned char buf[QUOR_SHMREC_SIZE];
    if (nSlot < 0 || fd < 0 || quorEncodeShmRecord(r, buf) != 0 ||
        !writeFull(fd, buf, sizeof buf, static_cast<off_t>(nSlot) * QUOR_SHMREC_SIZE)) {
        QTRACEF(errno, "Error - quorWriteStaleInfo(): Unable To Write Slot %d Of %s", nSlot, kOldShmFile);
        return 0;
    }
    return 1;
}

// Returns the slot used, or -1 when opening, searching or writing failed. The same number selects
// the matching .quorPid<slot> file.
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

// On success the caller owns *pfd and has to close it.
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
    // The umask may have narrowed the mode at creation, and processes of other users need access
    // too. Just the file's owner or root may change the mode, so a failure is traced but does not
    // fail the call.
    if (fchmod(*pfd, 0666) != 0)
        QTRACED(errno, "Error - quorOpenPidRecno(): Unable To Set Mode Of: ", name);
    return 1;
}

// Copies the current pid list to .quorPid<slot>, so that the processes of a retired segment can
// still be looked up. The source is left as it is, and emptying it is up to the caller.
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
    // A file with less than one record is new or holds nothing usable, so it may be overwritten.
    // Otherwise its first record must be empty, or the pids of another retired segment would be
    // lost.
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

// Copies the whole source, replacing the destination unless bAppend is 1. Unlike the pread and
// pwrite helpers it works through the file positions and moves both. A failure midway leaves a
// partial copy behind.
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
    // The seek to the end serves both modes: after the truncation it is offset 0, and when
    // appending it lies behind the existing data.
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

// Rewrites .quorPid with one record for each process that still runs, the caller included.
// *pnRemoved counts dropped dead and duplicate records, but not placeholders, and stays 0 on
// failure.
int quorSweepPidFile(int *pnRemoved)
{
    if (pnRemoved != nullptr)
        *pnRemoved = 0;
    std::vector<unsigned char> data;
    if (ghQuorPid == -1 || !readAll(ghQuorPid, data)) {
        QTRACEF(errno, "Error - quorSweepPidFile(): Unable To Read %s", kPidFile);
        return 0;
    }
    const std::size_t nRec = data.size() / QUOR_PIDREC_SIZE;
    std::vector<unsigned char> kept;
    std::vector<int> pids;
    int removed = 0;
    bool empty = false;
    for (std::size_t i = 0; i < nRec; ++i) {
        const unsigned char *r = data.data() + i * QUOR_PIDREC_SIZE;
        const int pid = quorDecodePidRecord(r).nPid;
        if (pid == -1) {
            empty = true;
            continue;
        }
        bool seen = false;
        for (int p : pids)
            seen = seen || p == pid;
        // The own pid is tested first because quorPidIsAliveOther answers 0 for it, which would
        // drop the caller's own record.
        if (seen || (pid != gpidNo && !quorPidIsAliveOther(pid))) {
            ++removed;
            continue;
        }
        pids.push_back(pid);
        kept.insert(kept.end(), r, r + QUOR_PIDREC_SIZE);
    }
    const bool torn = data.size() % QUOR_PIDREC_SIZE != 0;
    // The file is left alone if nothing would change. A lone placeholder stays, but one next to
    // live records is dropped, and an incomplete tail forces a rewrite even when no record was
    // removed.
    if (removed == 0 && !torn && !(empty && !kept.empty()))
        return 1;
    // With no process left, one placeholder keeps the file from becoming zero-length.
    if (kept.empty()) {
        kept.resize(QUOR_PIDREC_SIZE);
        quorEncodePidRecord(QUOR_EMPTY_PIDREC, kept.data());
    }
    // Whole records first, then the length: a kill in between leaves
    // records that are judged again, never a torn one.
    if (!writeFull(ghQuorPid, kept.data(), kept.size(), 0) || ftruncate(ghQuorPid, static_cast<off_t>(kept.size())) != 0) {
        QTRACEF(errno, "Error - quorSweepPidFile(): Unable To Write %s", kPidFile);
        return 0;
    }
    if (removed > 0)
        QTRACEF(0, "Info - quorSweepPidFile(): Records Of Ended Processes Removed From %s: %d", kPidFile, removed);
    if (pnRemoved != nullptr)
        *pnRemoved = removed;
    return 1;
}

// Writes at the descriptor's current position and returns nLength or -1, never a short count, so
// callers can compare the result with the length they passed. Bytes written before a failure stay
// in the file.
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
