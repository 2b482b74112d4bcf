// quorrunreq - the RUN request entry (RunMap): a command text parsed, its
// maps run by the driver and the answer handed back in the call block; the
// texts of the run-time status codes; the exported card queries.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "lnchlog.h"
#include "quorrun.h"
#include "quorrun_int.h"
#include "quorshm.h"
#include "quorthr.h"
#include "quorutil.h"
#include "quorvthr.h"
#include "success.h"
#include "threadprm.h"
#include "vorncore.h"

using namespace quorrun;

namespace {

// Keys of the run-time status codes 101 to 191 (nullptr: none of its own)
// and the file names appended to some of them.
struct CodeText {
    const char *key;
    const char *suffix;
};
constexpr CodeText kCodeTexts[RUN_CODE_LAST - RUN_CODE_FIRST + 1] = {
    {"IoMemAllocErr", ""},      {"IoNoMemStreamErr", ""},     {"IoOpenBatchErr", ""},
    {"IoReadBatchErr", ""},     {"IoInvCmdLineErr", ""},      {"IoExecCmdErr", ""},
    {"IoInvMapDirErr", ""},     {"IoMapOpenErr", ""},         {"IoTempNameErr", ""},
    {"IoCreateTempFileErr", ""}, {"IoOpenTempFileErr", ""},   {"IoReadTempErr", ""},
    {"IoWriteTempErr", ""},     {"IoCreateComFileErr", ""},   {"IoReadComErr", ""},
    {"IoExecComErr", ""},       {"IoOpenExitErr", ""},        {"IoReadExitErr", ""},
    {"IoOpenPipeErr", ""},      {"IoPipeCloseErr", ""},       {"IoCreateCmFileErr", ""},
    {"IoWriteCmFileErr", ""},   {"IoExecCmFileErr", ""},      {"IoRedirIoFileErr", ""},
    {"IoRedirIoScreenErr", ""}, {nullptr, ""},                {"IoProcessTmpErr", ""},
    {"IoInaccessibleErr", ""},  {"IoRenameTmpErr", ""},       {"IoSearchTmpErr", ""},
    {"IoInputAccessErr", ""},   {"IoShadowErr", ""},          {"IoAdapterErr", ""},
    {"IoShmInitErr", ""},       {"IoSemErr", ""},             {"IoShmRemoveErr", ""},
    {"IoUnknownSrcErr", ""},    {"IoInvExitParmErr", ""},     {"IoWriteShmidErr", ""},
    {"IoReadShmidErr", ""},     {"IoEmptyShmidErr", ""},      {"IoGetCwdErr", ""},
    {"IoPathToLongErr", ""},    {"IoShmAddIdErr", ""},        {"IoOverrideCardsErr", ""},
    {"IoAddRunentryErr", ""},   {"IoShmUpdFile", ".quorShm"}, {"IoShmCoreDump", ""},
    {"IoUidFiles", ""},         {"IoOshmGetLock", ""},        {"IoOshmRelLock", ""},
    {"IoCshmGetLock", ""},      {"IoCshmRelLock", ""},        {"IoCshmGenErr", ""},
    {"IoOpenShmidErr", ".quorShm"}, {"IoShmVerErr", ""},      {"IoShmUpdErr", ""},
    {"IoOpenPidErr", ".quorPid"}, {"IoOpenInfoErr", "ioDebug.log"}, {"IoOpenSemErr", "quorsem.log"},
    {"IoOpenMutexErr", "quormutex.log"}, {"IoIpcSetupErr", ""}, {"IoSigHandlerErr", ""},
    {"IoNoMapsErr", ""},        {"IoEnvDebugErr", ""},        {"IoEnvFileLockErr", ""},
    {"IoEnvTmpDirErr", ""},     {"IoEnvHomeDirErr", ""},      {"IoShmCreateErr", ""},
    {"IoShmAttachErr", ""},     {"IoShmDetachErr", ""},       {"IoShmCleanErr", ""},
    {"IoShmCorrErr", ""},       {"IoShmDeleteErr", ""},       {"IoShmStatErr", ""},
    {"IoShmInvUsrErr", ""},     {"IoPidUpdErr", ".quorPid"},  {"IoPidReadErr", ".quorPid"},
    {"IoInitializeApiErr", ""}, {"IoUpdateShmUid", ".quorShm"}, {"IoUPdShmUid", ""},
    {"IoQuorShmErr", ".quorShm"}, {"IoInvShmIdErr", ".quorShm"}, {"IoInvUidErr", ".quorShm"},
    {"IoOldShmCleanErr", ""},   {"IoOpenDebugErr", "debug.log"}, {"IoOpenDebug5Err", "debug5.log"},
    {"IoKeyCreateErr", ""},     {"IoOpenEventErr", "events.txt"}, {nullptr, ""},
    {"IoInitTableErr", ""},
};

void copyText(char *out, size_t size, const std::string &text) {
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// The card query of GetCardIOs and GetDatabaseInfo: the environment up, the
// registry joined by a thread that did not start it, a table over zeroed
// options, the query, the registry checked.
template <typename Query>
int cardQuery(const char *who, Query query) {
    if (quorNewInitAPI(1) != 0) return 0;
    if (gnQuorDoFileLocks) {
        if (gnQuorDoDebug) initThreadSpecificData(nullptr);
        if (openShm() != 0) {
            std::string text = std::string("Error - ") + who + "(); Unable To Open Shared Memory.";
            trace(__LINE__, text.c_str());
            return 0;
        }
    }
    RUNOPTIONS options;
    RUNMAPINSTANCE console;
    InitRunOptions(&options, &console, 0);
    int found = 0;
    if (IOFUNCTABLE *io = InitQuorIO()) {
        io->pIOState->pOptions = &options;
        found = query(io);
        FreeQuorIO(&io);
    }
    if (gnQuorDoFileLocks && closeShm(0) != 0) {
        std::string text = std::string("Error - ") + who + "(); Unable To Close Shared Memory.";
        trace(__LINE__, text.c_str());
    }
    return found;
}

// A call block the entry cannot take: of another size, or with flags that
// a stand-alone caller may not give or that need an instance it lacks.
// True when refused (the code and its text set).
bool blockRefused(EXIT_CALL_BLOCK *block) {
    if (block->dwSize != EXIT_CALL_BLOCK_SIZE) {
        block->nReturnCode = 138;
        block->dwSize = EXIT_CALL_BLOCK_SIZE;
        DoReturnMsg(block, 0, "");
        return true;
    }
    const uint8_t flags = block->bRunFlags;
    auto *instance = static_cast<RUNMAPINSTANCE *>(block->pContext);
    const bool standAlone = (flags & EXIT_RUNFLAG_LAUNCHER) == 0;
    // A stand-alone request names no launcher run; an instance must be there
    // for the flags that read one.
    if ((standAlone && flags != 0 && !(flags & EXIT_RUNFLAG_PRELOADED)) ||
        ((flags & (EXIT_RUNFLAG_LAUNCHER | EXIT_RUNFLAG_PRELOADED)) && !instance)) {
        block->nReturnCode = 137;
        DoReturnMsg(block, 0, "");
        return true;
    }
    return false;
}

// A launcher's RUN: the calling run's request, log, tables and thread pool,
// and the map-object list of its deferred clean-up.
void takeLauncherCall(RUNOPTIONS &o, const RUNMAPINSTANCE *instance, const EXIT_CALL_BLOCK *block) {
    if (block->bRunFlags & EXIT_RUNFLAG_LOGGING) {
        o.bRunFlags |= RUNOPT_FLAG_LOGGING;
        o.pThreadParam = instance->pThreadParam;
        o.lpfnLogMsg = o.pThreadParam ? reinterpret_cast<LPFN_LOGMSG>(o.pThreadParam->lpfnLog) : nullptr;
        runmap_LogMsg = o.lpfnLogMsg;
        lpfnRunMapTableFn = instance->lpfnGetRunMapHandle;
        lpfnDecUsageRunMapTableFn = instance->lpfnDecUsageRunMap;
        o.pLauncherAux = instance->pLauncherAux;
    }
    o.pExitContext = instance->pExitContext;
    __atomic_store_n(&prvt, static_cast<ENGINETHREADPOOL *>(instance->pThreadPool), __ATOMIC_RELEASE);
    o.bRunFlags |= RUNOPT_FLAG_LAUNCHER;
    o.dwTextEnd = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block->pInput) + block->dwInputLen);
    o.pAliasTable = instance->pAliasTable;
    o.pszProp168 = instance->pszProp168;
    o.nProp169 = instance->nProp169;
    o.bLauncher = 1;
    o.hPool = block->pAdapterData2;
    o.pObjectList = static_cast<MAPOBJECTLIST *>(block->pAdapterData);
}

