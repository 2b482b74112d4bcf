// quortran.cpp - the transaction of a map run (DoCleanup): adapter units of
// work committed or rolled back, backups of card data, the deferred units of
// work of map functions; the file cards' shadows are committed by
// quortranfile.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lnchlog.h"
#include "quoradpt.h"
#include "quorcard.h"
#include "threadprm.h"
#include "quorrmgr.h"
#include "quorrun.h"
#include "quorshm.h"
#include "quorutil.h"
#include "success.h"
#include "vpiobject.h"
#include "vpistream.h"
#include "quorstop.h"
#include "backupfile.h"
#include "fileappend.h"
#include "quortran_int.h"
#include "writeall.h"

// The resource manager's table of the process (map-run start-up or the
// launcher).
extern void *hpt;

using namespace quortran;

namespace {

constexpr const char *kSource = "quortran";
constexpr size_t kBackupChunk = 57344;
constexpr int32_t kInputFailed = 75;   // 'K'
constexpr int32_t kOutputFailed = 76;  // 'L'
constexpr int32_t kNoMemory = 50;

void trace(long line, const char *text, const char *data) { fnDoDebug(kSource, line, errno, text, data, 1); }

VPIHANDLE handle(int64_t h) { return reinterpret_cast<VPIHANDLE>(static_cast<intptr_t>(h)); }

// The I/O slot of card c, nullptr when it has none.
IOSLOT *cardSlot(IOFUNCTABLE *io, int c) {
    IOSTATE *state = io ? io->pIOState : nullptr;
    const int index = FindIOindex(state, c);
    return index > 0 ? &state->pSlots[index] : nullptr;
}

// Copies in to out until end of file; false on a read error, a short write
// or no memory.
bool copyFile(int in, int out, size_t chunk) {
    char *buffer = static_cast<char *>(std::malloc(chunk));
    if (!buffer) return false;
    bool ok = true;
    for (;;) {
        ssize_t got = read(in, buffer, chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0) break;
        if (!writeAll(out, buffer, static_cast<size_t>(got))) {
            ok = false;
            break;
        }
        QUOR_TEST_STOP("backup.write");
    }
    std::free(buffer);
    return ok;
}

// Writes every byte of the stream to out, from its start; its position
// stays where it was.  false on a read error or a short write.
bool copyStream(VPIHANDLE stream, int out) {
    int64_t at = 0;
    if (vpiStreamTell(stream, &at) != VPI_OK || vpiStreamSeek(stream, 0, SEEK_SET) != VPI_OK) return false;
    std::vector<char> buffer(kBackupChunk);
    bool ok = true;
    for (;;) {
        uint32_t got = 0;
        if (vpiStreamRead(stream, buffer.data(), static_cast<uint32_t>(buffer.size()), &got) != VPI_OK) {
            ok = false;
            break;
        }
        if (got == 0) break;
        if (!writeAll(out, buffer.data(), got)) {
            ok = false;
            break;
        }
        QUOR_TEST_STOP("backup.write");
    }
    return vpiStreamSeek(stream, at, SEEK_SET) == VPI_OK && ok;
}

void fillBlock(EXIT_CALL_BLOCK *b, MAPSTORUN *run, int32_t t) {
    std::memset(b, 0, sizeof *b);
    b->dwSize = EXIT_CALL_BLOCK_SIZE;
    b->nReturnCode = t;
    b->nPending = 1;
    b->nInstance = run->nInstance;
    b->pszMapName = run->szMapPath;
    b->lpfnStatusProc = MapStatusProc;
    b->pStatus = RunAdapterStatus(run);
}

void logCleanup(MAPSTORUN *run, int number, const char *text) { RunLogMsg(run, number, text, kSource, __LINE__); }

// Adapter and database cards holding a unit of work.
int32_t commitAdapterCard(IOFUNCTABLE *io, MAPSTORUN *run, int card, int32_t t, int final, IOSLOT *slot) {
    CARDSTATE *cs = &run->pCardStates[card];
    CARDINFO *ci = &run->loadOptions.pCards[card];
    const bool database = ci->wAdapter == CARD_KIND_DATABASE;
    // A resource-managed unit lasts as long as its scope: a burst or card
    // scope ends it at each burst's or card's end, any other (map, or none
    // given) with the run, so that a later burst's failure still undoes it.
    if (!final && cs->bResourceManaged && cs->wScope != CARD_SCOPE_BURST && cs->wScope != CARD_SCOPE_CARD) {
        cs->bCleanedUp = 0;
        return 0;
    }
    if (database && cs->pszText) std::snprintf(ci->szSource, sizeof ci->szSource, "%s", cs->pszText);
    char text[160];
    std::snprintf(text, sizeof text, "CLEANUP: adpt=%d src=%d crd=%d", ci->wAdapter, cs->bInput, cs->nCard + 1);
    if (!cs->bCleanupPending) {
        if (database) {
            std::snprintf(text, sizeof text, "CLEANUP: adpt=%d src=%d crd=%d rc=%d", ci->wAdapter, cs->bInput,
                          cs->nCard + 1, 0);
            logCleanup(run, 115, text);
        }
        return 0;
    }
    logCleanup(run, 114, text);
    EXIT_CALL_BLOCK b;
    fillBlock(&b, run, t);
    b.pInput = slot ? slot->pBuffer : nullptr;
    b.dwInputLen = slot ? static_cast<uint32_t>(slot->lBurstBytes) : 0;
    b.nRetries = cs->nRetries;
    b.nRetryInterval = cs->nRetryInterval;
    b.nRollback = cs->bRollback;
    b.pAdapterData = cs->pAdapterData;
    b.pAdapterData2 = cs->pAdapterData2;
    b.nCard = static_cast<int16_t>(cs->nCard);
    b.nScope = cs->wScope == CARD_SCOPE_BURST && !run->bTransactionalInput ? 1 : cs->wScope;
    b.dwCardOption = cs->dwOption;
    b.nCardTransaction = final ? 0 : cs->bTransaction;
    b.bInput = cs->bInput;
    b.nAction = CardExitAction(cs, ci);
    // The adapter may change its command in place: it gets a copy.
    std::string command = cs->pszAdapter ? cs->pszAdapter + cs->nAdapterCommand
                          : cs->pszText  ? cs->pszText + cs->nCommandOffset
                                         : "";
    b.pszCommand = command.data();
    b.pContext = cs->pContext;
    if (database) {
        if (cs->bInput)
            b.pInput = static_cast<char *>(cs->pDBInfo);
        else
            b.pResult = static_cast<char *>(cs->pDBInfo);
    }
    cs->bInCall = 1;
    int32_t rc;
    bool stillOpen = false;
    if (cs->bResourceManaged) {
        void *table = RunResourceTable(run);
        uint8_t flags = database && b.nCardTransaction ? RM_FLAG_CLEANUP : RM_FLAG_END_UNIT;
        rc = cs->bInput ? RMGetResource(table, handle(cs->hAdapter), &flags)
                        : RMPutResource(table, handle(cs->hAdapter), &flags);
        if (rc < 0 && slot) std::snprintf(slot->szStatus, IOSLOT_STATUS_LEN, "%s", RMGetLastError(table, rc));
        // A unit that stays open (a database transaction across bursts) is
        // cleaned up again, at the latest with the run.
        stillOpen = rc >= 0 && (flags & RM_FLAG_PENDING) != 0;
        if (stillOpen) cs->bCleanedUp = 0;
    } else {
        rc = CallCardAdapter(io, cs, &b);
        if (rc < 0 && slot && rc != EXIT_RC_NOT_FOUND) SetAdapterStatusText(slot, b.szMessage);
        else if (rc < 0 && slot) setSlotText(slot, "AdptAdaptNotFound");
    }
    if (database && b.pResult == cs->pDBInfo) b.pResult = nullptr;
    cs->pContext = b.pContext;
    cs->bInCall = 0;
    cs->bCleanupPending = stillOpen ? 1 : 0;
    std::snprintf(text, sizeof text, "CLEANUP: adpt=%d src=%d crd=%d rc=%d", ci->wAdapter, cs->bInput,
                  cs->nCard + 1, rc);
    logCleanup(run, 115, text);
    return rc;
}

// The deferred units of work of the run's current context.
void cleanupDeferred(IOFUNCTABLE *io, MAPSTORUN *run, CLEANUPLISTHEAD *list, int32_t t) {
    if (!list) return;
    for (uint16_t i = 0; i < list->usCount && list->pEntries; ++i) {
        CLEANUPENTRY *e = &list->pEntries[i];
        if (e->bCommitted || e->nContext != list->usContext) continue;
        if (e->wAdapter == 0) {
            DoShadowRenamePAC(io, e, t != 0);
            e->bCommitted = 1;
            continue;
        }
        char text[160];
        std::snprintf(text, sizeof text, "CLEANUP: adpt=%d src=%d (rule)", e->wAdapter, e->bInput);
        logCleanup(run, 114, text);
        vpiPropertySetInteger(handle(e->hMapObject), 0, 0, t);
        EXIT_CALL_BLOCK b;
        fillBlock(&b, run, t);
        b.pContext = e->pContext;
        b.pAdapterData = e->pAdapterData;
        b.pAdapterData2 = e->pAdapterData2;
        b.dwCardOption = 2;
        b.bMapFunction = 1;
        b.bInput = e->bInput;
        const uint16_t savedExit = run->wExitKind;
        run->wExitKind = static_cast<uint16_t>(e->wAdapter);
        int32_t rc;
        if (e->nExit < 0) {
            void *table = RunResourceTable(run);
            uint8_t flags = RM_FLAG_END_UNIT;
            rc = e->bInput ? RMGetResource(table, handle(e->hAdapter), &flags)
                           : RMPutResource(table, handle(e->hAdapter), &flags);
            if (rc < 0) std::snprintf(b.szMessage, sizeof b.szMessage, "%s", RMGetLastError(table, rc));
        } else {
            rc = CallDeferredExit(io, e, &b);
        }
        // The temporary card of a map function goes with its entry, whoever
        // served it.
        if (e->pCardInfo) {
            vpiMapDetachCard(handle(e->hMapObject), handle(e->hCard));
            std::free(e->pCardInfo);
            e->pCardInfo = nullptr;
        }
        run->wExitKind = savedExit;
        std::snprintf(text, sizeof text, "CLEANUP: adpt=%d src=%d rc=%d (rule)", e->wAdapter, e->bInput, rc);
        logCleanup(run, 115, text);
        e->bCommitted = 1;
    }
    if (list->usContext == 0 && list->usCount) {
        std::free(list->pEntries);
        list->pEntries = nullptr;
        list->usCount = 0;
    }
}

// Backup file descriptors are kept as descriptor + 1 (0: none open).
int backupFd(const CARDSTATE *cs) { return cs->hBackup > 0 ? cs->hBackup - 1 : -1; }

// A backup the run makes anew is written under a name of its own beside the
// backup's ("<backup>.<pid>_<n>.part") and takes the backup's name only once
// it is whole: a run killed or failing while it writes never leaves a cut
// backup under that name.  The writer holds the part's lock (flock) while it
// writes, so that the start-up sweep takes only the part of a writer that
// has ended (SweepBackups).  An append goes to the backup's end in place
// (the backup made empty first when there is none, so that runs appending
// at once all keep theirs), its writer holding the backup's lock from the
// first byte to the last and, for as long, the append's intent beside it
// (its size before): whoever takes the lock next finds what a writer that
// ended in the middle left and cuts it back before appending.  The backups
// being written, by descriptor:
struct BackupPart {
    int fd;
    std::string part;    // empty: appended in place
    std::string intent;  // of an append in place, once written
    off_t from;          // the backup's size before the append
    int failed;          // the system's error of a failed write (0: none)
    std::string input;   // the input whose run may take it back (empty: none)
    bool replaces;       // a new backup that replaces one there before
};
std::mutex gBackupPartsLock;
std::vector<BackupPart> gBackupParts;
std::atomic<unsigned> gBackupPartSerial{0};
// The backups their runs may yet take back (PendingBackup), by run, until
// the run's commits are made.
std::vector<std::pair<const MAPSTORUN *, std::string>> gPendingBackups;

// The lock of a backup (exclusive) for as long as its writer appends: waited
// for while another writer appends, at most kBackupLockSeconds.
constexpr int kBackupLockSeconds = 60;
bool lockBackup(int fd) {
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= kBackupLockSeconds) {
            errno = ETIMEDOUT;
            return false;
        }
        poll(nullptr, 0, 5);
    }
}

