// quorexit - the exit procedure the engine calls for a map's functions:
// alias resolution of the arguments, the activity reports around each call,
// EXIT and library functions (a function of a shared library bound in the
// exit-library table, or a program), the external XML parsers, and the RUN
// function, which runs another map in the same process through the RUN
// request entry.  GET, PUT, DBQUERY and DBLOOKUP are in quorexget, program
// exits in quorexec.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "lnchlog.h"
#include "quoradpt.h"
#include "quorcard.h"
#include "quorexec.h"
#include "quorexit_int.h"
#include "quorexlib.h"
#include "quorresname.h"
#include "quorrun.h"
#include "quorsem.h"
#include "quorutil.h"
#include "quorvthr.h"
#include "success.h"
#include "threadprm.h"
#include "vorncore.h"
#include "vpilib.h"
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
constexpr size_t kShownName = 34;      // characters of a library or function name a record shows
constexpr size_t kFunctionArea = 512;  // the function name of a library function

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

VPIHANDLE vh(int64_t h) { return reinterpret_cast<VPIHANDLE>(static_cast<intptr_t>(h)); }


// A RUN that fails before its map runs: the code, its text and the code as
// the function's value.
// How deep maps may RUN maps on one thread (a map that runs itself, directly
// or through others, would otherwise exhaust the thread's stack; a level
// takes some 12 KB of it).
constexpr int kRunDepthLimit = 32;
constexpr int32_t kRunTooDeep = 106;  // "The command cannot be run"
thread_local int tRunDepth = 0;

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

void trace(long line, const char *message, const char *data = "") { fnDoDebug(kSrc, line, 0, message, data, 1); }

// "lib: %s, function: %s; <what>" with the last characters of both names.
void traceExit(long line, const char *library, const char *function, const char *what) {
    char text[2 * kShownName + 60];
    std::snprintf(text, sizeof text, "lib: %s, function: %s; %s", quorexit::tailOf(library, kShownName),
                  quorexit::tailOf(function, kShownName), what);
    trace(line, text);
}

// A name of letters, digits and '_' (a function name also starts with no
// digit), of 1 to `most` characters.
bool plainName(const char *name, size_t most, bool function) {
    const size_t n = name ? std::strlen(name) : 0;
    if (n == 0 || n > most || (function && std::isdigit(static_cast<unsigned char>(name[0])))) return false;
    for (size_t i = 0; i < n; ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i])) && name[i] != '_') return false;
    return true;
}

// A library function's "name->FUNCTION": the library file in the home's
// function_libs directory and the function.  A short name or function that
// holds other characters than letters, digits and '_', or does not fit, is
// refused, as is any call while ZYR_HOME_DIR is not set: the file is never
// looked for elsewhere.  Empty library on refusal, with the reason in why.
void libraryFunction(const char *text, std::string &library, char *function, std::string &why) {
    library.clear();
    function[0] = '\0';
    std::string tokens[2];
    int count = 0;
    for (const char *p = text; *p && count < 2;) {
        while (*p == '-' || *p == '>') ++p;
        const char *start = p;
        while (*p && *p != '-' && *p != '>') ++p;
        if (p > start) tokens[count++].assign(start, static_cast<size_t>(p - start));
    }
    const char *home = std::getenv("ZYR_HOME_DIR");
    if (!home || !*home) {
        why = "Function library refused: ZYR_HOME_DIR is not set";
    } else if (count < 2 || !plainName(tokens[0].c_str(), EXIT_LIBRARY_LEN, false) ||
               !plainName(tokens[1].c_str(), EXIT_FUNCTION_LEN - 1, true)) {
        why = "Function library or function name refused";
    } else {
        library = std::string(home) + "/function_libs/lib" + tokens[0] + ".so";
        if (library.size() >= EXIT_LIBRARY_LEN) {
            library.clear();
            why = "Function library path longer than 259 characters";
        } else {
            std::snprintf(function, kFunctionArea, "%s", tokens[1].c_str());
        }
    }
}