// A stand-alone caller's environment and registry; 0, or the code the call
// fails with.
int openStandAloneCall(RUNOPTIONS &o) {
    InitVThreadStuff();
    int rc = quorNewInitAPI(1) != 0 ? 179 : 0;
    if (rc == 0 && gnQuorDoFileLocks) {
        if (gnQuorDoDebug) initThreadSpecificData(nullptr);
        rc = openShm();
        if (rc != 0) trace(__LINE__, "Error - RunMap(); Unable To Open Shared Memory, Exiting.");
    }
    if (rc != 0) {
        TerminateVThreadStuff();
        return rc;
    }
    char when[32] = "";
    time_t now = time(nullptr);
    ctime_r(&now, when);
    when[std::strcspn(when, "\n")] = '\0';
    trace(__LINE__, (std::string("API RUNNING: ") + when).c_str());
    o.pObjectList = &o.objectList;
    o.bLauncher = 0;
    o.hPool = hpt;
    o.bPointerEcho = 1;
    return 0;
}

// The command text (text: a terminated copy of the block's), and a command
// file it names, parsed into the options; 0, or the code the call fails
// with.
int32_t parseCommand(RUNOPTIONS &o, EXIT_CALL_BLOCK *block, char *text) {
    int32_t code = 0;
    o.pTextEnd = text + block->dwInputLen;
    o.szCommandFile[0] = '\0';
    const int savedInterval = nInterval;
    ParseArgs(text, &o, 0);
    if (!o.bParseError && o.szCommandFile[0]) {
        const int rc = GetArgsFromFile(&o);
        nInterval = savedInterval;
        if (rc != 0) {
            trace(__LINE__, "Error - RunMap(); Command File Failure: ", o.szCommandFile);
            code = rc;
        } else if (o.bParseError) {
            trace(__LINE__, "Error - RunMap(); Invalid Command File: ", o.szCommandFile);
            code = 105;
        }
    } else if (o.bParseError) {
        trace(__LINE__, "Error - RunMap(); Invalid Command Line: ", text);
        code = o.wParseError ? o.wParseError : 56;
        std::string rcText = std::to_string(code);
        if (!appendResponse(&o, rcText)) o.bParseError = 1;
        if (o.bRunFlags & RUNOPT_FLAG_LOGGING) {
            o.bLogging = 1;
            logRun(&o, 4133, rcText.c_str(), __LINE__);
        }
    }
    nInterval = savedInterval;
    return code;
}