// Opens the backup's end under its lock, once a torn append that a writer
// before left is cut back (3133), with this append's intent written beside
// it; -1 when that cannot be done (nothing is added after a torn append).
int openAppend(MAPSTORUN *run, const char *path, BackupPart *b) {
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) fd = openBackupFile(path, true);
    if (fd < 0) return -1;
    AppendIntent cut;
    int rc = lockBackup(fd) ? cutBackTorn(fd, path, &cut) : -1;
    if (rc > 0) {
        const std::string what = std::string(path) + " (" + std::to_string(cut.from) + " bytes)";
        RunLogMsg(run, 3133, what.c_str(), kSource, __LINE__);
    }
    struct stat st;
    const off_t end = rc >= 0 && fstat(fd, &st) == 0 ? lseek(fd, 0, SEEK_END) : -1;
    AppendIntent a;
    if (end >= 0) {
        a.dev = st.st_dev;
        a.ino = st.st_ino;
        a.from = end;
        a.to = LLONG_MAX;  // its writer holds the lock until its last byte
        b->intent = intentName(path);
    }
    if (end < 0 || !writeIntent(b->intent, a)) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    b->from = end;
    return fd;
}

int openBackup(MAPSTORUN *run, const char *path, bool append, const char *input = nullptr) {
    struct stat st;
    BackupPart b{-1, "", "", 0, false, input ? input : "", false};
    if (append) {
        b.fd = openAppend(run, path, &b);
    } else {
        char name[PATH_MAX];
        const int n = std::snprintf(name, sizeof name, "%s.%ld_%u.part", path, static_cast<long>(getpid()),
                                    ++gBackupPartSerial);
        if (n < 0 || static_cast<size_t>(n) >= sizeof name) {
            errno = ENAMETOOLONG;
            return -1;
        }
        b.part = name;
        b.replaces = lstat(path, &st) == 0;
        b.fd = openBackupFile(name, false);
        if (b.fd >= 0) flock(b.fd, LOCK_EX | LOCK_NB);  // a new file: nobody else holds it
    }
    if (b.fd < 0) return -1;
    const int fd = b.fd;
    std::lock_guard<std::mutex> hold(gBackupPartsLock);
    gBackupParts.push_back(std::move(b));
    return fd;
}