// EXIT of a library and library functions: the function bound in the
// exit-library table, called with the block.
int32_t libraryExit(MAPSTORUN *run, uint16_t kind, const char *library, const char *function,
                    EXIT_CALL_BLOCK *block) {
    LPFN_EXIT_CALL fn = nullptr;
    if (!function || !plainName(function, EXIT_FUNCTION_LEN - 1, true) || FindExitFunction(library, function, &fn) < 0 ||
        !fn) {
        traceExit(__LINE__, library, function ? function : "", "not found");
        const std::string why = ExitBindFailureText();
        return quorexit::notFound(block, why.empty() ? nullptr : why.c_str());
    }
    block->szMessage[0] = '\0';
    block->nReturnCode = 1;
    const uint16_t saved = run ? run->wExitKind : 0;
    if (run) run->wExitKind = kind;
    // Known while it runs: a stop that cannot wait for it, or a function
    // that ends the process, names it.
    const int call = LibraryCallBegin(run ? run->szMapPath : "", library, function);
    fn(block);
    LibraryCallEnd(call);
    if (run) run->wExitKind = saved;
    if (block->nReturnCode >= 0) return 1;
    char text[80];
    std::snprintf(text, sizeof text, "Exit procedure failure; returned status was: %ld",
                  static_cast<long>(block->nReturnCode));
    trace(__LINE__, text);
    traceExit(__LINE__, library, function, "failure");
    return 0;
}

// The external parsers: library and entry of each row, the entries of a
// library loaded through the platform interface once, under a lock, and
// called outside it.
struct ParserRow {
    const char *library;
    const char *entry;
};
constexpr ParserRow validators[19] = {
    {"pz4xml", "QuorExternalParser"},       {"voklxmlparser", "ValidateXMLInput"},
    {"voklxmlparser", "HandleItemData"},    {"voklxmlparser", "HandleGroupStart"},
    {"voklxmlparser", "HandleGroupEnd"},    {"voklxmlparser", "TerminateMap"},
    {"voklxmlparser", "GetXmlSyntax"},      {"voklxmlparser", "InitiateLibrary"},
    {"voklxmlparser", "TerminateLibrary"},  {"trq4k", "ValidateXMLInput"},
    {"trq4k", "HandleItemData"},            {"trq4k", "HandleGroupStart"},
    {"trq4k", "HandleGroupEnd"},            {"voklxmlparser", "HandleXMLFreeInstance"},
    {"voklxmlparser", "GetXMLCardErrorMsg"}, {"trq4k", "ValidateTRQInput"},
    {"trq4k", "GetXmlSyntax"},              {"trq4k", "TerminateMap"},
    {"voklxmlparser", "HandleXMLFreeInstance"},
};
constexpr uint16_t kInitiateRow = 7;
VPIHANDLE externalModules[19];
LPFN_EXIT_CALL externalProcs[19];
std::mutex gParserLock;

// The entry of row, loaded and bound when not yet; NULL when its library or
// entry cannot be found.
LPFN_EXIT_CALL parserEntry(uint16_t row) {
    LPFN_EXIT_CALL initiate = nullptr;
    LPFN_EXIT_CALL entry = nullptr;
    {
        std::lock_guard<std::mutex> lock(gParserLock);
        if (externalProcs[row]) return externalProcs[row];
        if (!externalModules[row]) {
            char why[200] = "";
            externalModules[row] = vpiLoadLibrary(validators[row].library, nullptr, 0, why, sizeof why);
            if (!externalModules[row]) {
                trace(__LINE__, "External Parser Library Not Loaded: ", validators[row].library);
                if (why[0]) trace(__LINE__, "System Error Msg: ", why);
                return nullptr;
            }
        }
        // The XML parser's own rows start the library once.
        if (row >= 1 && row <= 6 && !externalProcs[kInitiateRow]) {
            externalModules[kInitiateRow] = externalModules[row];
            externalProcs[kInitiateRow] = reinterpret_cast<LPFN_EXIT_CALL>(
                vpiGetProcAddress(externalModules[row], validators[kInitiateRow].entry));
            initiate = externalProcs[kInitiateRow];
        }
        externalProcs[row] =
            reinterpret_cast<LPFN_EXIT_CALL>(vpiGetProcAddress(externalModules[row], validators[row].entry));
        entry = externalProcs[row];
        if (!entry) trace(__LINE__, "External Parser Entry Not Found: ", validators[row].entry);
    }
    if (initiate) initiate(nullptr);
    return entry;
}

