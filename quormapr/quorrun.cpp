// quorrun - the map-run driver: every map of a command text run through the
// engine with its card settings, shadows, audit log, commit or rollback,
// judgement and clean-up; the answer of each map appended to the RUN return
// buffer; the map records freed; the exported pre-loaded map instances.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lnchlog.h"
#include "quoraudit.h"
#include "quorcard.h"
#include "quorrmgr.h"
#include "quorrun.h"
#include "quorrun_int.h"
#include "quorsem.h"
#include "quorshm.h"
#include "quorthr.h"
#include "quorutil.h"
#include "quorver.h"
#include "quorvthr.h"
#include "success.h"
#include "threadprm.h"
#include "vorncore.h"
#include "vpiobject.h"
#include "vpiprofile.h"

LPFN_LOGMSG runmap_LogMsg;
LPFN_GETRUNMAPHANDLE lpfnRunMapTableFn;
LPFN_DECUSAGERUNMAP lpfnDecUsageRunMapTableFn;
void *pprofInfo;

using namespace quorrun;

namespace {

VPIHANDLE vh(int64_t h) { return reinterpret_cast<VPIHANDLE>(static_cast<intptr_t>(h)); }
int64_t hv(VPIHANDLE h) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(h)); }

bool isConsole(const RUNOPTIONS *o) { return o->pConsole && o->pConsole->bConsole == 1; }

void consoleText(const std::string &text) { quor_printf(text.c_str()); }

// The text of a code framed as the console shows failures: newline, text,
// newline (or ".", newline).
void consoleCode(int code, const char *between) {
    char text[QUOR_MESSAGE_TEXT + 3];
    GetMessage(code, text);
    consoleText(std::string("\n") + text + between + "\n");
}

// Why the compiled map at path cannot be opened: the system's error.
std::string mapOpenError(const char *path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::strerror(errno);
    struct stat st {};
    const bool directory = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    close(fd);
    return directory ? "it is a directory" : "it cannot be read";
}

// The directory part of a map path.
std::string mapDirectoryOf(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash == nullptr ? std::string(".") : slash == path ? std::string("/") : std::string(path, slash);
}

}  // namespace

namespace quorrun {

void logRun(const RUNOPTIONS *o, int number, const char *text, int line) {
    if (!o->bLogging) return;
    const int instance = o->pThreadParam ? static_cast<int>(o->pThreadParam->nInstance) : o->nInstance;
    run_QKLogMsg(number, text, instance, kSrc, line);
}

bool appendResponse(RUNOPTIONS *o, const void *data, size_t n) {
    if (n == 0) return true;
    if (n > UINT32_MAX - o->dwResponseLen) {
        o->bParseError = 1;
        return false;
    }
    char *grown = o->pResponse ? static_cast<char *>(std::realloc(o->pResponse, o->dwResponseLen + n))
                               : static_cast<char *>(GlobalAllocPtr(1, n));
    if (!grown) {
        o->bParseError = 1;
        return false;
    }
    std::memcpy(grown + o->dwResponseLen, data, n);
    o->pResponse = grown;
    o->dwResponseLen += static_cast<uint32_t>(n);
    return true;
}

bool appendResponse(RUNOPTIONS *o, const std::string &text) { return appendResponse(o, text.data(), text.size()); }

}  // namespace quorrun

namespace {

// A path joined to the working directory; 142 without one, 143 when the
// result does not fit a path field.
int absoluteMapPath(char *path) {
    if (path[0] == '/') return 0;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return 142;
    const char *rel = path;
    if (rel[0] == '.' && rel[1] == '/') rel += 2;
    const std::string joined = std::string(cwd) + "/" + rel;
    if (joined.size() + 1 > QUOR_PATH_LEN) return 143;
    std::memcpy(path, joined.c_str(), joined.size() + 1);
    return 0;
}

// Records a run's map object in the list: an entry for the same object takes
// a nonzero keep value; otherwise the free entry nearest the end, else one
// more entry.
bool recordMapObject(MAPOBJECTLIST *list, int64_t object, int32_t keep) {
    auto *entries = static_cast<MAPOBJECTENTRY *>(list->pMapObjects);
    for (uint16_t i = 0; entries && i < list->usMapObjects; ++i)
        if (entries[i].hMapObject == object) {
            if (keep) entries[i].nKeep = keep;
            return true;
        }
    for (int i = static_cast<int>(list->usMapObjects) - 1; entries && i >= 0; --i)
        if (entries[i].hMapObject == 0) {
            entries[i] = MAPOBJECTENTRY{object, keep, 0};
            return true;
        }
    if (list->usMapObjects == UINT16_MAX) return false;
    auto *grown =
        static_cast<MAPOBJECTENTRY *>(std::realloc(entries, sizeof(MAPOBJECTENTRY) * (list->usMapObjects + 1u)));
    if (!grown) return false;
    grown[list->usMapObjects++] = MAPOBJECTENTRY{object, keep, 0};
    list->pMapObjects = grown;
    return true;
}

}  // namespace

