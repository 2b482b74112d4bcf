// quortran.cpp - the transaction of a map run: shadow files moved onto their
// targets or removed, adapter units of work committed or rolled back,
// backups of card data, and the deferred units of work of map functions.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "lnchlog.h"
#include "quoradpt.h"
#include "quorcard.h"
#include "lnchstat.h"
#include "threadprm.h"
#include "quorrmgr.h"
#include "quorrun.h"
#include "quorshm.h"
#include "quorutil.h"
#include "success.h"
#include "vpiobject.h"
#include "vpistream.h"
#include "fileappend.h"
#include "q7file.h"
#include "quorstop.h"
#include "backupfile.h"
#include "writeall.h"

// The resource manager's table of the process (map-run start-up or the
// launcher).
extern void *hpt;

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

void setSlotText(IOSLOT *slot, const char *key) {
    if (!slot) return;
    GetStringFromResource(0, key, slot->szStatus, IOSLOT_STATUS_LEN);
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
    }
    std::free(buffer);
    return ok;
}

int64_t fileSize(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// A committer's hold on an existing target for the time of its rename or
// append.  Committers of one target take turns: threads of this process
// through one of a few mutexes picked by the file, other processes through
// an exclusive flock on it.  With file locking on, the target is besides
// granted exclusively in the registry, as a map's output is, so that no run
// of any process sharing the registry reads it half-committed or writes it
// meanwhile; a target in use there is not granted, and the commit waits and
// tries again as an input open does.  An append holds it over every try, so
// that the size a failed try cuts the target back to is still its size
// before this append.
class TargetLock {
public:
    TargetLock(const char *target, int flags) : target_(target) {
        for (int reopen = 0;; ++reopen) {
            fd_ = open(target, flags | O_CLOEXEC);
            if (fd_ < 0) {
                gone_ = errno == ENOENT;
                return;
            }
            struct stat held;
            if (fstat(fd_, &held) != 0) {
                release();
                return;
            }
            guard_ = std::unique_lock<std::mutex>(stripe(held));
            int rc;
            while ((rc = flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
            }
            if (rc != 0) trace(__LINE__, "Error - DoShadowRename(): Unable To Lock Target: ", target);
            // The target may have been replaced or removed while waiting.
            struct stat now;
            if (reopen >= 8 || (stat(target, &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino))
                break;
            release();
        }
        if (!gnQuorDoFileLocks) {
            granted_ = true;
            return;
        }
        int result = 0;
        registered_ = quorFAC(fd_, QUOR_FAC_EXCLUSIVE, &result, target) == 0 && result == QUOR_FAC_GRANTED;
        granted_ = registered_;
    }
    ~TargetLock() { release(); }
    TargetLock(const TargetLock &) = delete;
    TargetLock &operator=(const TargetLock &) = delete;

    int fd() const { return fd_; }
    // The target did not exist.
    bool gone() const { return gone_; }
    // The target is held: false while another run of any process sharing the
    // registry has it open.
    bool granted() const { return fd_ >= 0 && granted_; }

private:
    static std::mutex &stripe(const struct stat &st) {
        static std::mutex stripes[64];
        const uint64_t key = static_cast<uint64_t>(st.st_dev) * 1000003u ^ static_cast<uint64_t>(st.st_ino);
        return stripes[key % 64];
    }
    void release() {
        if (registered_) {
            int result = 0;
            if (quorFAC(fd_, QUOR_FAC_RELEASE, &result, target_) != 0)
                trace(__LINE__, "Error In Doing IO Lock Release.", target_);
            registered_ = false;
        }
        if (fd_ >= 0) close(fd_);  // drops the flock
        fd_ = -1;
        if (guard_.owns_lock()) guard_.unlock();
    }
    const char *target_;
    int fd_ = -1;
    bool gone_ = false;
    bool granted_ = false;
    bool registered_ = false;
    std::unique_lock<std::mutex> guard_;
};

// A commit waiting for its target's grant shows in the status counters and
// in the request as an input open waiting for its file does.
class TargetWait {
public:
    explicit TargetWait(MAPSTORUN *run) : run_(run) {}
    ~TargetWait() {
        if (!waiting_) return;
        DoStat(6, -1, request());
        if (request()) RequestSetWaitName(request(), nullptr);
    }
    TargetWait(const TargetWait &) = delete;
    TargetWait &operator=(const TargetWait &) = delete;

    // One refusal of `target`; sleeps `interval` seconds when a try is left.
    void refused(const char *target, bool tryLeft, int interval) {
        if (!waiting_) {
            waiting_ = run_ != nullptr;
            trace(__LINE__, "Info: DoShadowRename()- Target In Use, Waiting: ", target);
            if (waiting_) {
                DoStat(6, 1, request());
                if (request()) RequestSetWaitName(request(), const_cast<char *>(target));
            }
        }
        if (tryLeft && interval > 0) sleep(static_cast<unsigned>(interval));
    }

private:
    THREADPARAM *request() const { return run_ ? run_->pThreadParam : nullptr; }
    MAPSTORUN *run_;
    bool waiting_ = false;
};

void stopMidAppend() { QUOR_TEST_STOP("commit.append"); }

constexpr uint16_t kNoEntry = 0xFFFF;

// One commit of a shadow onto its target.  journal: the output's entry in
// the run's file-adapter journal when the commit belongs to the outcome of a
// run that succeeded, else kNoEntry.  A journaled commit tells the journal
// each step before it takes it (JOURNAL_STATE_*), and is on the disk before
// it counts as done, so that after a crash the input's deletion never
// outruns it.
struct Commit {
    IOFUNCTABLE *io;
    MAPSTORUN *run;
    const char *shadow;
    const char *target;
    uint16_t journal;

    bool journaled() const { return journal != kNoEntry && run; }
    void note(uint16_t state) const {
        if (journaled()) LauncherJournalUpdate(run, state, journal);
    }
};

// The directory of path is flushed, so that a rename in it is on the disk.
void syncDirectory(const char *path) {
    std::string dir = path;
    const size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Appends the shadow to the locked target out, whose size before this
// append is sizeBefore.  An append that cannot complete is undone: the
// target is cut back to sizeBefore, so that no part of it stays behind to be
// added again by the next try or the next run.  false when the target could
// not be cut back (*restored false: its end holds a part of the shadow).
bool appendShadow(const Commit &c, int out, off_t sizeBefore, bool *restored) {
    c.note(JOURNAL_STATE_APPEND);
    const int err = appendFileTo(out, c.shadow, sizeBefore, c.journaled(), restored, stopMidAppend);
    if (err == 0) return true;
    errno = err;
    trace(__LINE__, "Error - DoShadowRename(): Append To Target Failed: ", c.target);
    if (!*restored) trace(__LINE__, "Error - DoShadowRename(): Unable To Restore The Size Of: ", c.target);
    return false;
}

constexpr int32_t kTargetExists = 1;

// Renames the shadow onto the target.  keepTarget: a target that exists
// (made meanwhile by another appending run) is not replaced; kTargetExists
// then.
int32_t renameShadow(const Commit &c, bool keepTarget) {
    if (!c.shadow || !c.target) return EXIT_RC_SHADOW_MOVE;
    c.note(JOURNAL_STATE_RENAME);
    int32_t rc = -1;
    bool exists = false;
    if (keepTarget) {
        while ((rc = renameat2(AT_FDCWD, c.shadow, AT_FDCWD, c.target, RENAME_NOREPLACE)) != 0 && errno == EINTR) {
        }
        exists = rc != 0 && errno == EEXIST;
        // A file system that cannot refuse to replace: a plain rename.
        keepTarget = rc == 0 || exists || (errno != EINVAL && errno != ENOSYS);
    }
    if (!keepTarget)
        rc = c.io && c.io->lpfnRename ? c.io->lpfnRename(c.io->pIOState, c.shadow, c.target)
                                      : (rename(c.shadow, c.target) == 0 ? 0 : -1);
    if (exists) return kTargetExists;
    if (rc != 0) return EXIT_RC_SHADOW_MOVE;
    if (c.journaled()) syncDirectory(c.target);
    c.note(JOURNAL_STATE_RENAMED);
    return 0;
}

// Adds the shadow to the end of the target with up to `attempts` tries, or
// moves it there if there is no target yet.  Every failed try leaves the
// target as it was before it.
int32_t appendWithRetries(const Commit &c, int attempts, int interval) {
    if (!c.shadow || !c.target) return EXIT_RC_SHADOW_MOVE;
    TargetWait wait(c.run);
    int raced = 0;
    for (int a = 0; a < attempts;) {
        TargetLock lock(c.target, O_RDWR | O_APPEND);
        if (lock.fd() >= 0) {
            if (!lock.granted()) {
                ++a;
                wait.refused(c.target, a < attempts, interval);
                continue;
            }
            // Held over every try: nobody else appends meanwhile, so the
            // size now is the size to cut a failed try back to.
            struct stat st;
            if (fstat(lock.fd(), &st) != 0) return EXIT_RC_SHADOW_MOVE;
            for (; a < attempts; ++a) {
                bool restored = true;
                if (appendShadow(c, lock.fd(), st.st_size, &restored)) {
                    unlink(c.shadow);
                    c.note(JOURNAL_STATE_APPENDED);
                    return 0;
                }
                if (!restored) return EXIT_RC_SHADOW_MOVE;
                if (a + 1 < attempts && interval > 0) sleep(static_cast<unsigned>(interval));
            }
            return EXIT_RC_SHADOW_MOVE;
        }
        if (!lock.gone()) {
            trace(__LINE__, "Error - DoShadowRename(): In Accessing Original File: [%s] For Map: ", c.target);
        } else {
            const int32_t rc = renameShadow(c, true);
            if (rc == 0) return 0;
            // Another run made the target first: append to it.
            if (rc == kTargetExists && ++raced < 8) continue;
        }
        if (++a < attempts && interval > 0) sleep(static_cast<unsigned>(interval));
    }
    return EXIT_RC_SHADOW_MOVE;
}

// Renames the shadow onto the target, replacing it, with up to `attempts`
// tries; an existing target is held for the time of the rename.
int32_t replaceWithRetries(const Commit &c, int attempts, int interval) {
    TargetWait wait(c.run);
    for (int a = 0; a < attempts; ++a) {
        const bool tryLeft = a + 1 < attempts;
        // A target that cannot be opened (not readable) is replaced as
        // before, unheld: the rename needs only its directory.
        TargetLock lock(c.target, O_RDONLY);
        if (lock.fd() >= 0 && !lock.granted()) {
            wait.refused(c.target, tryLeft, interval);
            continue;
        }
        if (renameShadow(c, false) == 0) return 0;
        if (tryLeft && interval > 0) sleep(static_cast<unsigned>(interval));
    }
    return EXIT_RC_SHADOW_MOVE;
}

// Moves the card's shadow onto its target with the card's retries; 0 or
// -99998.  A commit that fails removes its shadow, whether it was to replace
// the target or to be appended to it: the target is as it was before, the
// run fails, and its input, kept, makes the same data again when it runs
// again; a shadow left behind would only hold the space a full disk lacks.
int32_t moveWithRetries(IOFUNCTABLE *io, MAPSTORUN *run, int card, CARDSTATE *cs, CARDINFO *ci, IOSLOT *slot,
                        uint16_t journal) {
    const Commit c{io, run, cs->pszText, ci->szSource, journal};
    const int input = (ci->bFlags & CARDFLAG_INPUT) ? 1 : 0;
    const int append = (ci->bFlags & CARDFLAG_APPEND) ? 1 : 0;
    const int attempts = (cs->nRetries > 0 ? cs->nRetries : 0) + 1;
    const int32_t rc = !input && append ? appendWithRetries(c, attempts, cs->nRetryInterval)
                                        : replaceWithRetries(c, attempts, cs->nRetryInterval);
    if (rc == 0) {
        cs->bShadowMoved = 1;
        return 0;
    }
    // The target and the system's error as the card's cause.
    const int err = errno;
    c.note(JOURNAL_STATE_FAILED);
    const char *why = err ? std::strerror(err) : "";
    if (!input && append)
        RecordRunCause(run, card, "the output cannot be appended to %s%s%s", ci->szSource, err ? ": " : "", why);
    else
        RecordRunCause(run, card, "the shadow file %s cannot be moved onto %s%s%s", cs->pszText, ci->szSource,
                       err ? ": " : "", why);
    unlink(cs->pszText);
    setSlotText(slot, "AdptShadowRenameFail");
    trace(__LINE__, "DoCleanup- Shadow File Not Moved Onto: ", ci->szSource);
    return EXIT_RC_SHADOW_MOVE;
}

void noteShadow(IOSLOT *slot, const char *shadow) {
    struct stat st;
    if (!slot || stat(shadow, &st) != 0) return;
    slot->tStamp = st.st_mtime;
    slot->lBase = 0;
    slot->lBurstBytes = st.st_size;
}

// The shadow of a file card at the end of a card, or of the run (final).
int32_t commitFileCard(IOFUNCTABLE *io, MAPSTORUN *run, int card, int32_t t, int32_t final, IOSLOT *slot) {
    CARDSTATE *cs = &run->pCardStates[card];
    CARDINFO *ci = &run->loadOptions.pCards[card];
    if (!cs->pszText || cs->bShadowDone) return 0;
    cs->bShadowDone = 1;
    bool success = t == 0;
    if (!success && slot && slot->nStatus == 0 && cs->wScope == CARD_SCOPE_CARD) success = true;
    if (!success) {
        // A failed or stopped run never moves a shadow, whatever the card's
        // rollback setting: an output's target keeps its last complete data
        // and an input stays as it arrived (no copy is put over it).
        unlink(cs->pszText);
        return 0;
    }
    // Only the outputs of a run that succeeded tell the journal: a card's own
    // commit (card scope) says nothing of the run's outcome.
    const uint16_t journal = final && t == 0 && !cs->bInput ? cs->wJournal : kNoEntry;
    auto move = [&]() {
        const int32_t rc = moveWithRetries(io, run, card, cs, ci, slot, journal);
        if (rc == 0 && !cs->bInput) QUOR_TEST_STOP("commit.output");
        return rc;
    };
    switch (cs->wOnSuccess) {
    case 1:
        noteShadow(slot, cs->pszText);
        unlink(cs->pszText);
        return 0;
    case 2: {
        noteShadow(slot, cs->pszText);
        const int64_t size = fileSize(cs->pszText);
        if (size > 0) return move();
        unlink(cs->pszText);
        if (!(ci->bFlags & (CARDFLAG_INPUT | CARDFLAG_APPEND))) {
            for (int j = 0; j < run->loadOptions.nCards; ++j)
                if (j == card || std::strcmp(run->loadOptions.pCards[j].szSource, ci->szSource) == 0)
                    run->pCardStates[j].wOnSuccess = 1;
        }
        return 0;
    }
    default:
        return fileSize(cs->pszText) >= 0 ? move() : EXIT_RC_SHADOW_MOVE;
    }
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

int32_t RenameShadowFile(IOFUNCTABLE *io, MAPSTORUN *run, const char *shadow, const char *target, int input,
                         int append, int card) {
    const bool output = !input && run && run->pCardStates && card >= 0 && card < run->loadOptions.nCards;
    const Commit c{io, run, shadow, target, output ? run->pCardStates[card].wJournal : kNoEntry};
    return input || !append ? replaceWithRetries(c, 1, 0) : appendWithRetries(c, 1, 0);
}

int DoShadowRenamePAC(IOFUNCTABLE *io, CLEANUPENTRY *entry, int failed) {
    if (!entry) return 0;
    char *target = static_cast<char *>(entry->pAdapterData);
    char *shadow = static_cast<char *>(entry->pAdapterData2);
    const int input = (entry->dwCardOption & CARDFLAG_INPUT) ? 1 : 0;
    const int append = (entry->dwCardOption & CARDFLAG_APPEND) ? 1 : 0;
    auto move = [&]() {
        if (fileSize(shadow) < 0) return;
        if (RenameShadowFile(io, nullptr, shadow, target, input, append, -1) != 0) unlink(shadow);
    };
    if (shadow && target) {
        if (failed) {
            // As for the cards: a failed run never moves a shadow.
            unlink(shadow);
        } else if (entry->nExit == 0) {
            move();
        } else if (entry->nExit == 1) {
            unlink(shadow);
        } else if (fileSize(shadow) > 0) {
            move();
        } else {
            unlink(shadow);
        }
    }
    std::free(target);
    std::free(shadow);
    entry->pAdapterData = entry->pAdapterData2 = nullptr;
    return 0;
}

int BackupAdapter(IOFUNCTABLE *io, MAPSTORUN *run, void *, int32_t hFile, int card, int append, int final,
                  int mode) {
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
        return stream && vpiStreamToFile(stream, path, add) == VPI_OK ? 1 : 0;
    }
    if (cs->hBackup <= 0) {
        const int fd = openBackupFile(path, append != 0);
        if (fd < 0) {
            trace(__LINE__, "BackupAdapter- Unable To Open Backup File: ", path);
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
        if (!parent) return 0;
        const int32_t saved = seekHandleFn(parent, slot->nParentHandle, 0, SEEK_CUR);
        seekHandleFn(parent, slot->nParentHandle, slot->nViewOffset, SEEK_SET);
        int64_t left = slot->nViewLength;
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
        seekHandleFn(parent, slot->nParentHandle, saved, SEEK_SET);
    } else if (ci->wAdapter == CARD_KIND_FILE && slot->wType != IOTYPE_MEMORY) {
        if (!final) return 1;
        // An output's data is its shadow until the commit moves or removes it.
        const bool shadow = !cs->bInput && cs->pszText && !cs->bShadowDone && fileSize(cs->pszText) >= 0;
        int in = open(shadow ? cs->pszText : ci->szSource, O_RDONLY | O_CLOEXEC);
        if (in < 0) return 0;
        ok = copyFile(in, out, kBackupChunk);
        close(in);
    } else if (slot->pBuffer) {
        const int64_t from = slot->bMoreData ? slot->lBase : 0;
        const int64_t length = final ? slot->nSize : slot->lBurstBytes;
        if (length > 0 && from >= 0 && from + length <= slot->nSize)
            ok = writeAll(out, slot->pBuffer + from, static_cast<size_t>(length));
    }
    return ok ? 1 : 0;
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
    auto backUp = [&](int c) {
        CARDSTATE *cs = &run->pCardStates[c];
        const bool applies = t != 0 ? (cs->wBackup & 3) != 0 : (cs->wBackup & 1) != 0;
        if (!applies || bursts == cs->nBackupBurst || !run->loadOptions.pCards[c].szKText[0]) return;
        BackupAdapter(io, run, nullptr, cs->nSlot + 1, c, (cs->wBackup & 4) ? 1 : 0, bFinal, bFinal ? -1 : 0);
        cs->nBackupBurst = bursts;
    };
    // File outputs are backed up from their shadows, before the commit.
    if (bFinal && nCard == -1)
        for (int c = inputs; c < cards; ++c)
            if (cardSlot(io, c) && run->loadOptions.pCards[c].wAdapter == CARD_KIND_FILE) backUp(c);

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
                outcome = commitFileCard(io, run, c, t, bFinal, slot);
            else if (kind == CARD_KIND_DATABASE || kind == CARD_KIND_APPLICATION || kind >= CARD_KIND_ADAPTER_FIRST)
                outcome = commitAdapterCard(io, run, c, t, bFinal, slot);
            if (outcome >= 0) continue;
            if (t == 0) {
                result = cs->bInput ? kInputFailed : kOutputFailed;
                t = result;
                if (run->hMapObject) vpiPropertySetInteger(handle(run->hMapObject), 0, 0, t);
            }
            if (slot->nStatus >= 0) slot->nStatus = outcome;
        }
    }

    if (nCard == -1) {
        for (int c = 0; c < cards; ++c) {
            CARDSTATE *cs = &run->pCardStates[c];
            CARDINFO *ci = &run->loadOptions.pCards[c];
            IOSLOT *slot = cardSlot(io, c);
            if (!slot) continue;
            const bool burstEnd = !bFinal && ci->wAdapter != CARD_KIND_FILE && slot->bMoreData;
            if (bFinal || burstEnd) backUp(c);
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
            if (cs->hBackup > 0) {
                close(backupFd(cs));
                cs->hBackup = 0;
            }
        }
    }
    return result;
}

}  // extern "C"