// Trailing line feeds, carriage returns and blanks of a parser's result go
// (a blank in the first byte stays); the result becomes a copy of that
// length.
void trimParserResult(EXIT_CALL_BLOCK *block) {
    if (!block->pResult || !block->dwResultLen) return;
    uint32_t n = block->dwResultLen;
    while (n > 1 && (block->pResult[n - 1] == '\n' || block->pResult[n - 1] == '\r' || block->pResult[n - 1] == ' '))
        --n;
    if (n == 1 && (block->pResult[0] == '\n' || block->pResult[0] == '\r')) n = 0;
    char *copy = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
    if (!copy) return;  // the parser's own buffer stays
    std::memcpy(copy, block->pResult, n);
    copy[n] = '\0';
    std::free(block->pResult);
    block->pResult = copy;
    block->dwResultLen = n;
}

}  // namespace

namespace quorexit {

int32_t notFound(EXIT_CALL_BLOCK *block, const char *text) {
    block->nReturnCode = EXIT_RC_NOT_FOUND;
    block->szMessage[0] = '\0';
    if (text)
        std::snprintf(block->szMessage, EXIT_MESSAGE_LEN, "%s", text);
    else
        GetStringFromResource(0, "AdptAdaptNotFound", block->szMessage, EXIT_MESSAGE_LEN);
    block->szMessage[EXIT_MESSAGE_LEN - 1] = '\0';
    return 0;
}

const char *tailOf(const char *name, size_t keep) {
    const size_t n = name ? std::strlen(name) : 0;
    return !name ? "" : n > keep ? name + (n - keep) : name;
}

}  // namespace quorexit