namespace quorrun {

void destroyListedObjects(MAPOBJECTLIST *list) {
    auto *entries = static_cast<MAPOBJECTENTRY *>(list->pMapObjects);
    for (uint16_t i = 0; entries && i < list->usMapObjects; ++i)
        if (entries[i].hMapObject) vpiObjectDestroy(vh(entries[i].hMapObject));
    std::free(entries);
    list->pMapObjects = nullptr;
    list->usMapObjects = 0;
}

}  // namespace quorrun

namespace {

// One map of a RunAllMaps call, from its preparation to its answer.
struct MapRun {
    RUNOPTIONS *o;
    MAPSTORUN *run;
    bool console;
    IOFUNCTABLE *io = nullptr;
    bool runEntry = false;
    bool ownObject = false;     // created for this run only
    bool objectListed = false;  // recorded in the map-object list
    bool bannerWritten = false;
    uint8_t *deleteFlags = nullptr;
    bool shownToCaller = false;          // the calling launcher run's request names this run
    MAPSTORUN *callerChild = nullptr;    // what it named before

    enum Outcome { NextMap, EndCall };

    THREADPARAM *request() const { return o->pThreadParam; }

    void removeRunEntry() {
        if (!runEntry) return;
        THREADPARAM *r = request();
        logRun(o, 133, run->szMapPath, __LINE__);
        RMRemoveRunEntry(r ? r->hRM : nullptr, o->lRunEntry, gpidNo);
        logRun(o, 134, run->szMapPath, __LINE__);
        runEntry = false;
    }

    // What the map's preparation made, released on every road out.
    void release() {
        removeRunEntry();
        std::free(run->pPendingIds);
        run->pPendingIds = nullptr;
        std::free(deleteFlags);
        deleteFlags = nullptr;
        if (run->hAudit > 0 && io) {
            quorClose(io->pIOState, run->hAudit, 0);
            run->hAudit = -1;
        }
        if (ownObject && run->hMapObject && !objectListed) vpiObjectDestroy(vh(run->hMapObject));
        if (ownObject) run->hMapObject = 0;
        FreeMaskedAliasesCommandLines(run);
        if (run->pCardStates) {
            for (int c = 0; c < run->loadOptions.nCards; ++c) std::free(run->pCardStates[c].pszText);
            std::free(run->pCardStates);
            run->pCardStates = nullptr;
        }
        std::free(run->pOverrideCards);
        run->pOverrideCards = nullptr;
        run->nOverrideCards = 0;
        std::free(run->loadOptions.pCards);
        run->loadOptions.pCards = nullptr;
        run->loadOptions.nCards = 0;
        std::free(run->pszAuditTemp);
        run->pszAuditTemp = nullptr;
        std::free(run->resultArea.pResult);
        run->resultArea.pResult = nullptr;
        run->resultArea.dwResultLen = 0;
        run->pIOState = nullptr;
        if (shownToCaller) {
            request()->pRunChild = callerChild;
            shownToCaller = false;
        }
        if (io) FreeQuorIO(&io);
        io = nullptr;
    }

    // A run that cannot start after its shadows and run entry were made.
    Outcome failPrepared(int code, uint16_t &result) {
        RemoveShadowFiles(run);
        release();
        result = static_cast<uint16_t>(code);
        return NextMap;
    }

    Outcome endCall(int code, uint16_t &result) {
        release();
        result = static_cast<uint16_t>(code);
        return EndCall;
    }