void backupFailed(int fd) {
    const int err = errno ? errno : EIO;
    std::lock_guard<std::mutex> hold(gBackupPartsLock);
    for (BackupPart &b : gBackupParts)
        if (b.fd == fd) b.failed = err;
}

// When the file of st was last modified, in nanoseconds: what a pending
// backup's record keeps of its input.
long long modifiedNs(const struct stat &st) {
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// What the run of b's input may take back of the backup path (open as fd,
// whole), left beside it until the run's commits are made.  A record that
// cannot be written leaves the backup as it is: the input backed up twice
// should its run be killed before its commits.
std::string leavePending(MAPSTORUN *run, int fd, const char *path, const BackupPart &b) {
    // A backup that replaced another is kept: taking it back would leave
    // none until the run again.
    if (b.input.empty() || (!b.part.empty() && b.replaces)) return {};
    PendingBackup p;
    struct stat st, in;
    if (fstat(fd, &st) != 0 || stat(b.input.c_str(), &in) != 0) return {};
    p.dev = st.st_dev;
    p.ino = st.st_ino;
    p.from = b.part.empty() ? b.from : -1;  // a new file: it goes
    p.to = st.st_size;
    p.inputDev = in.st_dev;
    p.inputIno = in.st_ino;
    p.inputSize = in.st_size;
    p.inputModified = modifiedNs(in);
    p.backup = path;
    p.input = b.input;
    std::string owner;
    for (const char *c = szPIDandTIME; *c; ++c)
        if (*c >= '0' && *c <= '9') owner += *c;
    owner += "_" + std::to_string(++gBackupPartSerial);
    const std::string name = pendingName(path, owner);
    if (!writePending(name, p)) {
        trace(__LINE__, "BackupAdapter- Unable To Record The Backup Until The Commit: ", name.c_str());
        return {};
    }
    std::lock_guard<std::mutex> hold(gBackupPartsLock);
    gPendingBackups.emplace_back(run, name);
    return name;
}

// The run's commits are made (or, with a name, that backup was not): what
// it left to take back goes.
void forgetPending(const MAPSTORUN *run, const std::string &name = {}) {
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> hold(gBackupPartsLock);
        for (auto it = gPendingBackups.begin(); it != gPendingBackups.end();)
            if (it->first == run && (name.empty() || it->second == name)) {
                names.push_back(std::move(it->second));
                it = gPendingBackups.erase(it);
            } else {
                ++it;
            }
    }
    for (const std::string &n : names) unlink(n.c_str());
}

}  // namespace