extern "C" {

int32_t QuorExitProc(IOSTATE *io, uint16_t kind, char *first, char *second, EXIT_CALL_BLOCK *block) {
    if (!block) return 0;
    MAPSTORUN *run = io ? io->pRun : nullptr;
    if (kind == EXIT_KIND_PARSER) {
        InvokeExternalParser(block);
        if (block->nReturnCode == 0) return 1;
        trimParserResult(block);
        return block->nReturnCode > 0 ? 1 : 0;
    }

    std::string copy;
    char *arg = first;
    if (first) {
        copy.assign(first);
        copy.resize(copy.size() + kResolveRoom, '\0');
        arg = copy.data();
    }
    DoResAliasExits(io, kind, arg, second, block);
    if (kind == EXIT_KIND_RUN && (!arg || std::strlen(arg) > QUOR_PATH_LEN)) return runFailed(block, 3);

    // A library function names its library by a short name: the file in the
    // home's function_libs directory.
    std::string library;
    char function[kFunctionArea] = "";
    std::string refused;
    if (kind == EXIT_KIND_LIBRARY) {
        libraryFunction(arg ? arg : "", library, function, refused);
        arg = library.empty() ? nullptr : library.data();
        second = function;
    }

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
    // A RUN names its map; a program exit its program (the command text's
    // first word), whose base name its failure record and activity show.
    std::string program;
    if (kind == EXIT_KIND_EXIT && arg && !std::strstr(arg, ".so")) {
        const char *p = arg;
        while (*p == ' ' || *p == '\t') ++p;
        program.assign(p, std::strcspn(p, " \t"));
    }
    const char *name = kind == EXIT_KIND_RUN ? arg : !program.empty() ? program.c_str() : nullptr;
    ReportAdapterEvent(activity, ADPEVENT_ORIGIN_EXIT, ADPEVENT_PHASE_BEFORE, 0, adapter, 0, name, run);

    // GET and PUT of a file: a relative name is the map directory's.
    std::string file;
    bool fits = true;
    if ((kind == EXIT_KIND_GET || kind == EXIT_KIND_PUT) && adapter == ADPT_FILE) {
        file = second ? second : "";
        if (!file.empty() && file[0] != '/' && run) file = std::string(run->szMapDir) + "/" + file;
        fits = !file.empty() && file.size() <= QUOR_PATH_LEN;
        second = file.data();
    }

    int32_t ok = 0;
    if (!refused.empty()) {
        trace(__LINE__, refused.c_str(), first ? first : "");
        ok = quorexit::notFound(block, refused.c_str());
    } else if (!fits) {
        char why[64];
        std::snprintf(why, sizeof why, "the file's path is longer than %d characters", QUOR_PATH_LEN);
        ok = quorexit::notFound(block, file.empty() ? "no file is named" : why);
    } else {
        ok = QuorExitProcEx(io, kind, arg, second, block);
    }
    ReportAdapterEvent(activity, ADPEVENT_ORIGIN_EXIT, ADPEVENT_PHASE_AFTER, 0, adapter, block->nReturnCode, name,
                       run);
    return ok;
}

int32_t DoResAliasExits(IOSTATE *io, uint16_t kind, char *first, char *second, EXIT_CALL_BLOCK *block) {
    MAPSTORUN *run = io ? io->pRun : nullptr;
    RUNOPTIONS *o = run ? run->pRunOptions : nullptr;
    auto *table = o ? static_cast<RESALIASTABLE *>(o->pAliasTable) : nullptr;
    const size_t firstRoom = first ? std::strlen(first) + kResolveRoom : 0;
    unsigned short firstKind = 0;
    resolveInPlace(table, first, firstRoom, &firstKind);
    if (second && table) {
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
    // The data area has the room for its resolution behind it: what the call
    // hands on is the data alone, with or without an alias table.
    if ((kind == EXIT_KIND_UNSUPPORTED || kind == EXIT_KIND_DBQUERY || kind == EXIT_KIND_DBLOOKUP) &&
        block->pInput && block->dwInputLen) {
        unsigned short dataKind = 0;
        resolveInPlace(table, block->pInput, block->dwInputLen, &dataKind);
        block->dwInputLen = static_cast<uint32_t>(strnlen(block->pInput, block->dwInputLen));
        return 1;
    }
    if (kind == EXIT_KIND_RUN) return 1;
    // Shorter data than the room (an engine that gives none) leaves nothing,
    // never a length wrapped below zero.
    if (block->dwInputLen) block->dwInputLen = block->dwInputLen > kResolveRoom ? block->dwInputLen - kResolveRoom : 0;
    return 1;
}

int32_t QuorExitProcEx(IOSTATE *io, uint16_t kind, char *first, char *second, EXIT_CALL_BLOCK *block) {
    MAPSTORUN *run = io ? io->pRun : nullptr;
    switch (kind) {
    case EXIT_KIND_EXIT:
    case EXIT_KIND_LIBRARY: {
        if (!first) return quorexit::notFound(block);
        if (std::strstr(first, ".so")) return libraryExit(run, kind, first, second, block);
        const uint16_t saved = run ? run->wExitKind : 0;
        if (run) run->wExitKind = kind;
        block->szMessage[0] = '\0';
        const int32_t ran = QuorExit(io, first, second, block);
        if (run) run->wExitKind = saved;
        if (ran) return 1;
        char why[EXIT_MESSAGE_LEN];
        std::snprintf(why, sizeof why, "%.*s", EXIT_MESSAGE_LEN - 1, block->szMessage);
        return quorexit::notFound(block, why[0] ? why : nullptr);
    }
    case EXIT_KIND_RUN: return DoRunExit(io, first, second, block);
    case EXIT_KIND_GET:
    case EXIT_KIND_PUT: {
        const uint16_t adapter = GetAdptFromString(first, ADPT_STR_SHORTNAME);
        // An adapter nobody knows fails with a code, so that it is counted.
        if (adapter == ADPT_UNKNOWN) return quorexit::notFound(block, "Adapter not found");
        if (adapter == ADPT_FILE)
            return kind == EXIT_KIND_GET ? quorexit::getFile(io, second, block) : quorexit::putFile(io, second, block);
        return quorexit::adapterCall(io, kind, adapter, first, second, block);
    }
    case EXIT_KIND_DBQUERY:
    case EXIT_KIND_DBLOOKUP: return quorexit::adapterCall(io, kind, ADPT_DATABASE, first, second, block);
    default: return quorexit::notFound(block);  // kind 2 and kinds this system does not know
    }
}

void InvokeExternalParser(EXIT_CALL_BLOCK *block) {
    const auto *record = static_cast<const uint16_t *>(block ? block->pContext : nullptr);
    if (!record) return;
    // A row outside the table, or a parser that cannot be loaded, fails the
    // call: it is never taken for a parse that found nothing to say.
    const uint16_t row = *record;
    LPFN_EXIT_CALL entry = row < 19 ? parserEntry(row) : nullptr;
    if (!entry) {
        quorexit::notFound(block);
        return;
    }
    entry(block);
}

}  // extern "C"

namespace {

// The map a RUN names: relative to the calling map's directory, ".kvb"
// when its last part has no extension; false (the call failed) for a name
// that is empty or does not fit.
bool subMapName(const MAPSTORUN *run, const char *map, EXIT_CALL_BLOCK *block, std::string &name) {
    const char *from = map;
    while (blank(*from)) ++from;
    name = from;
    while (!name.empty() && blank(name.back())) name.pop_back();
    if (name.empty()) {
        runFailed(block, 3);
        return false;
    }
    if (name[0] != '/') name = std::string(run->szMapDir) + "/" + name;
    const size_t slash = name.rfind('/');
    if (name.find('.', slash == std::string::npos ? 0 : slash) == std::string::npos) name += ".kvb";
    if (name.size() > QUOR_PATH_LEN - 1) {
        fnDoDebug(kSrc, __LINE__, 0, "DoRunExit- Map Name Too Long: ", name.c_str(), 1);
        runFailed(block, 3);
        return false;
    }
    return true;
}

// The command text: the map name and the options that followed the
// map-name area.  The name comes from the map's data, so it is always
// quoted (a quote in it doubled): whatever it holds, it stays one name and
// never adds options (-A=, -T=) or a command file (@file).
std::string runCommand(const std::string &name, const EXIT_CALL_BLOCK *block) {
    std::string command = "'";
    for (char c : name) command += c == '\'' ? std::string("''") : std::string(1, c);
    command += "' ";
    if (block->pInput && block->dwInputLen > RUN_MAPNAME_AREA)
        command.append(block->pInput + RUN_MAPNAME_AREA, block->dwInputLen - RUN_MAPNAME_AREA);
    return command;
}

// The call block and the sub-map's run instance: the caller's map-object
// properties, the launcher's tables and, for a launcher run, its request.
void fillRunInstance(IOSTATE *io, MAPSTORUN *run, const RUNOPTIONS *ro, EXIT_CALL_BLOCK *block,
                     RUNMAPINSTANCE &instance) {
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
}

// A map that is not there, or a RUN nested too deep, is not run: true
// when the call ends here (its return code set).
bool refuseSubMap(MAPSTORUN *run, EXIT_CALL_BLOCK *block, const std::string &name) {
    if (access(name.c_str(), F_OK) != 0) {
        fnDoDebug(kSrc, __LINE__, errno, "DoRunExit- Map Not Found: ", name.c_str(), 1);
        runFailed(block, 3);
        return true;
    }
    if (tRunDepth >= kRunDepthLimit) {
        runFailed(block, kRunTooDeep);
        char depth[16], text[EXIT_MESSAGE_LEN + 1];
        std::snprintf(depth, sizeof depth, "%d", kRunDepthLimit);
        std::string why = GetStringFromResource(0, "IoRunDepthErr", text, sizeof text);
        if (const size_t at = why.find("%s"); at != std::string::npos) why.replace(at, 2, depth);
        std::snprintf(block->szMessage, EXIT_MESSAGE_LEN, "%s", why.c_str());
        RunLogMsg(run, 4140, (std::string(depth) + " maps deep: " + name).c_str(), kSrc, __LINE__);
        fnDoDebug(kSrc, __LINE__, 0, "DoRunExit- RUN Nested Too Deep, Map Not Run: ", name.c_str(), 1);
        return true;
    }
    return false;
}

// The sub-map's block: one per distinct map of the run, so that a map run
// again is not read again.  Null when it cannot be had (the call failed).
MAPSETBLOCK *subMapBlock(MAPSTORUN *run, RUNOPTIONS *ro, EXIT_CALL_BLOCK *block, const std::string &name) {
    MAPSETBLOCK *set = nullptr;
    for (uint16_t i = 0; run->pSubMaps && i < run->wSubMaps; ++i)
        if (name == run->pSubMaps[i].szMapPath) set = &run->pSubMaps[i];
    if (!set) {
        if (run->wSubMaps == UINT16_MAX) {
            runFailed(block, 50);
            return nullptr;
        }
        auto *grown = static_cast<MAPSETBLOCK *>(std::realloc(run->pSubMaps, sizeof(MAPSETBLOCK) * (run->wSubMaps + 1u)));
        if (!grown) {
            runFailed(block, 50);
            return nullptr;
        }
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
                runFailed(block, status ? status : 3);
                return nullptr;
            }
            set->dwCacheIndex = index;
            set->nCards = count;
        } else {
            IOFUNCTABLE *cardIo = InitQuorIO();
            if (!cardIo) {
                runFailed(block, 52);
                return nullptr;
            }
            cardIo->pIOState->pOptions = ro;
            set->pCards = GetCardInfo(set->szMapPath, &count, cardIo, &set->exeOpts, &status);
            FreeQuorIO(&cardIo);
            if (!set->pCards) {
                runFailed(block, status ? status : 3);
                return nullptr;
            }
            set->nCards = count;
        }
        ++run->wSubMaps;
    }
    return set;
}