    // The map's path made absolute, its start traced and, on the console,
    // announced; a card listing or editing asked for is done here instead
    // of the run.  False when the map goes no further (outcome and result
    // set), as for every step of the preparation.
    bool announceMap(Outcome &outcome, uint16_t &result) {
        const char *map = run->szMapPath;
        run->pRunOptions = o;
        if (console) bDone = 0;
        const int pathRc = absoluteMapPath(run->szMapPath);
        if (pathRc) {
            outcome = endCall(pathRc, result);
            return false;
        }
        char when[32] = "";
        time_t now = time(nullptr);
        ctime_r(&now, when);
        when[std::strcspn(when, "\n")] = '\0';
        std::string line = std::string("New Map File - ") + when + " ";
        trace(__LINE__, line.c_str(), run->pszEcho ? run->pszEcho : "");

        if (console) {
            if (bHasInterval)
                nUpdateInterval = nInterval;
            else
                nUpdateInterval = nInterval = 2;
            if (!(bHasInterval && nInterval < 1)) {
                char format[256];
                GetStringFromResource(0, "CommandServerVersion", format, sizeof format);
                const RESARG args[] = {{0, quorPlatformName()}, {0, szVersion}, {0, "\n"}};
                char version[512];
                FormatResourceText(version, sizeof version, format, args, 3);
                char notice[256], mapFile[128];
                GetStringFromResource(0, "ProductNotice", notice, sizeof notice);
                GetStringFromResource(0, "MapFile", mapFile, sizeof mapFile);
                consoleText(std::string("\n") + o->szAppName + " " + version + notice + "\n\n" + mapFile +
                            (run->pszEcho ? run->pszEcho : "") + "\n");
            }
            if (bListCardInfo || bEditCards) {
                // The cards are listed or edited in place of the run; a map
                // that cannot be opened fails as its run would.
                int code = 0;
                const int done = bListCardInfo ? ListCardInfo(run, &code) : EditCards(run, &code);
                result = static_cast<uint16_t>(done ? 0 : code);
                outcome = NextMap;
                return false;
            }
        } else if (bListCardInfo || bEditCards) {
            trace(__LINE__, "Error - RunAllMaps(); Card Listing Or Editing Asked Outside The Console.", map);
            outcome = endCall(105, result);
            return false;
        }
        return true;
    }

    // The run's unique number, the map's directory as the working directory
    // and the run's file names made from it.
    bool enterMapDirectory(Outcome &outcome, uint16_t &result) {
        const char *map = run->szMapPath;
        run->bLauncher = o->bLauncher;
        EnterCriticalSection(&gmtTmpName);
        uUniqueFile = NextRunNumber(uUniqueFile);
        run->nUnique = static_cast<int32_t>(uUniqueFile);
        LeaveCriticalSection(&gmtTmpName);

        // A RUN inside a launcher run moves the process's working directory
        // only under the lock that launcher runs prepare under.
        if (o->bLauncher) EnterCriticalSection(&gmtQuorvaneThreadStartup);
        const bool inMapDir = GotoMapDirectory(run) != 0;
        const int mapDirErr = errno;
        if (console) dwObjectsBuilt = dwObjectsFound = 0;  // the console's counts
        const bool namesFit = inMapDir && FixDirectories(run) != 0;
        if (o->bLauncher) LeaveCriticalSection(&gmtQuorvaneThreadStartup);
        if (!inMapDir) {
            trace(__LINE__, "Error - RunAllMaps(); Unable To Reach The Map Directory: ", map, mapDirErr);
            RecordRunCause(run, -1, "the map directory %s cannot be reached: %s", mapDirectoryOf(run->szMapPath).c_str(),
                           std::strerror(mapDirErr));
            if (!console) {
                outcome = endCall(107, result);
                return false;
            }
            consoleCode(107, "");
            release();
            result = 3;
            outcome = NextMap;
            return false;
        }
        if (!namesFit) {
            // A run whose file names do not fit would write elsewhere.
            trace(__LINE__, "Error - RunAllMaps(); FixDirectories() Failure.", map);
            if (console) consoleCode(143, ".");
            outcome = endCall(143, result);
            return false;
        }
        return true;
    }

    // The run's I/O table, shown to the calling launcher run, and the map's
    // cards with the command line's settings applied.
    bool takeCards(Outcome &outcome, uint16_t &result) {
        const char *map = run->szMapPath;
        if (console && nInterval >= 1) run->nInstance = 0;
        else run->nInstance = o->nInstance;
        const bool preloaded = o->pMapSet && std::strcmp(o->pMapSet->szMapPath, run->szMapPath) == 0;

        io = InitQuorIO();
        if (!io) {
            trace(__LINE__, "Error - RunAllMaps(); InitQuorIO() Failure.", map);
            if (console) consoleCode(101, ".");
            outcome = endCall(101, result);
            return false;
        }
        io->pIOState->pRun = run;
        io->pIOState->pOptions = o;
        run->pThreadParam = o->pConsole ? o->pConsole->pThreadParam : nullptr;
        // An abort report of the calling launcher run shows this map and its cards.
        run->pIOState = io->pIOState;
        if (THREADPARAM *r = request()) {
            callerChild = r->pRunChild;
            r->pRunChild = run;
            shownToCaller = true;
        }

        if (!preloaded && !run->loadOptions.pCards) {
            uint16_t count = 0;
            int code = 0;
            run->loadOptions.pCards = ReadRunMapCards(run, io, &count, &code);
            run->loadOptions.nCards = run->loadOptions.pCards ? count : 0;
            if (!run->loadOptions.pCards) {
                run->nOverrideCards = 0;
                logRun(o, 4125, map, __LINE__);
                outcome = endCall(code, result);
                return false;
            }
        }

        // Card settings; settings that cannot be applied never run the map
        // against other cards than the ones named.
        if (OverrideCards(run, io) != 1) {
            trace(__LINE__, "Error - RunAllMaps(); OverrideCards() Failure.", map);
            logRun(o, 4126, map, __LINE__);
            outcome = endCall(145, result);
            return false;
        }
        return true;
    }