namespace quortran {

bool backupPending(const MAPSTORUN *run) {
    std::lock_guard<std::mutex> hold(gBackupPartsLock);
    for (const auto &p : gPendingBackups)
        if (p.first == run) return true;
    return false;
}

}  // namespace quortran

namespace {

// Closes a backup being written: a new one written whole takes its name, one
// cut short is removed and the backup there before stays; an append cut
// short is undone; a cut one is told (5130).  0 when the backup is made
// whole, else the system's error.
int closeBackupFd(MAPSTORUN *run, int fd, const char *path, bool input) {
    if (fd < 0) return 0;
    BackupPart b{fd, "", "", 0, false, "", false};
    {
        std::lock_guard<std::mutex> hold(gBackupPartsLock);
        for (auto it = gBackupParts.begin(); it != gBackupParts.end(); ++it)
            if (it->fd == fd) {
                b = std::move(*it);
                gBackupParts.erase(it);
                break;
            }
    }
    // An input's backup is on the disk, with its name, before the input
    // goes: it reaches it with the run's group when the run defers its waits.
    RunDeferral *d = input ? deferral(run) : nullptr;
    if (d && !b.failed) {
        const int held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (held >= 0)
            deferSync(d, held, path);
        else
            fdatasync(fd);
        deferDirectoryOf(d, path);
    }
    if (b.part.empty()) {
        // Still holding the lock: the append is whole, or taken back to
        // the size before it; only then does its intent go.
        const int err = b.failed ? b.failed : delayedWriteError(fd);  // while the lock stays
        const bool whole = !err;
        if (whole) leavePending(run, fd, path, b);
        const bool undone = whole || ftruncate(fd, b.from) == 0;
        if (!b.intent.empty() && undone) dropIntent(b.intent);
        flock(fd, LOCK_UN);  // the next append's turn, whoever still holds a copy of fd for its sync
        close(fd);
        if (!whole) RunLogMsg(run, 5130, path, kSource, __LINE__);
        return err;
    }
    const std::string pending = b.failed ? std::string() : leavePending(run, fd, path, b);
    int err = b.failed;
    if (close(fd) != 0 && !err) err = errno ? errno : EIO;
    if (!err && rename(b.part.c_str(), path) == 0) return 0;
    if (!err) err = errno ? errno : EIO;
    if (!pending.empty()) forgetPending(run, pending);
    unlink(b.part.c_str());
    errno = err;
    trace(__LINE__, "BackupAdapter- Backup Not Made: ", path);
    RunLogMsg(run, 5130, path, kSource, __LINE__);
    return err;
}

// A backup whose file cannot be opened (or whose append cannot begin) is
// not made at all: told with the system's error (5127); errno stays.
void backupNotOpened(MAPSTORUN *run, const char *path) {
    const int err = errno ? errno : EIO;
    trace(__LINE__, "BackupAdapter- Unable To Open Backup File: ", path);
    char text[PATH_MAX + 128];
    std::snprintf(text, sizeof text, "%s: %s", path, std::strerror(err));
    RunLogMsg(run, 5127, text, kSource, __LINE__);
    errno = err;
}

int closeBackup(MAPSTORUN *run, CARDSTATE *cs, const char *path) {
    const int fd = backupFd(cs);
    cs->hBackup = 0;
    return closeBackupFd(run, fd, path, cs->bInput != 0);
}

}  // namespace

extern "C" {

int16_t CardExitAction(const CARDSTATE *cs, const CARDINFO *ci) {
    if (ci && (ci->bFlags & CARDFLAG_APPEND)) return 8;
    switch (cs ? cs->wOnSuccess : 0) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 4;
    default: return 0;
    }
}

int CardRollsBack(const CARDSTATE *cs, const CARDINFO *ci) {
    if (!cs || !ci) return 0;
    const uint16_t kind = ci->wAdapter;
    if (cs->bResourceManaged) return cs->bRollback || cs->bTransaction ? 1 : 0;
    const bool adapter = kind == CARD_KIND_DATABASE || kind == CARD_KIND_APPLICATION || kind >= CARD_KIND_ADAPTER_FIRST;
    if (!adapter) return 1;  // shadows are removed, echo data is not handed back
    return cs->bUnitKept ? 1 : 0;
}