// The parsed maps run, under the title of the kind of caller; their code.
int32_t runParsedMaps(RUNOPTIONS &o, EXIT_CALL_BLOCK *block, bool launcher) {
    int32_t code = 0;
    if (o.bRunFlags & RUNOPT_FLAG_LOGGING) o.bLogging = 1;
    o.nInstance = block->nInstance;
    if (launcher) {
        block->szMessage[0] = '\0';
        std::snprintf(o.szTitle, sizeof o.szTitle, "%s%s", "RUN Function for ", quorPlatformName());
    } else {
        std::snprintf(o.szTitle, sizeof o.szTitle, "%s%s", "Platform API for ", quorPlatformName());
    }
    if (o.wMaps) code = static_cast<int16_t>(RunAllMaps(&o));
    return code;
}

// The end of the call: a stand-alone caller's registry closed, the end
// traced, the code's text (with why the last map failed) in the block.
void closeCall(RUNOPTIONS &o, EXIT_CALL_BLOCK *block, int32_t code, bool standAlone, const std::string &cause) {
    if (standAlone) {
        TerminateVThreadStuff();
        if (gnQuorDoFileLocks) {
            if (code == 0) trace(__LINE__, "Info - RunMap(): Map Completed Successfully.");
            if (closeShm(0) != 0) trace(__LINE__, "Error - RunMap(); Unable To Close Shared Memory, Exiting.");
            trace(__LINE__, "API Closing Connection.");
        }
    } else if (o.bRunFlags & RUNOPT_FLAG_LOGGING) {
        if (code == 0) trace(__LINE__, "Info - RunMap(): Map Completed Successfully.");
        trace(__LINE__, "LAUNCHER Closing Connection.");
    }
    DoReturnMsg(block, 0, "");
    int32_t verdict = 0;
    if (!cause.empty() && !IsSuccess(&verdict, 0, code)) {
        const std::string message = std::string(block->szMessage) + ": " + cause;
        copyText(block->szMessage, sizeof block->szMessage, message);
    }
}

}  // namespace