    // For a logged run, its entry with the resource manager: the cards and
    // which of their files go with the run.
    bool addRunEntry(Outcome &outcome, uint16_t &result) {
        const char *map = run->szMapPath;
        const int cards = run->loadOptions.nCards;
        if (o->bLogging) {
            run->pPendingIds = static_cast<uint32_t *>(std::calloc(static_cast<size_t>(cards ? cards : 1), 4));
            deleteFlags = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(cards ? cards : 1), 1));
            if (!run->pPendingIds || !deleteFlags) {
                logRun(o, 4127, map, __LINE__);
                trace(__LINE__, "Error - RunAllMaps(); lpdwPends Alloc Failure.", map);
                outcome = endCall(101, result);
                return false;
            }
            DoDelFlagsForRM(io, deleteFlags);
            const char *auditName = run->bAuditMemory || !run->exeOpts.bAudit ? nullptr
                                    : run->pszAuditTemp                      ? run->pszAuditTemp
                                                                             : run->szAuditPath;
            logRun(o, 131, map, __LINE__);
            THREADPARAM *r = request();
            const int64_t entry = RMAddRunEntry(
                r ? r->hRM : nullptr, r ? (r->nWatch & 0xFFFFu) : 0, run->loadOptions.pCards,
                static_cast<uint16_t>(cards), auditName,
                run->loadOptions.pszWorkPrefix ? run->loadOptions.pszWorkPrefix : "",
                r ? r->nInstance : static_cast<uint32_t>(o->nInstance), gpidNo, r ? r->usPriority : 0,
                r ? r->tidWorker : static_cast<uint64_t>(pthread_self()), run->pPendingIds, deleteFlags);
            if (entry == -1 || static_cast<uint32_t>(entry) == UINT32_MAX) {
                logRun(o, 4130, map, __LINE__);
                trace(__LINE__, "Error - RunAllMaps(); RMAddRunEntry() Failure.", map);
                outcome = endCall(73, result);
                return false;
            }
            o->lRunEntry = static_cast<uint32_t>(entry);
            runEntry = true;
            logRun(o, 132, map, __LINE__);
        }
        return true;
    }

    // Shadow files: an output is never written in place of its target.
    bool makeShadows(Outcome &outcome, uint16_t &result) {
        const char *map = run->szMapPath;
        if (!DoShadows(run, io)) {
            trace(__LINE__, "Error - RunAllMaps(); DoShadows() Failure.", map);
            // The code of the input or output that cannot be opened; the run's
            // cause names the shadow and the system's error.
            outcome = failPrepared(ShadowFailureCode(), result);
            return false;
        }
        return true;
    }

    // The audit log opened (appended to, or made) and its header written.
    bool openAudit(Outcome &outcome, uint16_t &result) {
        if (run->bAuditMemory) run->bAuditAppend = 0;
        run->loadOptions.hAuditBurst = -1;
        run->hAudit = -1;
        if (run->exeOpts.bAudit) {
            struct stat st;
            int32_t h;
            if (run->bAuditAppend && !run->pszAuditTemp && stat(run->szAuditPath, &st) == 0) {
                h = quorOpen(io->pIOState, run->szAuditPath, IOTYPE_AUDIT, O_RDWR);
                if (h > 0) quorSeek(io->pIOState, h, 0, SEEK_END);
            } else {
                h = quorCreat(io->pIOState, run->pszAuditTemp ? run->pszAuditTemp : run->szAuditPath, IOTYPE_AUDIT,
                              0);
            }
            if (h <= 0) {
                run->nAuditSummary = run->nAuditDataBurst = 0;
                trace(__LINE__, "Error - RunAllMaps(); Unable To Open The Audit Log: ", run->szAuditPath);
                failPrepared(53, result);
                outcome = EndCall;
                return false;
            }
            run->hAudit = h;
            if (run->nAuditDataBurst) run->loadOptions.hAuditBurst = h;
            DoAuditLogHeader(io);
        } else {
            run->bAuditMemory = 0;
        }
        return true;
    }

    // Steps before the engine runs the map, in order; false when the map goes
    // no further (outcome and result set).
    bool prepare(Outcome &outcome, uint16_t &result) {
        if (!announceMap(outcome, result) || !enterMapDirectory(outcome, result) || !takeCards(outcome, result) ||
            !addRunEntry(outcome, result) || !makeShadows(outcome, result) || !openAudit(outcome, result))
            return false;
        const char *map = run->szMapPath;
        if (!mapObject()) {
            trace(__LINE__, "Error - RunAllMaps(); Map Objects Cannot Be Made For: ", map);
            outcome = failPrepared(50, result);
            return false;
        }
        return true;
    }

    // The run's platform-interface map object and its properties.
    bool mapObject() {
        MAPSETBLOCK *set = o->pMapSet && std::strcmp(o->pMapSet->szMapPath, run->szMapPath) == 0 ? o->pMapSet
                                                                                               : nullptr;
        // Objects made for the run; a launcher call keeps them in its map set.
        auto create = [&](bool keepInSet) {
            VPIHANDLE made = nullptr;
            if (vpiMapCreateAllObjects(&made, run->szMapPath, &run->exeOpts, run->loadOptions.pCards,
                                       static_cast<unsigned>(run->loadOptions.nCards), SetQuorMapStatus,
                                       run->pStatusContext) != VPI_OK ||
                !made)
                return false;
            run->hMapObject = hv(made);
            if (keepInSet)
                set->hMapObject = run->hMapObject;
            else
                ownObject = true;
            return !run->nInstance || vpiPropertySetInteger(made, 101, 0, run->nInstance) == VPI_OK;
        };
        VPIHANDLE object = nullptr;
        if (!run->bLauncher) {
            if (!run->hMapObject && !create(false)) return false;  // the platform API passes its own
        } else if (set && set->hMapObject) {
            run->hMapObject = set->hMapObject;
            object = vh(run->hMapObject);
            if (vpiMapUpdateCardInfos(object, run->loadOptions.pCards) != VPI_OK ||
                vpiPropertySetInteger(object, 169, 0, o->nProp169) != VPI_OK ||
                vpiPropertySetText(object, 168, 0, o->pszProp168 ? o->pszProp168 : "") != VPI_OK)
                return false;
        } else if (!create(set != nullptr)) {
            return false;
        }
        object = vh(run->hMapObject);
        vpiMapReportEvent(object, VPI_MAPEVENT_RUN_START, 0, 0);
        run->nLastProgress = 0;
        run->nLastPhase = -1;

        THREADPARAM *r = request();
        if (!o->bLogging || !r) return vpiPropertySetInteger(object, 165, 0, 1) == VPI_OK;
        if (r->bTraceMode == 3 && r->pTrace) {
            if (vpiPropertySetInteger(object, 165, 0, 3) != VPI_OK || vpiPropertySetInteger(object, 166, 0, 2) != VPI_OK ||
                vpiPropertySetText(object, 167, 0, r->pTrace->szPath) != VPI_OK)
                return false;
            bannerWritten = WriteMapAdapterTrace(r, run->szMapPath, 0, 1) != 0;
            return true;
        }
        return vpiPropertySetInteger(object, 165, 0, r->bTraceMode == 2 ? 2 : 1) == VPI_OK;
    }

    uint16_t engineRun() {
        // A run without a console still stops when the process's runs stop.
        LPFN_RUNSTATUSPROC status = console ? MapStatusProc : RunStopStatusProc;
        LOADOPTIONS *lo = &run->loadOptions;
        uint16_t wStatus = 0;
        const DEBUGCALLBACKS *debug = o->pDebugCallBacks;
        MAPSETBLOCK *set = o->pMapSet && std::strcmp(o->pMapSet->szMapPath, run->szMapPath) == 0 ? o->pMapSet
                                                                                               : nullptr;
        if (debug) {
            // A pre-loaded handle of the caller's own (an engine instance)
            // takes the breakpoints itself; otherwise the map is loaded for
            // the debug run alone.  The run uses its own cards, as every
            // other run does: those its shadows and clean-up were made for.
            const bool own = set && set->hMap;
            const int64_t h = own ? set->hMap : LoadQuorMap(run->szMapPath, MapStatusProc, lo, io, QuorExitProc, &wStatus);
            if (h && wStatus == 0) {
                const auto *records = static_cast<const char *>(debug->pBreakPoints);
                for (int32_t i = 0; records && i < debug->nBreakPoints; ++i)
                    SetBreakPoint(h, io, records + static_cast<size_t>(i) * DEBUG_BREAKPOINT_SIZE, i == 0 ? 0 : 1);
                wStatus = RunQuorMap(h, lo->pCards, static_cast<uint16_t>(lo->nCards), lo->pszWorkPrefix,
                                     lo->hAuditBurst, io, &run->resultArea, lo);
            }
            if (own) {
                const unsigned char none[DEBUG_BREAKPOINT_SIZE] = {};
                SetBreakPoint(h, io, none, 0);  // later runs of the handle do not stop
            } else if (h) {
                UnLoadQuorMap(h, io);
            }
        } else if (!set) {
            wStatus = PerformMapping(run->szMapPath, status, lo, io, QuorExitProc, &run->resultArea);
        } else {
            uint16_t load = 0;
            EnterCriticalSection(nullptr);
            if (!set->hMap) set->hMap = LoadQuorMap(run->szMapPath, status, lo, io, QuorExitProc, &load);
            LeaveCriticalSection(nullptr);
            wStatus = load;
            if (load == 0)
                wStatus = RunQuorMap(set->hMap, lo->pCards, static_cast<uint16_t>(lo->nCards), lo->pszWorkPrefix,
                                     lo->hAuditBurst, io, &run->resultArea, lo);
        }
        return wStatus;
    }

    // The answer of the map in the RUN return buffer.
    void answer(int success, int32_t final) {
        const bool memoryAudit = run->bAuditMemory != 0;
        if (!memoryAudit && !(success && run->bCaptureOutput)) appendResponse(o, std::to_string(final));
        for (int e = 0; run->pEchoEntries && e < run->nEchoEntries; ++e) {
            ECHOENTRY *entry = &run->pEchoEntries[e];
            const bool returned = !console && success && !entry->bInput && !entry->bNoReturn && !o->bParseError;
            if (returned) {
                if (entry->bLengthPrefix) appendResponse(o, std::to_string(entry->dwLength) + " ");
                if (entry->bPointer)
                    appendResponse(o, std::to_string(reinterpret_cast<uintptr_t>(entry->pData)) + " ");
                else if (entry->dwLength)
                    appendResponse(o, entry->pData, entry->dwLength);
            }
            if (console) continue;
            // An output handed over by address becomes the caller's.
            const bool handedOver = entry->bPointer && !entry->bInput && returned && !o->bParseError;
            if ((!entry->bBorrowed || (entry->bPointer && !entry->bInput)) && !handedOver) std::free(entry->pData);
            entry->pData = nullptr;
        }
        if (!console) {
            std::free(run->pEchoEntries);
            run->pEchoEntries = nullptr;
            run->nEchoEntries = 0;
        }
        if (memoryAudit && run->pAuditMemory && run->nAuditMemory) {
            if (run->bAuditToCaller) appendResponse(o, std::to_string(run->nAuditMemory) + " ");
            appendResponse(o, run->pAuditMemory, run->nAuditMemory);
        }
        std::free(run->pAuditMemory);
        run->pAuditMemory = nullptr;
        run->nAuditMemory = 0;
    }

    Outcome go(uint16_t &result) {
        Outcome outcome = NextMap;
        if (!prepare(outcome, result)) return outcome;
        const char *map = run->szMapPath;

        io->pIOState->bBurstAudit = 1;
        if (run->nEchoEntries > 1) SortEchoData(run);
        GetMSTick(&run->dwStartMs);
        run->tStart = time(nullptr);
        if (console) {
            dwstartms = run->dwStartMs;
            tmStart = run->tStart;
        }
        run->loadOptions.pprofInfo = __atomic_load_n(&pprofInfo, __ATOMIC_ACQUIRE);

        // An open that the stop cut short ended the run as stopped.
        uint16_t wStatus = RunCodeAfterStoppedOpen(io->pIOState, engineRun());
        run->wStatus = wStatus;
        if (console) bDone = 1;
        int32_t code = DoCleanup(run, io, wStatus, 1, -1);
        if (code == 30) RecordFunctionFailure(run);
        if (bannerWritten) WriteMapAdapterTrace(request(), map, 0, 0);
        run->tEnd = time(nullptr);
        GetMSTick(&run->dwEndMs);
        const long seconds = console ? static_cast<long>(run->tEnd - tmStart) : static_cast<long>(run->tEnd - run->tStart);
        const uint32_t ms = run->dwEndMs - (console ? dwstartms : run->dwStartMs);
        // The execution summary reports the cards' results; without one they
        // still reach the cards.
        if (run->exeOpts.bAudit) run->wStatus = static_cast<uint16_t>(code);
        DoReturnCode(run, io, code, seconds, ms);
        if (!(run->exeOpts.bAudit && run->nAuditSummary)) DoAuditPlus(io, 0);
        if (run->exeOpts.bAudit) {
            if (run->nAuditMapSettings) DoMapSettings(io);
            if (run->nAuditDataSettings) DoCardSettings(io);
            DoAuditLogTrailer(io);
        }

        int32_t final = 0;
        const int success = IsSuccess(&final, run->dwFailIgnore, code);
        DeleteIOfiles(io, success);
        // Work files hold copies of the run's data: they go with the run,
        // whatever its end, as in launcher runs (only the work file of an
        // input card that reuses it stays), unless the run asks to keep
        // them: -W without D, or the map's option deleteworkfiles 0.
        if (run->bWorkDelete) DeleteWorkFiles(run);

        if (o->bLogging) {
            const std::string text = std::to_string(code);
            logRun(o, 1131, text.c_str(), __LINE__);
            logRun(o, !success ? 4131 : code != 0 ? 3108 : 2151, text.c_str(), __LINE__);
        }
        removeRunEntry();

        MAPOBJECTLIST *list = console ? &o->objectList : o->pObjectList;
        ReleaseSubMaps(run, io, list);
        if (list) {
            if (list->usContext == 0) {
                destroyListedObjects(list);
            } else if (run->hMapObject) {
                objectListed = recordMapObject(list, run->hMapObject, run->nKeep);
            }
        }
        FreeMaskedAliasesCommandLines(run);
        if (run->hMapObject) vpiMapReportEvent(vh(run->hMapObject), 128, 0, 0);

        answer(success, final);
        std::free(run->pszEcho);
        run->pszEcho = nullptr;
        release();
        if (console && nInterval) {
            consoleText("\n");
            if (bQuorCCAbort) {
                char text[128];
                GetStringFromResource(0, "CleaningUp", text, sizeof text);
                consoleText(text);
            }
        }
        result = static_cast<uint16_t>(final);
        return NextMap;
    }
};

}  // namespace