int32_t *RunAdapterStatus(MAPSTORUN *run) {
    if (!run) return nullptr;
    if (run->pRunOptions && run->pRunOptions->pStatusArea)
        std::memcpy(run->adapterStatus, run->pRunOptions->pStatusArea, sizeof run->adapterStatus);
    return run->adapterStatus;
}

int AppendCleanupEntry(CLEANUPLISTHEAD *list, const CLEANUPENTRY *entry) {
    if (!list || !entry || list->usCount == UINT16_MAX) return 0;
    auto *grown = static_cast<CLEANUPENTRY *>(
        std::realloc(list->pEntries, (static_cast<size_t>(list->usCount) + 1) * sizeof(CLEANUPENTRY)));
    if (!grown) return 0;
    grown[list->usCount++] = *entry;
    list->pEntries = grown;
    return 1;
}

// The card's backup; with input, the backup of a file input made before its
// run's commits, which its run may take back (leavePending).  A backup not
// made leaves the system's error in *error.
static int backUpCard(IOFUNCTABLE *io, MAPSTORUN *run, int32_t hFile, int card, int append, int final, int mode,
                      const char *input, int *error = nullptr) {
    if (!io || !run || !run->pCardStates || card < 0 || card >= run->loadOptions.nCards) return 0;
    CARDSTATE *cs = &run->pCardStates[card];
    CARDINFO *ci = &run->loadOptions.pCards[card];
    IOSTATE *state = io->pIOState;
    IOSLOT *slot = state && hFile >= 1 && hFile <= state->wSlots ? &state->pSlots[hFile - 1] : nullptr;
    if (!slot) return 0;
    const char *path = ci->szKText;
    if (slot->bStream) {
        VPIHANDLE stream = nullptr;
        vpiPropertyGetObject(handle(cs->hAdapter), cs->bInput ? 320 : 319, 0, &stream);
        const int add = append || !(state->dwBurstCount == 1 || mode == -1);
        if (!stream) return 0;
        const int fd = openBackup(run, path, add != 0);
        if (fd < 0) {
            backupNotOpened(run, path);
            return 0;
        }
        const bool ok = copyStream(stream, fd);
        if (!ok) backupFailed(fd);
        closeBackupFd(run, fd, path, false);
        return ok ? 1 : 0;
    }
    if (cs->hBackup <= 0) {
        const int fd = openBackup(run, path, append != 0, input);
        if (fd < 0) {
            if (error) *error = errno ? errno : EIO;
            backupNotOpened(run, path);
            cs->wBackupSaved = cs->wBackup;
            cs->wBackup = 0;
            cs->hBackup = 0;
            return 0;
        }
        cs->hBackup = fd + 1;
    }
    const int out = backupFd(cs);
    bool ok = true;
    if (slot->wOrigType == IOTYPE_VIEW) {
        if (!final) return 1;
        IOSTATE *parent = slot->pParentIO;
        ok = parent != nullptr;
        const int32_t saved = ok ? seekHandleFn(parent, slot->nParentHandle, 0, SEEK_CUR) : 0;
        if (ok) seekHandleFn(parent, slot->nParentHandle, slot->nViewOffset, SEEK_SET);
        int64_t left = ok ? slot->nViewLength : 0;
        char buffer[3584];
        while (ok && left > 0) {
            size_t want = left > static_cast<int64_t>(kBackupChunk) ? sizeof buffer : static_cast<size_t>(left);
            std::vector<char> rest;
            char *into = buffer;
            if (want > sizeof buffer) {
                rest.resize(want);
                into = rest.data();
            }
            int32_t got = readHandleFn(parent, slot->nParentHandle, into, static_cast<uint32_t>(want));
            if (got <= 0) break;
            ok = writeAll(out, into, static_cast<size_t>(got));
            left -= got;
        }
        if (parent) seekHandleFn(parent, slot->nParentHandle, saved, SEEK_SET);
    } else if (ci->wAdapter == CARD_KIND_FILE && slot->wType != IOTYPE_MEMORY) {
        if (!final) return 1;
        // An output's data is its shadow until the commit moves or removes it.
        const bool shadow = !cs->bInput && cs->pszText && !cs->bShadowDone && fileSize(cs->pszText) >= 0;
        int in = open(shadow ? cs->pszText : ci->szSource, O_RDONLY | O_CLOEXEC);
        ok = in >= 0 && copyFile(in, out, kBackupChunk);
        if (in >= 0) close(in);
    } else if (slot->pBuffer) {
        const int64_t from = slot->bMoreData ? slot->lBase : 0;
        const int64_t length = final ? slot->nSize : slot->lBurstBytes;
        if (length > 0 && from >= 0 && from + length <= slot->nSize)
            ok = writeAll(out, slot->pBuffer + from, static_cast<size_t>(length));
    }
    if (!ok) backupFailed(out);
    // The final call writes the backup's last data: it is done now, before
    // the card's data can go.
    if (final) {
        const int err = closeBackup(run, cs, path);
        if (err && error) *error = err;
        ok = ok && !err;
    }
    return ok ? 1 : 0;
}