// Runs the sub-map with the command text, then takes the working
// directory back to the calling map's.
void runSubMap(MAPSTORUN *run, EXIT_CALL_BLOCK *block, std::string &command) {
    // The sub-map shares the caller's deferred-cleanup list and kept map
    // objects, with the list's context raised while it runs.
    char *const engineInput = block->pInput;
    const uint32_t engineLength = block->dwInputLen;
    block->pInput = command.data();
    block->dwInputLen = static_cast<uint32_t>(command.size());
    CLEANUPLISTHEAD *list = RunCleanupList(run);
    if (list) ++list->usContext;
    block->pAdapterData = list;
    ++tRunDepth;
    RunMap(block);
    --tRunDepth;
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
}

// The RUN's success by the sub-map's return code.
int32_t judgeSubMap(const RUNOPTIONS *ro, const THREADPARAM *request, EXIT_CALL_BLOCK *block) {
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

}  // namespace

extern "C" {

int32_t DoRunExit(IOSTATE *io, char *map, char *, EXIT_CALL_BLOCK *block) {
    MAPSTORUN *run = io ? io->pRun : nullptr;
    RUNOPTIONS *ro = run ? run->pRunOptions : nullptr;
    if (!block || !run || !ro || !map) return block ? runFailed(block, 3) : 0;

    std::string name;
    if (!subMapName(run, map, block, name)) return 0;
    std::string command = runCommand(name, block);
    RUNMAPINSTANCE instance;
    fillRunInstance(io, run, ro, block, instance);
    if (refuseSubMap(run, block, name)) return 0;
    MAPSETBLOCK *set = subMapBlock(run, ro, block, name);
    if (!set) return 0;
    instance.pMapSet = set;
    const THREADPARAM *request = run->pThreadParam;
    runSubMap(run, block, command);
    return judgeSubMap(ro, request, block);
}

}  // extern "C"
