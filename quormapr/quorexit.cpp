// quorexit - the exit procedure the engine calls for a map's functions:
// alias resolution of the arguments, the activity reports around each call,
// and the RUN function, which runs another map in the same process through
// the RUN request entry.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lnchlog.h"
#include "quoradpt.h"
#include "quorcard.h"
#include "quorresname.h"
#include "quorrun.h"
#include "quorsem.h"
#include "quorutil.h"
#include "quorvthr.h"
#include "success.h"
#include "threadprm.h"
#include "vorncore.h"
#include "vpiobject.h"

// The launcher's records a RUN of a launcher run hands on: the resource
// manager and its table, the lock under which runs change the working
// directory, whether the run-map cache is in use.
extern void *hrm;
extern void *hpt;
extern CRITICAL_SECTION gmtQuorvaneThreadStartup;
extern int gbUseRunMapCache;

namespace {

constexpr const char *kSrc = "quorexit";
constexpr size_t kResolveRoom = 256;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

VPIHANDLE vh(int64_t h) { return reinterpret_cast<VPIHANDLE>(static_cast<intptr_t>(h)); }

void setMessageKey(EXIT_CALL_BLOCK *block, const char *key) {
    block->szMessage[0] = '\0';
    GetStringFromResource(0, key, block->szMessage, EXIT_MESSAGE_LEN);
    block->szMessage[EXIT_MESSAGE_LEN - 1] = '\0';
}

// A RUN that fails before its map runs: the code, its text and the code as
// the function's value.
int32_t runFailed(EXIT_CALL_BLOCK *block, int32_t code) {
    block->nReturnCode = code;
    DoReturnMsg(block, 0, "");
    const std::string text = std::to_string(code);
    char *value = static_cast<char *>(std::malloc(text.size() + 1));
    if (value) std::memcpy(value, text.c_str(), text.size() + 1);
    block->pResult = value;
    block->dwResultLen = value ? static_cast<uint32_t>(text.size()) : 0;
    return 0;
}

// Resolves aliases of text in place (capacity bytes); kind in and out.
void resolveInPlace(RESALIASTABLE *table, char *text, size_t capacity, unsigned short *kind) {
    if (!table || !text || capacity == 0) return;
    std::string masked(capacity, '\0');
    int failed = 0, resolved = 0;
    ResolveCommandLineAlias(table, nullptr, text, text, masked.data(), static_cast<int>(capacity), kind, &failed,
                            &resolved);
}

// The kinds the exits of libraries, programs, adapters, databases, function
// libraries and external parsers serve are not part of this build: they fail
// as an exit that cannot be found.
int32_t exitNotFound(EXIT_CALL_BLOCK *block) {
    block->nReturnCode = EXIT_RC_NOT_FOUND;
    setMessageKey(block, "AdptAdaptNotFound");
    return 0;
}

}  // namespace