int BackupAdapter(IOFUNCTABLE *io, MAPSTORUN *run, void *, int32_t hFile, int card, int append, int final,
                  int mode) {
    return backUpCard(io, run, hFile, card, append, final, mode, nullptr);
}

}  // extern "C"

namespace {

// Whether the backup name `backup` is one the sweep of dir looks after: the
// configured name base, or with base "" a name generated for the map
// ("Quo_" or "Run_" and the map's name first).
bool sweptName(std::string_view backup, const char *base, const char *mapName) {
    if (*base) return backup == base;
    const std::string_view map(mapName ? mapName : "");
    return backup.size() > 4 + map.size() + 4 && (backup.substr(0, 4) == "Quo_" || backup.substr(0, 4) == "Run_") &&
           backup.substr(4, map.size()) == map && backup.substr(backup.size() - 4) == ".bak";
}

// The owner of a part or record name: "<digits>_<digits>" after the last
// dot of stem; empty when it is not of that form.
std::string_view ownerOf(std::string_view stem, std::string_view *backup) {
    const size_t dot = stem.rfind('.');
    if (dot == std::string_view::npos) return {};
    const std::string_view owner = stem.substr(dot + 1);
    const size_t under = owner.find('_');
    if (under == std::string_view::npos || under == 0 || under + 1 == owner.size()) return {};
    for (size_t i = 0; i < owner.size(); ++i)
        if (i != under && (owner[i] < '0' || owner[i] > '9')) return {};
    *backup = stem.substr(0, dot);
    return owner;
}

bool endsWith(std::string_view s, std::string_view end) {
    return s.size() > end.size() && s.substr(s.size() - end.size()) == end;
}

// A part whose writer has ended: its process is gone, and the part's lock,
// which its writer holds while it writes, can be had (a process elsewhere of
// the same number is not writing it).
bool partIsStale(const std::string &path, std::string_view owner) {
    if (owner.find('_') > 9) return false;
    const pid_t pid = static_cast<pid_t>(std::strtol(std::string(owner.substr(0, owner.find('_'))).c_str(), nullptr, 10));
    if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) return false;
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    const bool stale = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return stale;
}

// Takes back what the record p of an ended launcher's run says it added to
// its backup, when the backup is still that file as the run left it and the
// input still stands as it was backed up: it runs again.  The backup's text
// for the report ("<backup> (<size> bytes)", or "(removed)"), or empty when
// it stays.
std::string takeBack(const PendingBackup &p) {
    struct stat in;
    if (stat(p.input.c_str(), &in) != 0 || modifiedNs(in) != p.inputModified || in.st_dev != p.inputDev ||
        in.st_ino != p.inputIno || in.st_size != p.inputSize)
        return {};
    const int fd = open(p.backup.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st;
    std::string what;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == p.dev &&
        st.st_ino == p.ino && st.st_size == p.to) {
        if (p.from < 0 && unlink(p.backup.c_str()) == 0)
            what = p.backup + " (removed)";
        else if (p.from >= 0 && ftruncate(fd, p.from) == 0)
            what = p.backup + " (" + std::to_string(p.from) + " bytes)";
    }
    close(fd);
    return what;
}

}  // namespace