extern "C" {

namespace {
// The working directory of a stand-alone caller, given back when its request
// ends (each run changes into its map's directory); requests running at the
// same time give it back when the last of them ends.
class CallerDirectory {
public:
    CallerDirectory() {
        std::lock_guard<std::mutex> g(lock_);
        if (depth_++ == 0) fd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~CallerDirectory() {
        std::lock_guard<std::mutex> g(lock_);
        if (--depth_ != 0 || fd_ < 0) return;
        if (fchdir(fd_) != 0) trace(__LINE__, "RunMap- Unable To Change Back To The Caller's Directory.");
        close(fd_);
        fd_ = -1;
    }
    CallerDirectory(const CallerDirectory &) = delete;
    CallerDirectory &operator=(const CallerDirectory &) = delete;

private:
    static inline std::mutex lock_;
    static inline int depth_ = 0;
    static inline int fd_ = -1;
};
}  // namespace

EXIT_CALL_BLOCK *RunMap(EXIT_CALL_BLOCK *block) {
    if (!block) return block;
    // Every answer carries its text: the message resources come first.
    if (!dih) init_voklICU();
    if (blockRefused(block)) return block;
    const uint8_t flags = block->bRunFlags;
    auto *instance = static_cast<RUNMAPINSTANCE *>(block->pContext);
    const bool launcher = (flags & EXIT_RUNFLAG_LAUNCHER) != 0;
    const bool standAlone = !launcher;

    std::optional<CallerDirectory> callerDirectory;
    if (standAlone) callerDirectory.emplace();
    RUNOPTIONS o;
    RUNMAPINSTANCE console;
    InitRunOptions(&o, &console, 0);
    GetStringFromResource(0, "ApplicationName", o.szAppName, sizeof o.szAppName);
    block->nReturnCode = 0;

    if (launcher) {
        takeLauncherCall(o, instance, block);
    } else if (const int rc = openStandAloneCall(o); rc != 0) {
        block->nReturnCode = rc;
        DoReturnMsg(block, 0, "");
        return block;
    }
    o.pMapSet = (flags & EXIT_RUNFLAG_PRELOADED) && instance ? instance->pMapSet : nullptr;

    // The text is parsed from a terminated copy of exactly its length; echo
    // data borrowed from it lives as long as the copy.
    char *text = static_cast<char *>(std::malloc(static_cast<size_t>(block->dwInputLen) + 1));
    int32_t code = 0;
    if (!text) {
        code = 101;
    } else {
        if (block->dwInputLen && block->pInput) std::memcpy(text, block->pInput, block->dwInputLen);
        else block->dwInputLen = 0;
        text[block->dwInputLen] = '\0';
        code = parseCommand(o, block, text);
        if (code == 0) code = runParsedMaps(o, block, launcher);
        std::free(o.pExtra);
        o.pExtra = nullptr;
    }
    // Why the last map failed, told after the code's text.
    const std::string cause = o.pMaps && o.wMaps ? o.pMaps[o.wMaps - 1].szCause : "";
    FreeMapRecords(&o);
    std::free(text);
    if (o.objectList.pMapObjects) destroyListedObjects(&o.objectList);
    block->pResult = o.pResponse;
    block->dwResultLen = o.dwResponseLen;
    block->nReturnCode = code;
    closeCall(o, block, code, standAlone, cause);
    return block;
}

char *GetMessage(int32_t code, char *text) {
    if (!text) return text;
    if (code <= 100) {
        GetStatusString(code, text, QUOR_MESSAGE_TEXT + 1);
        text[QUOR_MESSAGE_TEXT] = '\0';
        return text;
    }
    const CodeText *entry = code <= RUN_CODE_LAST ? &kCodeTexts[code - RUN_CODE_FIRST] : nullptr;
    char buffer[2000];
    std::string message;
    if (!entry || !entry->key) {
        char number[32];
        std::snprintf(number, sizeof number, "%d", static_cast<int>(code));
        trace(__LINE__, "GetMessage- No Text For Return Code: ", number);
        message = GetStringFromResource(0, "IoUnknownErr", buffer, sizeof buffer);
    } else {
        message = GetStringFromResource(0, entry->key, buffer, sizeof buffer);
        message += entry->suffix;
    }
    copyText(text, QUOR_MESSAGE_TEXT + 1, message);
    return text;
}

void DoReturnMsg(EXIT_CALL_BLOCK *block, uint32_t, const char *argument) {
    if (!block) return;
    char text[QUOR_MESSAGE_TEXT + 3];
    GetMessage(block->nReturnCode, text);
    std::string message = text;
    const size_t at = message.find("%s");
    if (at != std::string::npos) message.replace(at, 2, argument ? argument : "");
    copyText(block->szMessage, sizeof block->szMessage, message);
}

int GetCardIOs(const char *mapPath, CARDINFO **cards, uint16_t *count, EXEOPTS *exeOpts, uint16_t *status) {
    if (!cards || *cards || !mapPath || !count) return 0;
    return cardQuery("GetCardIOs", [&](IOFUNCTABLE *io) {
        uint16_t local = 0;
        *cards = GetCardInfo(mapPath, count, io, exeOpts, status ? status : &local);
        return *cards ? 1 : 0;
    });
}

int GetDatabaseInfo(const char *mapPath, const char *cardName, void **info) {
    if (!mapPath || !cardName || !info) return 0;
    return cardQuery("GetDatabaseInfo", [&](IOFUNCTABLE *io) {
        *info = GetDBInfoFromKVB(mapPath, cardName, io);
        return *info ? 1 : 0;
    });
}

}  // extern "C"