extern "C" {

void InitRunOptions(RUNOPTIONS *options, RUNMAPINSTANCE *console, int consoleFlag) {
    std::memset(options, 0, sizeof *options);
    std::memset(console, 0, sizeof *console);
    console->bConsole = consoleFlag ? 1 : 0;
    options->pConsole = console;
    options->pObjectList = &options->objectList;
    options->bRunFlags = RUNOPT_FLAG_PRELOADED;
}

CLEANUPLISTHEAD *RunCleanupList(MAPSTORUN *run) {
    return run && run->pRunOptions ? run->pRunOptions->pObjectList : nullptr;
}

int run_QKLogMsg(int number, const char *text, int instance, const char *source, int line) {
    LPFN_LOGMSG log = runmap_LogMsg;
    if (!log) return 0;
    log(number, text, instance, source, line);
    return 1;
}

uint16_t RunAllMaps(RUNOPTIONS *o) {
    trace(__LINE__, "  *** *** RUN_ALL_MAPS entry point *** ***");
    if (!o) return 0;
    const bool console = isConsole(o);
    // The console's switches belong to the one console run; runs on other
    // threads leave them alone.
    if (console) bScreenControl = 0;
    if (console && !o->pObjectList) o->pObjectList = &o->objectList;
    uint16_t result = 0;
    bool responseFailed = false;
    for (uint16_t m = 0; m < o->wMaps && !bQuorCCAbort; ++m) {
        MapRun one{o, &o->pMaps[m], console};
        const MapRun::Outcome outcome = one.go(result);
        if (o->bParseError && !responseFailed) {
            // The answer cannot be handed back whole: the call fails.
            responseFailed = true;
            trace(__LINE__, "Error - RunAllMaps(); The RUN Return Buffer Cannot Grow.", o->pMaps[m].szMapPath);
        }
        if (outcome == MapRun::EndCall) break;
    }
    if (responseFailed) result = 101;
    if (console && hpt) {
        DestroyTable(hpt);
        hpt = nullptr;
    }
    return result;
}

void ReleaseSubMaps(MAPSTORUN *run, IOFUNCTABLE *io, MAPOBJECTLIST *list) {
    if (!run) return;
    const bool cache = gbUseRunMapCache && lpfnDecUsageRunMapTableFn;
    auto *entries = list ? static_cast<MAPOBJECTENTRY *>(list->pMapObjects) : nullptr;
    for (uint16_t i = 0; run->pSubMaps && i < run->wSubMaps; ++i) {
        MAPSETBLOCK *b = &run->pSubMaps[i];
        std::free(b->pCards);
        b->pCards = nullptr;
        if (b->hMap) {
            if (cache)
                lpfnDecUsageRunMapTableFn(b->dwCacheIndex);
            else
                UnLoadQuorMap(b->hMap, io);
            b->hMap = 0;
        }
        if (!b->hMapObject) continue;
        bool keep = false;
        for (uint16_t k = 0; entries && k < list->usMapObjects; ++k) {
            if (entries[k].hMapObject != b->hMapObject) continue;
            if (entries[k].nKeep)
                keep = true;
            else
                entries[k] = MAPOBJECTENTRY{};
        }
        if (!keep) vpiObjectDestroy(vh(b->hMapObject));
        b->hMapObject = 0;
    }
    std::free(run->pSubMaps);
    run->pSubMaps = nullptr;
    run->wSubMaps = 0;
}

CARDINFO *ReadRunMapCards(MAPSTORUN *run, IOFUNCTABLE *io, uint16_t *count, int *code) {
    uint16_t status = 0;
    CARDINFO *cards = GetCardInfo(run->szMapPath, count, io, nullptr, &status);
    if (cards) return cards;
    if (status == 0 || status == 3 || status == 4)
        RecordRunCause(run, -1, "%s: %s", run->szMapPath, mapOpenError(run->szMapPath).c_str());
    *code = status ? status : 3;
    return nullptr;
}

void FreeMapRecordParts(RUNOPTIONS *o) {
    if (!o) return;
    for (uint16_t m = 0; o->pMaps && m < o->wMaps; ++m) {
        MAPSTORUN *run = &o->pMaps[m];
        std::free(run->pOverrideCards);
        run->pOverrideCards = nullptr;
        run->nOverrideCards = 0;
        std::free(run->pszEcho);
        run->pszEcho = nullptr;
        run->nEchoSize = 0;
        for (int e = 0; run->pEchoEntries && e < run->nEchoEntries; ++e)
            if (!run->pEchoEntries[e].bBorrowed) std::free(run->pEchoEntries[e].pData);
        std::free(run->pEchoEntries);
        run->pEchoEntries = nullptr;
        run->nEchoEntries = 0;
        FreeMaskedAliasesCommandLines(run);
        std::free(run->loadOptions.pCards);
        run->loadOptions.pCards = nullptr;
        run->loadOptions.nCards = 0;
        std::free(run->pszAuditTemp);
        run->pszAuditTemp = nullptr;
        std::free(run->pAuditMemory);
        run->pAuditMemory = nullptr;
    }
}

void FreeMapRecords(RUNOPTIONS *o) {
    if (!o) return;
    FreeMapRecordParts(o);
    std::free(o->pMaps);
    o->pMaps = nullptr;
    o->wMaps = 0;
}

RUNMAPINSTANCE *InitializeRunMapInstance(const char *mapPath) {
    if (!mapPath) return nullptr;
    auto *instance = static_cast<RUNMAPINSTANCE *>(GlobalAllocPtr(1, sizeof(RUNMAPINSTANCE)));
    auto *set = static_cast<MAPSETBLOCK *>(GlobalAllocPtr(1, sizeof(MAPSETBLOCK)));
    auto fail = [&]() -> RUNMAPINSTANCE * {
        if (set) std::free(set->pCards);
        std::free(set);
        std::free(instance);
        return nullptr;
    };
    if (!instance || !set) return fail();
    std::string path = mapPath;
    if (path.empty() || path[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return fail();
        path = std::string(cwd) + "/" + (path.rfind("./", 0) == 0 ? path.substr(2) : path);
    }
    if (path.size() >= sizeof set->szMapPath) {
        trace(__LINE__, "InitializeRunMapInstance- Map Path Too Long: ", path.c_str());
        return fail();
    }
    IOFUNCTABLE *io = InitQuorIO();
    if (!io) return fail();
    uint16_t count = 0, status = 0;
    set->pCards = GetCardInfo(path.c_str(), &count, io, &set->exeOpts, &status);
    FreeQuorIO(&io);
    if (!set->pCards || count == 0) return fail();
    set->nCards = count;
    std::memcpy(set->szMapPath, path.c_str(), path.size() + 1);
    instance->pMapSet = set;
    return instance;
}

int FreeRunMapInstance(RUNMAPINSTANCE *instance) {
    if (!instance) return 1;
    if (MAPSETBLOCK *set = instance->pMapSet) {
        std::free(set->pCards);
        if (set->hMap) {
            IOFUNCTABLE *io = InitQuorIO();
            UnLoadQuorMap(set->hMap, io);
            if (io) FreeQuorIO(&io);
        }
        if (set->hMapObject) vpiObjectDestroy(vh(set->hMapObject));
        std::free(set);
    }
    std::free(instance);
    return 1;
}

EXIT_CALL_BLOCK *RunMapUsesInstance(EXIT_CALL_BLOCK *block, RUNMAPINSTANCE *instance, int use) {
    if (!block) return block;
    if (use) {
        block->pContext = instance;
        block->bRunFlags = static_cast<uint8_t>(block->bRunFlags | EXIT_RUNFLAG_PRELOADED);
    } else {
        block->pContext = nullptr;
        block->bRunFlags = static_cast<uint8_t>(block->bRunFlags & ~EXIT_RUNFLAG_PRELOADED);
    }
    return block;
}

}  // extern "C"
