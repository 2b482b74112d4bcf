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
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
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
// backup under that name (a killed run's part stays, named as such).  An
// append to an existing backup goes to its end in place.  The backups being
// written, by descriptor:
struct BackupPart {
    int fd;
    std::string part;  // empty: appended in place
    bool failed;
};
std::mutex gBackupPartsLock;
std::vector<BackupPart> gBackupParts;
std::atomic<unsigned> gBackupPartSerial{0};

int openBackup(const char *path, bool append) {
    struct stat st;
    std::string part;
    if (!append || stat(path, &st) != 0) {
        char name[PATH_MAX];
        const int n = std::snprintf(name, sizeof name, "%s.%ld_%u.part", path, static_cast<long>(getpid()),
                                    ++gBackupPartSerial);
        if (n < 0 || static_cast<size_t>(n) >= sizeof name) {
            errno = ENAMETOOLONG;
            return -1;
        }
        part = name;
    }
    const int fd = openBackupFile(part.empty() ? path : part.c_str(), append && part.empty());
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> hold(gBackupPartsLock);
    gBackupParts.push_back({fd, std::move(part), false});
    return fd;
}

void backupFailed(int fd) {
    std::lock_guard<std::mutex> hold(gBackupPartsLock);
    for (BackupPart &b : gBackupParts)
        if (b.fd == fd) b.failed = true;
}

// Closes the card's backup: a new one written whole takes its name, one cut
// short is removed and the backup there before stays; a cut one is told
// (5130).
void closeBackup(MAPSTORUN *run, CARDSTATE *cs, const char *path) {
    const int fd = backupFd(cs);
    cs->hBackup = 0;
    if (fd < 0) return;
    BackupPart b{fd, "", false};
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
    RunDeferral *d = cs->bInput ? deferral(run) : nullptr;
    if (d && !b.failed) {
        const int held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (held >= 0)
            deferSync(d, held, path);
        else
            fdatasync(fd);
        deferDirectoryOf(d, path);
    }
    const bool whole = close(fd) == 0 && !b.failed;
    if (b.part.empty()) {
        if (!whole) RunLogMsg(run, 5130, path, kSource, __LINE__);
        return;
    }
    if (whole && rename(b.part.c_str(), path) == 0) return;
    const int err = errno;
    unlink(b.part.c_str());
    errno = err;
    trace(__LINE__, "BackupAdapter- Backup Not Made: ", path);
    RunLogMsg(run, 5130, path, kSource, __LINE__);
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
        const int fd = openBackup(path, append != 0);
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
    if (final) closeBackup(run, cs, path);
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
    // File cards are backed up before the commit: outputs from their
    // shadows, inputs as they arrived.  An input of a run that succeeded goes
    // once the commits are made, by this run or, when it is killed after
    // them, by the journal's recovery: its backup is whole by then.
    if (bFinal && nCard == -1)
        for (int c = 0; c < cards; ++c)
            if (cardSlot(io, c) && run->loadOptions.pCards[c].wAdapter == CARD_KIND_FILE) backUp(c);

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
            if (cs->hBackup > 0) closeBackup(run, cs, run->loadOptions.pCards[c].szKText);
        }
    }
    return result;
}

}  // extern "C"