extern "C" {

int SweepBackups(const char *dir, const char *base, const char *mapName, int (*spare)(const char *digits),
                 void (*report)(int number, const char *what, void *context), void *context) {
    if (!dir || !*dir || !base) return 0;
    DIR *d = opendir(dir);
    if (!d) return 0;
    const std::string prefix = std::string(dir) + (dir[std::strlen(dir) - 1] == '/' ? "" : "/");
    std::vector<std::string> parts;
    std::vector<std::pair<std::string, PendingBackup>> pending;
    constexpr std::string_view kPart = ".part", kPending = ".pending.tmp";
    while (const struct dirent *e = readdir(d)) {
        const std::string_view name(e->d_name);
        std::string_view backup;
        if (endsWith(name, kPart)) {
            // "<backup>.<pid>_<n>.part"
            const std::string_view owner = ownerOf(name.substr(0, name.size() - kPart.size()), &backup);
            if (!owner.empty() && sweptName(backup, base, mapName) && partIsStale(prefix + e->d_name, owner))
                parts.push_back(prefix + e->d_name);
        } else if (name[0] == '.' && endsWith(name, kPending)) {
            // ".<backup>.<digits>_<n>.pending.tmp", the digits a launcher's
            // stamp.  One whose launcher's journal is not recovered yet stays
            // with it: that recovery may yet complete the run.
            const std::string_view owner = ownerOf(name.substr(1, name.size() - 1 - kPending.size()), &backup);
            const std::string digits(owner.substr(0, owner.find('_')));
            if (owner.empty() || !sweptName(backup, base, mapName) || !RunStampIsStale(digits.c_str()) ||
                (spare && spare(digits.c_str())))
                continue;
            PendingBackup p;
            // Only the backup of its name in this directory, whatever the
            // record says.
            const bool read = readPending(prefix + e->d_name, &p) == 1;
            const size_t slash = p.backup.rfind('/');
            if (!read || p.backup.substr(slash == std::string::npos ? 0 : slash + 1) != backup) p.to = -1;
            p.backup = prefix + std::string(backup);
            pending.emplace_back(prefix + e->d_name, std::move(p));
        }
    }
    closedir(d);
    int taken = 0;
    for (const std::string &path : parts)
        if (unlink(path.c_str()) == 0) {
            ++taken;
            if (report) report(2112, path.c_str(), context);
        }
    // The latest append first: the one before it then ends where the backup
    // does.
    std::sort(pending.begin(), pending.end(), [](const auto &a, const auto &b) { return a.second.to > b.second.to; });
    for (const auto &[name, p] : pending) {
        const std::string what = p.to >= 0 ? takeBack(p) : std::string();
        unlink(name.c_str());
        if (what.empty()) continue;
        ++taken;
        if (report) report(3142, what.c_str(), context);
    }
    return taken;
}

void RunLogMsg(MAPSTORUN *run, int number, const char *text, const char *source, int line) {
    LPFN_LOGMSG log = run && run->pRunOptions ? run->pRunOptions->lpfnLogMsg : nullptr;
    const int instance = run ? run->nInstance : -1;
    if (log)
        log(number, text, instance, source, line);
    else
        QKLogMsg(number, text, instance, source, line);
}

void *RunResourceTable(MAPSTORUN *run) {
    RUNOPTIONS *o = run ? run->pRunOptions : nullptr;
    if (o && o->hPool) return o->hPool;
    if (o && o->pLauncherAux) return o->pLauncherAux;  // a launcher run's table
    return hpt;
}

int32_t DoCleanup(MAPSTORUN *run, IOFUNCTABLE *io, uint16_t wStatus, int32_t bFinal, int32_t nCard) {
    if (!run) return wStatus;
    // Shown by an abort report while the commit or rollback is in progress.
    struct CleanupMark {
        MAPSTORUN *run;
        uint16_t saved;
        ~CleanupMark() { run->wCleanup = saved; }
    } mark{run, run->wCleanup};
    run->wCleanup = 1;
    int32_t result = wStatus;
    int32_t verdict = 0;
    int32_t t = IsSuccess(&verdict, run->dwFailIgnore, wStatus) ? 0 : wStatus;
    if (run->hMapObject) vpiPropertySetInteger(handle(run->hMapObject), 0, 0, t);

    CLEANUPLISTHEAD *list = RunCleanupList(run);
    if (bFinal && t == 0) QUOR_TEST_STOP("commit.begin");
    if (nCard == -1) cleanupDeferred(io, run, list, t);

    const int cards = run->loadOptions.nCards;
    if (!run->pCardStates || !run->loadOptions.pCards || cards <= 0) return result;
    const int inputs = run->nInputCards;
    IOSTATE *state = io ? io->pIOState : nullptr;
    const int32_t bursts = state ? static_cast<int32_t>(state->dwBurstCount) : 0;
    // The card's backup when its setting asks for it at this outcome, once a
    // burst (the last one at the end of the run).
    // 0 when it is made or not asked for, else the system's error.
    auto backUp = [&](int c, const char *input) {
        CARDSTATE *cs = &run->pCardStates[c];
        const bool applies = t != 0 ? (cs->wBackup & 3) != 0 : (cs->wBackup & 1) != 0;
        if (!applies || bursts == cs->nBackupBurst || !run->loadOptions.pCards[c].szKText[0]) return 0;
        int err = 0;
        if (!backUpCard(io, run, cs->nSlot + 1, c, (cs->wBackup & 4) ? 1 : 0, bFinal, bFinal ? -1 : 0, input, &err) &&
            !err)
            err = EIO;
        cs->nBackupBurst = bursts;
        return err;
    };
    // File cards are backed up before the commit: outputs from their
    // shadows, inputs as they arrived.  An input of a run that succeeded goes
    // once the commits are made, by this run or, when it is killed after
    // them, by the journal's recovery: its backup is whole by then.  A
    // launcher run killed before them runs its input again: until they are
    // made, its input's backup may be taken back (leavePending), and so may
    // its outputs' backups, made again by that run, while that input stands
    // as it was.  The backup
    // of an input that goes may be the only copy of it as it arrived: when
    // it cannot be made, the run fails here, before its commits, and its
    // input stays to run again once its backup can be made (its outputs
    // are not delivered, so that run duplicates nothing).  Inputs come
    // first: the outputs' backups then follow the run's outcome.
    const bool watchRun = run->pRunOptions && run->pRunOptions->pThreadParam;  // a launcher's watch's
    const char *again = nullptr;  // the first input that goes, when it runs again
    if (bFinal && nCard == -1)
        for (int c = 0; c < cards; ++c) {
            const CARDSTATE *cs = &run->pCardStates[c];
            const char *source = run->loadOptions.pCards[c].szSource;
            const bool goes = t == 0 && cs->bInput && (cs->wOnSuccess & 1) != 0;
            if (!cardSlot(io, c) || run->loadOptions.pCards[c].wAdapter != CARD_KIND_FILE) continue;
            if (goes && watchRun && !again) again = source;
            const int err = backUp(c, t != 0 ? nullptr : cs->bInput ? (goes && watchRun ? source : nullptr) : again);
            if (err && goes && t == 0) {
                RecordRunCause(run, c, "input card %d: its backup %s cannot be made: %s; the input stays", c + 1,
                               run->loadOptions.pCards[c].szKText, std::strerror(err));
                result = t = kInputFailed;
                if (run->hMapObject) vpiPropertySetInteger(handle(run->hMapObject), 0, 0, t);
            }
        }
    if (bFinal && t == 0 && nCard == -1) QUOR_TEST_STOP("backup.made");

    // The commits of the run's outcome are one unit: a later one failing
    // undoes those before it.
    CommitUnit unit(io, run);
    const bool runOutcome = bFinal && t == 0 && nCard == -1;
    // Whether a card after c (in the order below) still has a commit to make.
    auto commitsAfter = [&](int pass, int c) {
        for (int p = pass; p < 2; ++p) {
            const int from = p == pass ? c + 1 : (p == 0 ? inputs : 0);
            const int to = p == 0 ? cards : inputs;
            for (int d = from; d < to; ++d) {
                const CARDSTATE *cs = &run->pCardStates[d];
                const bool file = run->loadOptions.pCards[d].wAdapter == CARD_KIND_FILE;
                if (cs->bCleanedUp || !cardSlot(io, d)) continue;
                if (file ? cs->pszText && !cs->bShadowDone : cs->bCleanupPending != 0) return true;
            }
        }
        return false;
    };

    // Outputs first, then inputs, each in card order.
    for (int pass = 0; pass < 2; ++pass) {
        const int first = pass == 0 ? inputs : 0;
        const int last = pass == 0 ? cards : inputs;
        for (int c = first; c < last; ++c) {
            if (nCard != -1 && c != nCard) continue;
            CARDSTATE *cs = &run->pCardStates[c];
            CARDINFO *ci = &run->loadOptions.pCards[c];
            IOSLOT *slot = cardSlot(io, c);
            if (!slot || cs->bCleanedUp) continue;
            if (!bFinal) {
                if (ci->wAdapter == CARD_KIND_FILE && nCard == -1) continue;
                if (cs->wScope == CARD_SCOPE_MAP) continue;
                if (nCard == -1 && !slot->bMoreData) continue;
            }
            cs->bCleanedUp = 1;
            int32_t outcome = 0;
            const uint16_t kind = ci->wAdapter;
            if (kind == CARD_KIND_FILE)
                outcome = commitFileCard(io, run, c, t, bFinal, slot, runOutcome ? &unit : nullptr,
                                         runOutcome && t == 0 && commitsAfter(pass, c));
            else if (kind == CARD_KIND_DATABASE || kind == CARD_KIND_APPLICATION || kind >= CARD_KIND_ADAPTER_FIRST)
                outcome = commitAdapterCard(io, run, c, t, bFinal, slot);
            if (outcome >= 0) continue;
            if (t == 0) {
                result = cs->bInput ? kInputFailed : kOutputFailed;
                t = result;
                if (run->hMapObject) vpiPropertySetInteger(handle(run->hMapObject), 0, 0, t);
                unit.undo();
            }
            if (slot->nStatus >= 0) slot->nStatus = outcome;
        }
    }

    // Commits whose waits for the disk the run's completion takes are
    // finished (or undone) by it.
    if (RunDeferral *d = deferral(run))
        unit.handTo(d->steps);
    else
        unit.finish();
    if (bFinal && nCard == -1) forgetPending(run);

    if (nCard == -1) {
        for (int c = 0; c < cards; ++c) {
            CARDSTATE *cs = &run->pCardStates[c];
            CARDINFO *ci = &run->loadOptions.pCards[c];
            IOSLOT *slot = cardSlot(io, c);
            if (!slot) continue;
            const bool burstEnd = !bFinal && ci->wAdapter != CARD_KIND_FILE && slot->bMoreData;
            if (bFinal || burstEnd) backUp(c, nullptr);
            // The data of a run's only burst stays for the backup at the run's
            // end, which knows the run's outcome; no other burst follows.
            const bool keepForBackup = !bFinal && !slot->bMoreData && cs->wBackup != 0;
            if (!cs->bInput && slot->bStream && slot->wOrigType != IOTYPE_STAMPED && !keepForBackup) {
                const bool http = ci->wAdapter == GetAdptFromString("HTTP", ADPT_STR_SHORTNAME);
                if (!(http && cs->wScope != CARD_SCOPE_BURST && list && list->usContext != 0)) {
                    VPIHANDLE stream = nullptr;
                    if (vpiPropertyGetObject(handle(cs->hAdapter), 319, 0, &stream) == VPI_OK && stream &&
                        vpiStreamSetSize(stream, 0) != VPI_OK)
                        return kNoMemory;
                }
            }
            // A card with more data is cleaned again at the next burst's end.
            if (!bFinal && slot->bMoreData) cs->bCleanedUp = 0;
        }
    }

    if (bFinal) {
        for (int c = 0; c < cards; ++c) {
            CARDSTATE *cs = &run->pCardStates[c];
            if (cs->pszText && run->loadOptions.pCards[c].wAdapter == CARD_KIND_FILE && !cs->bShadowDone &&
                fileSize(cs->pszText) >= 0)
                unlink(cs->pszText);  // a shadow never outlives its run
            std::free(cs->pszText);
            cs->pszText = nullptr;
            std::free(cs->pszAdapter);
            cs->pszAdapter = nullptr;
            if (run->loadOptions.pCards[c].wAdapter == CARD_KIND_DATABASE) {
                std::free(cs->pDBInfo);
                cs->pDBInfo = nullptr;
            }
            if (cs->hBackup > 0) closeBackup(run, cs, run->loadOptions.pCards[c].szKText);
        }
    }
    return result;
}

}  // extern "C"