extern "C" {

int32_t QuorExitProc(IOSTATE *io, uint16_t kind, char *first, char *second, EXIT_CALL_BLOCK *block) {
    if (!block) return 0;
    MAPSTORUN *run = io ? io->pRun : nullptr;
    if (kind == EXIT_KIND_PARSER) return exitNotFound(block);  // external parsers: see exitNotFound

    std::string copy;
    char *arg = first;
    if (first) {
        copy.assign(first);
        copy.resize(copy.size() + kResolveRoom, '\0');
        arg = copy.data();
        DoResAliasExits(io, kind, arg, second, block);
    }
    if (kind == EXIT_KIND_RUN && (!arg || std::strlen(arg) > QUOR_PATH_LEN)) return runFailed(block, 3);

    // The activity of the call, as the status service shows it.
    const int32_t activity = kind == EXIT_KIND_EXIT || kind == EXIT_KIND_LIBRARY || kind == 10 ? 2
                             : kind == EXIT_KIND_UNSUPPORTED                               ? 1
                             : kind == EXIT_KIND_RUN                                       ? 3
                             : kind == EXIT_KIND_DBQUERY                                   ? 4
                             : kind == EXIT_KIND_DBLOOKUP                                  ? 5
                             : kind == EXIT_KIND_GET                                       ? 1
                             : kind == EXIT_KIND_PUT                                       ? 2
                                                                                           : 0;
    const uint16_t adapter = kind == EXIT_KIND_GET || kind == EXIT_KIND_PUT ? GetAdptFromString(arg, ADPT_STR_SHORTNAME)
                             : kind == EXIT_KIND_DBQUERY || kind == EXIT_KIND_DBLOOKUP ? ADPT_DATABASE
                             : kind == EXIT_KIND_RUN                                   ? 0
                                                                                       : ADPT_APPLICATION;
    const char *name = kind == EXIT_KIND_RUN ? arg : nullptr;
    ReportAdapterEvent(activity, ADPEVENT_ORIGIN_EXIT, ADPEVENT_PHASE_BEFORE, 0, adapter, 0, name, run);
    const int32_t ok = QuorExitProcEx(io, kind, arg, second, block);
    ReportAdapterEvent(activity, ADPEVENT_ORIGIN_EXIT, ADPEVENT_PHASE_AFTER, 0, adapter, block->nReturnCode, name,
                       run);
    return ok;
}

int32_t DoResAliasExits(IOSTATE *io, uint16_t kind, char *first, char *second, EXIT_CALL_BLOCK *block) {
    MAPSTORUN *run = io ? io->pRun : nullptr;
    RUNOPTIONS *o = run ? run->pRunOptions : nullptr;
    auto *table = o ? static_cast<RESALIASTABLE *>(o->pAliasTable) : nullptr;
    if (!table) return 1;
    const size_t firstRoom = first ? std::strlen(first) + kResolveRoom : 0;
    unsigned short firstKind = 0;
    resolveInPlace(table, first, firstRoom, &firstKind);
    if (second) {
        unsigned short secondKind = first ? GetAdptFromString(first, ADPT_STR_SHORTNAME) : 0;
        const bool byAlias = secondKind == ADPT_RESOURCE;
        resolveInPlace(table, second, std::strlen(second) + kResolveRoom, &secondKind);
        if (byAlias && first && secondKind != ADPT_RESOURCE) {
            char adapterName[129] = "";
            if (GetAdptString(adapterName, secondKind, ADPT_STR_SHORTNAME, sizeof adapterName, nullptr) &&
                std::strlen(adapterName) < firstRoom)
                std::memcpy(first, adapterName, std::strlen(adapterName) + 1);
        }
    }
    if (!block) return 1;
    if ((kind == EXIT_KIND_UNSUPPORTED || kind == EXIT_KIND_DBQUERY || kind == EXIT_KIND_DBLOOKUP) &&
        block->pInput && block->dwInputLen) {
        unsigned short dataKind = 0;
        resolveInPlace(table, block->pInput, block->dwInputLen, &dataKind);
        block->dwInputLen = static_cast<uint32_t>(strnlen(block->pInput, block->dwInputLen));
        return 1;
    }
    if (kind == EXIT_KIND_RUN) return 1;
    if (block->dwInputLen) block->dwInputLen = block->dwInputLen > kResolveRoom ? block->dwInputLen - kResolveRoom : 0;
    return 1;
}

int32_t QuorExitProcEx(IOSTATE *io, uint16_t kind, char *first, char *second, EXIT_CALL_BLOCK *block) {
    switch (kind) {
    case EXIT_KIND_RUN: return DoRunExit(io, first, second, block);
    // EXIT, library functions, GET, PUT, DBQUERY and DBLOOKUP are served by
    // the exit layer, which this build does not hold yet.
    default: return exitNotFound(block);
    }
}

int32_t DoRunExit(IOSTATE *io, char *map, char *, EXIT_CALL_BLOCK *block) {
    MAPSTORUN *run = io ? io->pRun : nullptr;
    RUNOPTIONS *ro = run ? run->pRunOptions : nullptr;
    if (!block || !run || !ro || !map) return block ? runFailed(block, 3) : 0;

    // The map: relative to the calling map's directory, ".kvb" when its
    // last part has no extension; a name that does not fit is refused.
    const char *from = map;
    while (blank(*from)) ++from;
    std::string name = from;
    while (!name.empty() && blank(name.back())) name.pop_back();
    if (name.empty()) return runFailed(block, 3);
    if (name[0] != '/') name = std::string(run->szMapDir) + "/" + name;
    const size_t slash = name.rfind('/');
    if (name.find('.', slash == std::string::npos ? 0 : slash) == std::string::npos) name += ".kvb";
    if (name.size() > QUOR_PATH_LEN - 1) {
        fnDoDebug(kSrc, __LINE__, 0, "DoRunExit- Map Name Too Long: ", name.c_str(), 1);
        return runFailed(block, 3);
    }

    // The command text: the map name (quoted when it holds white space or
    // starts with a quote) and the options that followed the map-name area.
    std::string command;
    bool quote = name[0] == '\'';
    for (char c : name) quote = quote || blank(c);
    if (quote) {
        command = "'";
        for (char c : name) command += c == '\'' ? std::string("''") : std::string(1, c);
        command += "'";
    } else {
        command = name;
    }
    command += ' ';
    if (block->pInput && block->dwInputLen > RUN_MAPNAME_AREA)
        command.append(block->pInput + RUN_MAPNAME_AREA, block->dwInputLen - RUN_MAPNAME_AREA);

    RUNMAPINSTANCE instance;
    std::memset(&instance, 0, sizeof instance);
    block->dwSize = EXIT_CALL_BLOCK_SIZE;
    block->bRunFlags = EXIT_RUNFLAG_PRELOADED | EXIT_RUNFLAG_LAUNCHER;
    block->pContext = &instance;
    if (run->hMapObject) {
        int64_t prop169 = 0;
        vpiPropertyGetInteger(vh(run->hMapObject), 169, 0, &prop169);
        run->nProp169 = static_cast<int32_t>(prop169);
        run->szProp168[0] = '\0';
        vpiPropertyGetText(vh(run->hMapObject), 168, 0, run->szProp168, sizeof run->szProp168);
    }
    instance.pszProp168 = run->szProp168;
    instance.nProp169 = run->nProp169;
    block->pAdapterData2 = hpt;
    block->nInstance = run->nInstance;
    THREADPARAM *request = run->pThreadParam;
    if (request) {
        instance.pThreadParam = request;
        request->hRM = hrm;
        request->hPendingTable = hpt;
        request->lpfnLog = QKLogMsg;
        block->bRunFlags |= EXIT_RUNFLAG_LOGGING;
    }
    instance.pLauncherAux = ro->pLauncherAux;
    instance.pAliasTable = ro->pAliasTable;
    if (gbUseRunMapCache) {
        instance.lpfnGetRunMapHandle = lpfnRunMapTableFn;
        instance.lpfnDecUsageRunMap = lpfnDecUsageRunMapTableFn;
    }
    instance.pExitContext = io;
    instance.pThreadPool = __atomic_load_n(&prvt, __ATOMIC_ACQUIRE);

    if (access(name.c_str(), F_OK) != 0) {
        fnDoDebug(kSrc, __LINE__, errno, "DoRunExit- Map Not Found: ", name.c_str(), 1);
        return runFailed(block, 3);
    }

    // The sub-map's block: one per distinct map of the run, so that a map
    // run again is not read again.
    MAPSETBLOCK *set = nullptr;
    for (uint16_t i = 0; run->pSubMaps && i < run->wSubMaps; ++i)
        if (name == run->pSubMaps[i].szMapPath) set = &run->pSubMaps[i];
    if (!set) {
        if (run->wSubMaps == UINT16_MAX) return runFailed(block, 50);
        auto *grown = static_cast<MAPSETBLOCK *>(std::realloc(run->pSubMaps, sizeof(MAPSETBLOCK) * (run->wSubMaps + 1u)));
        if (!grown) return runFailed(block, 50);
        run->pSubMaps = grown;
        set = &grown[run->wSubMaps];
        std::memset(set, 0, sizeof *set);
        std::memcpy(set->szMapPath, name.c_str(), name.size() + 1);
        uint16_t count = 0, status = 0;
        if (gbUseRunMapCache && lpfnRunMapTableFn) {
            uint32_t index = 0;
            set->hMap = lpfnRunMapTableFn(set->szMapPath, &count, &set->exeOpts, set, &index, &status);
            if (!set->hMap) {
                fnDoDebug(kSrc, __LINE__, status, "GETMAPTABLE FAILED\n", set->szMapPath, 1);
                return runFailed(block, status ? status : 3);
            }
            set->dwCacheIndex = index;
            set->nCards = count;
        } else {
            IOFUNCTABLE *cardIo = InitQuorIO();
            if (!cardIo) return runFailed(block, 52);
            cardIo->pIOState->pOptions = ro;
            set->pCards = GetCardInfo(set->szMapPath, &count, cardIo, &set->exeOpts, &status);
            FreeQuorIO(&cardIo);
            if (!set->pCards) return runFailed(block, status ? status : 3);
            set->nCards = count;
        }
        ++run->wSubMaps;
    }
    instance.pMapSet = set;

    // The sub-map shares the caller's deferred-cleanup list and kept map
    // objects, with the list's context raised while it runs.
    char *const engineInput = block->pInput;
    const uint32_t engineLength = block->dwInputLen;
    block->pInput = command.data();
    block->dwInputLen = static_cast<uint32_t>(command.size());
    CLEANUPLISTHEAD *list = RunCleanupList(run);
    if (list) ++list->usContext;
    block->pAdapterData = list;
    RunMap(block);
    if (list) --list->usContext;
    block->pInput = engineInput;
    block->dwInputLen = engineLength;
    block->pContext = nullptr;

    EnterCriticalSection(&gmtQuorvaneThreadStartup);
    if (chdir(run->szMapDir) != 0) {
        char text[QUOR_PATH_LEN + 80];
        std::snprintf(text, sizeof text, "Error: [%ld], Unable To Change Directory To: %s", static_cast<long>(errno),
                      run->szMapDir);
        fnDoDebug(kSrc, __LINE__, errno, text, "", 1);
    }
    LeaveCriticalSection(&gmtQuorvaneThreadStartup);

    // What a failed RUN of a launcher run returned is kept in the trace.
    const int32_t code = block->nReturnCode;
    int32_t verdict = 0;
    const int success = IsSuccess(&verdict, 0, code);
    const bool runTimeCode = code >= RUN_CODE_FIRST && code <= RUN_CODE_LAST;
    if (request && (runTimeCode || !success)) {
        char text[200];
        std::snprintf(text, sizeof text, "Run Command Returns: %ld; %s", static_cast<long>(code), block->szMessage);
        fnDoDebug(kSrc, __LINE__, 0, text, "", 1);
        if (runTimeCode && ro->pConsole && ro->pConsole->bConsole == 1)
            quor_printf((std::string("\n") + text + "\n").c_str());
    }
    return success;
}

}  // extern "C"
