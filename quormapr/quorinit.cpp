// quorinit - the map-run environment of a process that is not the launcher
// (message resources, environment, trace, abort log, registry, critical
// sections, the resource-manager table, the exit-library table), started
// once and undone at exit; and the helpers that prepare a parsed map run:
// run settings from the map's execution options, command files, the order of
// echo entries and a few text helpers.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "ldebug.h"
#include "lnchlog.h"
#include "quorrmgr.h"
#include "quorrun.h"
#include "quorsem.h"
#include "quorshm.h"
#include "quorthr.h"
#include "quorutil.h"
#include "quorver.h"
#include "vorncore.h"

// Set as the last step of quorNewInitAPI, under gmtInitAPI. A failed start leaves it 0, so a later
// call goes through the steps again.
int gbQuorAPIinited;
// Set once quorNewExitAPI has dealt with the registry, so that a second pass through it does not
// call closeShm again.
int gbQuorShmLeft;
// The OUT= name of the last profile file accepted. The PROFILEINFO records point into it, so it is
// never freed and holds one name for the whole process.
char szProfOutputFile[262];

// The launcher's process-wide records the map-run code shares.
extern void *hpt;
extern char szPIDandTIME[64];

namespace {

constexpr const char *kSrc = "quorinit";
// Initialised statically because quorNewInitAPI takes it before any of the critical sections it
// sets up exist.
pthread_mutex_t gmtInitAPI = PTHREAD_MUTEX_INITIALIZER;
pthread_t gtidNo;

void trace(long line, long error, const char *text, const char *data = "") {
    fnDoDebug(kSrc, line, error, text, data, 1);
}

// Both 0 and -1 count as "no trace open", so this can be called on every exit path whether or not
// the trace was started.
void closeTrace() {
    if (ghQuorDebugInfo > 0) fnCloseDebug(&ghQuorDebugInfo);
}

// Copies the text whole or not at all: with size 5, "abcd" fits and "abcde" is refused, leaving
// out as it was. A path is never cut, since a cut path would name another file.
bool copyFits(char *out, size_t size, const char *text) {
    const size_t n = std::strlen(text);
    if (n >= size) return false;
    std::memcpy(out, text, n + 1);
    return true;
}

// A path of the map's settings without one trailing '/' (longer than three
// characters), or its base name; false when it does not fit.
bool settingPath(char *out, const char *setting, bool inMapDir, bool defaultName) {
    // Emptied first, so that a default name and a refused setting both leave an empty string and
    // not an old path.
    out[0] = '\0';
    if (inMapDir) {
        if (defaultName) return true;
        // "/maps/out/t.log" gives "t.log"; a setting without a slash is taken whole.
        const char *slash = std::strrchr(setting, '/');
        return copyFits(out, QUOR_PATH_LEN, slash ? slash + 1 : setting);
    }
    if (!copyFits(out, QUOR_PATH_LEN, setting)) return false;
    // Works in place and can only shorten the text, so no second size check is needed.
    FixDirString(out);
    return true;
}

// The value of an option "-X=" at the start of text (after blanks): quoted
// with doubled quotes, or up to the next blank.  Returns the text after the
// option, or NULL when text does not begin with one of the prefixes;
// refused is set when the value has more characters than a path holds.
char *optionValue(char *text, const char *const *prefixes, int count, std::string &value, bool &refused) {
    char *p = text;
    while (*p == ' ' || *p == '\t') ++p;
    refused = false;
    value.clear();
    for (int i = 0; i < count; ++i) {
        const size_t n = std::strlen(prefixes[i]);
        if (std::strncmp(p, prefixes[i], n) != 0) continue;
        p += n;
        // The bare option, such as "-N=" before a blank or the end, is accepted with an empty
        // value; the caller decides what that means.
        if (*p == '\0' || *p == ' ' || *p == '\t') return p;
        char name[QUOR_PATH_LEN + 1], quoted[2];
        char *after = GetParseArgFile(p, name, quoted);
        // A refused value still returns a pointer that is not NULL, to the start of the value.
        // Callers must look at refused before they use the result.
        if (!after) {
            refused = true;
            return p;
        }
        value = name;
        return after;
    }
    return nullptr;
}

// One line of a profile file: it must hold key; the number after it.
bool profileLine(FILE *f, const char *key, long &value, std::string *rest) {
    // A line longer than 299 characters is read in pieces, and the next call would take its
    // remainder for the following line.
    char line[300];
    if (!std::fgets(line, sizeof line, f)) return false;
    const char *at = std::strstr(line, key);
    if (!at) return false;
    at += std::strlen(key);
    // With rest given, the text after the key is kept without its line end or other trailing
    // control characters, and value is not touched.
    if (rest) {
        *rest = at;
        while (!rest->empty() && static_cast<unsigned char>(rest->back()) < 0x20) rest->pop_back();
    } else {
        // atol gives 0 when no digits follow, so a key without a number is accepted as 0; only a
        // missing key makes the line invalid.
        value = std::atol(at);
    }
    return true;
}

}  // namespace

extern "C" {

// Returns 0 when the process is ready, also when an earlier call made it so, and otherwise a
// non-zero code. The atexit handlers are registered only after every step has succeeded, so a step
// that fails before them has to close what was opened itself.
int quorNewInitAPI(int tableSwitch) {
    pthread_mutex_lock(&gmtInitAPI);
    // Unlocks gmtInitAPI on each of the returns below. A second thread waits for the whole start
    // and then finds the flag set.
    struct Leave {
        ~Leave() { pthread_mutex_unlock(&gmtInitAPI); }
    } leave;
    if (gbQuorAPIinited) return 0;

    // Without the message resources no text can be shown: that is told here,
    // and a later call tries again.
    if (!dih && !init_voklICU()) {
        std::fputs("quorNewInitAPI: the message resources (voklres_dat) cannot be opened\n", stderr);
        return 179;
    }
    // Must be known before any file request: quorFAC records gpidNo as the holder of a grant and
    // compares entries with it.
    gpidNo = static_cast<int>(getpid());
    gnUidNo = static_cast<int>(geteuid());
    gtidNo = pthread_self();

    int rc = quorEnvSetup(1);
    if (rc != 0) return rc;

    if (gnQuorDoDebug) {
        ghQuorDebugInfo = fnOpenDebug("/ioDebug.log");
        if (ghQuorDebugInfo < 0) {
            ghQuorDebugInfo = -1;
            return 159;
        }
        // fchmod is not reduced by the umask, so processes of other users can open the same file
        // too. The registry files below get the same mode.
        fchmod(ghQuorDebugInfo, 0666);
    }
    if (fnOpenAbortLog() != 0) {
        closeTrace();
        return 190;
    }
    if (gnQuorDoFileLocks) {
        ghQuorShm = fnOpenShmFile("/.quorShm");
        if (ghQuorShm < 0) {
            ghQuorShm = -1;
            fnCloseAbortLog();
            closeTrace();
            return 155;
        }
        fchmod(ghQuorShm, 0666);
        ghQuorPid = fnOpenShmFile("/.quorPid");
        if (ghQuorPid < 0) {
            ghQuorPid = -1;
            fnCloseShmFile(&ghQuorShm);
            fnCloseAbortLog();
            closeTrace();
            return 158;
        }
        fchmod(ghQuorPid, 0666);
    }
    InitializeCriticalSection(&gmtTmpName);
    InitializeCriticalSection(&gmtThreadData);
    InitializeCriticalSection(&gmtThreadIO);
    InitializeCriticalSection(&gmtDebug);
    InitializeCriticalSection(&gmtShm);
    InitializeCriticalSection(nullptr);

    // Process id and start time in seconds run together: process 4321 at 1700000000 gives
    // "_43211700000000_".
    std::snprintf(szPIDandTIME, sizeof szPIDandTIME, "_%d%ld_", gpidNo, static_cast<long>(time(nullptr)));
    uUniqueFile = 0;
    if (gnQuorDoDebug) initThreadSpecificData(nullptr);

    if (quorIPC_Setup() != 0) {
        // Traced before the trace is closed below, or the record would be lost.
        trace(__LINE__, 0, "Error - quorNewInitAPI(); Unable To Open Shared Memory, Exiting.");
        fnCloseAbortLog();
        // Without file locks these were not opened here, hence the tests.
        if (ghQuorShm > 0) fnCloseShmFile(&ghQuorShm);
        if (ghQuorPid > 0) fnCloseShmFile(&ghQuorPid);
        closeTrace();
        return 162;
    }
    char line[160];
    std::snprintf(line, sizeof line, "Nimbrel Ostrevin Product Version: %s", szVersion);
    trace(__LINE__, 0, line);

    if (tableSwitch) {
        hpt = InitTable(nullptr, nullptr);
        // The message resources were loaded in the first step, so the text of the code can be
        // shown to the user here.
        if (!hpt) {
            char text[QUOR_MESSAGE_TEXT + 3];
            GetMessage(191, text);
            std::fprintf(stderr, "\n%s\n", text);
            return 191;
        }
    }
    // With a zero count FreeLibExit frees nothing from ac. InitLibExit likewise drops the
    // exit-library table without freeing it, so both must come before the first library function
    // is bound.
    std::memset(&ac, 0, sizeof ac);
    InitLibExit();
    // Handlers run in reverse order of registration: FreeLibExit releases the libraries first,
    // while the registry, trace and message resources are still open.
    atexit(quorNewExitAPI);
    atexit(FreeLibExit);
    gbQuorAPIinited = 1;
    return 0;
}

// Undoes quorNewInitAPI. The registry is left while its files and the trace are still open, so
// that a failure can be traced; the semaphore sets follow, and the message resources, opened
// first, go last.
void quorNewExitAPI(void) {
    if (gnQuorDoFileLocks && !gbQuorShmLeft && closeShm(1) != 0)
        trace(__LINE__, 0, "Error - quorNewExitAPI(); Shared Memory Closure.");
    gbQuorShmLeft = 1;
    fnCloseAbortLog();
    if (gnQuorDoFileLocks) {
        if (ghQuorShm > 0) fnCloseShmFile(&ghQuorShm);
        if (ghQuorPid > 0) fnCloseShmFile(&ghQuorPid);
    }
    closeTrace();
    // A null pointer and the id -1 both mean that there is no set to delete.
    if (gnQuorDoFileLocks && gpnShmSemID && *gpnShmSemID != -1) deleteProcCriticalSection(gpnShmSemID);
    if (gnQuorDoDebug && gpnDebugSemID && *gpnDebugSemID != -1) deleteProcCriticalSection(gpnDebugSemID);
    // The set made with the trace's goes with it: the last process of the
    // temporary directory leaves none behind.
    if (gnQuorDoDebug && gpnRmgrSemID && *gpnRmgrSemID != -1) deleteProcCriticalSection(gpnRmgrSemID);
    close_voklICU();
}

void *quorInitAPI_Once(void *p) { return p; }
int QuorInitAPI(void) { return 0; }
// Destroys the resource-manager table, which quorNewExitAPI does not do. Clearing hpt makes a
// second call harmless.
void QuorExitAPI(void) {
    if (hpt) DestroyTable(hpt);
    hpt = nullptr;
}

// Turns the map's execution options into the run's own fields. It returns 0 without a run or when
// a path does not fit; in the second case all other fields are set nevertheless. Call it before
// echo entries and card overrides are gathered, since it resets both.
int InitStuff(MAPSTORUN *run, int cardSwitch) {
    if (!run) return 0;
    RUNOPTIONS *o = run->pRunOptions;
    if (o) std::snprintf(o->szAppName, sizeof o->szAppName, "%s", "Halvex Nimbrel Ostrevin(TM)");
    // The console's process-wide switches are written only when set, so that
    // runs on several threads at once do not touch them.
    if (bListCardInfo) bListCardInfo = 0;
    if (bEditCards) bEditCards = 0;
    if (bUsage) bUsage = 0;
    if (bDone) bDone = 0;
    LOADOPTIONS &lo = run->loadOptions;
    // Done before the settings are read, because GetCardInfo is given the address of exeOpts.
    if (cardSwitch) {
        IOFUNCTABLE *io = InitQuorIO();
        if (io) {
            io->pIOState->pOptions = o;
            uint16_t count = 0, status = 0;
            // The old card list goes to free, so pCards must be NULL or an allocated block when
            // cardSwitch is set.
            std::free(lo.pCards);
            lo.pCards = GetCardInfo(run->szMapPath, &count, io, &run->exeOpts, &status);
            lo.nCards = lo.pCards ? count : 0;
            FreeQuorIO(&io);
        }
    }
    run->pEchoEntries = nullptr;
    run->nEchoEntries = 0;
    run->bCaptureOutput = 0;
    run->nOverrideCards = 0;
    if (bHasInterval) bHasInterval = 0;

    const EXEOPTS &x = run->exeOpts;
    run->nRetryCount = x.bMapRetry ? x.usRetryCount : 0;
    run->nRetryInterval = x.bMapRetry ? x.usRetryInterval : 0;

    run->bWorkDelete = x.bDeleteWorkFiles ? 1 : 0;
    run->bWorkUnique = run->bWorkMemory = 0;
    // Type 1 turns deletion on even when the map does not ask for it; type 2 leaves the map's
    // choice as it is.
    if (x.nWorkFileType == 1) run->bWorkDelete = run->bWorkUnique = 1;
    if (x.nWorkFileType == 2) run->bWorkMemory = 1;

    run->nAuditSummary = run->nAuditDataBurst = run->nAuditMapSettings = 0;
    run->nAuditDataSettings = run->nAuditExecBurst = 0;
    run->bAuditAppend = run->bAuditUnique = run->bAuditMemory = run->bAuditToCaller = 0;
    if (x.bAudit) {
        run->nAuditSummary = x.nSummaryExecLevel;
        run->nAuditDataBurst = x.dwBurstDataLevel;
        run->nAuditMapSettings = x.nMapSettingsLevel;
        run->nAuditDataSettings = x.nDataSettingsLevel;
        run->nAuditExecBurst = x.nBurstExecLevel;
        run->bAuditAppend = static_cast<int32_t>(x.bAuditAppend);
        run->bAuditUnique = static_cast<int32_t>(x.bAuditUnique);
        run->bAuditMemory = static_cast<int32_t>(x.dwAuditOption1);
        run->bAuditToCaller = static_cast<int32_t>(x.dwAuditOption2);
        // The summary and data burst levels decide first: a burst level of 0x10001 sets bAuditAD2
        // through bit 0x10000. With only the other levels set it is 0. With every level 0 the
        // audit is switched off in exeOpts itself, so whoever reads the options later sees no
        // audit.
        if (run->nAuditSummary || run->nAuditDataBurst)
            lo.bAuditAD2 = (x.dwBurstDataLevel & 0x10000u) ? 1 : 0;
        else if (run->nAuditMapSettings || run->nAuditDataSettings || run->nAuditExecBurst)
            lo.bAuditAD2 = 0;
        else
            run->exeOpts.bAudit = 0;
    }

    lo.bValidFlags = 0;
    if (x.bValidation) {
        // nRestrictions contributes one flag at most, while the two ignore flags are independent:
        // nRestrictions 1 with bIgnoreSize gives LOADVALID_R and LOADVALID_S.
        lo.bValidFlags = static_cast<uint8_t>((x.nRestrictions == 1 ? LOADVALID_R : 0) |
                                              (x.nRestrictions == 2 ? LOADVALID_T : 0) |
                                              (x.bIgnorePresentation ? LOADVALID_P : 0) |
                                              (x.bIgnoreSize ? LOADVALID_S : 0));
        lo.wValidation = x.bValidateOption ? 1 : 0;
    }

    lo.bTraceFlags = 0;
    lo.wInTraceCard = lo.wOutTraceCard = 0;
    lo.nTraceFrom = lo.nTraceTo = 0;
    if (x.bTrace) {
        if (x.bTraceInput) {
            lo.bTraceFlags |= LOADTRACE_INPUTS;
            // Mode 2 traces one card and mode 3 a range; in any other mode the card and range stay
            // 0.
            if (x.usInTraceMode == 2) lo.wInTraceCard = static_cast<uint16_t>(x.sInTraceCard);
            if (x.usInTraceMode == 3) {
                lo.nTraceFrom = static_cast<int32_t>(x.dwTraceFrom);
                lo.nTraceTo = static_cast<int32_t>(x.dwTraceTo);
            }
        }
        if (x.bTraceOutput) {
            lo.bTraceFlags |= LOADTRACE_OUTPUTS;
            if (x.usOutTraceMode == 2) lo.wOutTraceCard = static_cast<uint16_t>(x.sOutTraceCard);
        }
        if (x.bTraceSummary) lo.bTraceFlags |= LOADTRACE_SUMMARY;
    }

    lo.wCentury = x.bRunSetting ? static_cast<uint16_t>(x.sRunSetting) : 0;
    run->dwFailIgnore = x.dwExeFlags;

    run->szWorkName[0] = run->szMapDir[0] = run->szTracePath[0] = run->szAuditPath[0] = '\0';
    run->szMapName[0] = '\0';
    lo.hAuditBurst = -1;
    // Kilobytes to bytes: 64 becomes 65536.
    lo.nPageSize = x.usPageSizeK * 1024;
    lo.wPageCount = static_cast<uint16_t>(x.sPageCount);

    // Settings of the map that do not fit the run's fields are refused.
    bool fits = x.bWorkInMapDir || copyFits(run->szWorkName, sizeof run->szWorkName, x.szWorkDir);
    // The call stands left of && so that it runs even after an earlier path was refused; the other
    // way round, the remaining paths would stay empty.
    fits = settingPath(run->szTracePath, x.szTraceFile, x.bTraceInMapDir, x.bTraceDefaultName) && fits;
    fits = settingPath(run->szAuditPath, x.szAuditFile, x.bAuditInMapDir, x.bAuditDefaultName) && fits;
    if (!fits) trace(__LINE__, 0, "InitStuff- A Path Of The Map's Settings Is Too Long: ", run->szMapPath);
    return fits ? 1 : 0;
}

// Reads the whole command file and parses it into the same options. Returns 0, 101 for missing
// options or memory, 103 when the file cannot be opened and 104 when it cannot be sized or read;
// the failures after the first also set bParseError.
int GetArgsFromFile(RUNOPTIONS *options) {
    if (!options) return 101;
    auto failed = [options](long line, int code, const char *text) {
        fnDoDebug(kSrc, line, errno, text, options->szCommandFile, 1);
        options->bParseError = 1;
        return code;
    };
    IOFUNCTABLE *io = InitQuorIO();
    if (!io) return failed(__LINE__, 101, "GetArgsFromFile- No Memory For The I/O Table: ");
    io->pIOState->pOptions = options;
    IOSTATE *st = io->pIOState;
    const int32_t h = quorOpen(st, options->szCommandFile, IOTYPE_CMDFILE, O_RDONLY);
    if (h <= 0) {
        FreeQuorIO(&io);
        return failed(__LINE__, 103, "GetArgsFromFile- Unable To Open Command File: ");
    }
    const int32_t size = quorSeek(st, h, 0, SEEK_END);
    int rc = 0;
    char *text = nullptr;
    // The size was found by seeking to the end, so the position must go back to the start before
    // reading.
    if (size < 0 || quorSeek(st, h, 0, SEEK_SET) != 0) {
        rc = failed(__LINE__, 104, "GetArgsFromFile- Unable To Size Command File: ");
    } else if (!(text = static_cast<char *>(std::malloc(static_cast<size_t>(size) + 1)))) {
        rc = failed(__LINE__, 101, "GetArgsFromFile- No Memory For Command File: ");
    } else {
        int32_t got = 0;
        // A read may deliver less than asked: 10000 bytes can come as 4096, 4096 and 1808. A file
        // that became shorter meanwhile ends the loop early and is refused below. An empty file
        // skips the loop and is parsed as an empty string.
        while (got < size) {
            const int32_t n = quorRead(st, h, text + got, static_cast<uint32_t>(size - got));
            if (n <= 0) break;
            got += n;
        }
        if (got != size) {
            std::free(text);
            text = nullptr;
            rc = failed(__LINE__, 104, "GetArgsFromFile- Unable To Read Command File: ");
        }
    }
    if (text) {
        text[size] = '\0';
        // The buffer passes to the options and is not freed here, so arguments that point into it
        // stay valid after the return.
        options->pExtra = text;
        // pTextEnd marks the end of the text being parsed. It is moved to this buffer for the call
        // and then put back for the text the caller was working on.
        const char *savedEnd = options->pTextEnd;
        options->pTextEnd = text + size;
        ParseArgs(text, options, 1);
        options->pTextEnd = savedEnd;
    }
    quorClose(st, h, 0);
    FreeQuorIO(&io);
    return rc;
}

// Puts the echo entries in card order: inputs by number, then outputs by number, then whatever
// matches no card. With two inputs and one output, the entries output 1, input 2, input 1 become
// input 1, input 2, output 1. Returns 0 only when the copy cannot be made, with the entries
// unchanged.
int SortEchoData(MAPSTORUN *run) {
    if (!run || run->nEchoEntries <= 1 || !run->pEchoEntries) return 1;
    const int n = run->nEchoEntries;
    std::vector<ECHOENTRY> old;
    try {
        old.assign(run->pEchoEntries, run->pEchoEntries + n);
    } catch (...) {
        return 0;
    }
    std::vector<bool> placed(static_cast<size_t>(n), false);
    int next = 0;
    const int cards = run->loadOptions.nCards;
    // Stays 0 without a card list; every card then counts as an output, and input entries keep
    // their order at the end.
    int inputs = 0;
    for (int c = 0; run->loadOptions.pCards && c < cards; ++c)
        if (run->loadOptions.pCards[c].bFlags & CARDFLAG_INPUT) ++inputs;
    for (int c = 0; c < cards; ++c) {
        // Relies on the input cards standing before the outputs. With two inputs, index 2 is
        // output number 2 - 2 + 1 = 1.
        const bool input = c < inputs;
        const int number = input ? c + 1 : c - inputs + 1;
        for (int e = 0; e < n; ++e) {
            if (placed[static_cast<size_t>(e)] || (old[static_cast<size_t>(e)].bInput != 0) != input ||
                old[static_cast<size_t>(e)].wCard != number)
                continue;
            run->pEchoEntries[next++] = old[static_cast<size_t>(e)];
            placed[static_cast<size_t>(e)] = true;
            // One entry for each card: a second one for the same card joins the leftovers at the
            // end.
            break;
        }
    }
    for (int e = 0; e < n; ++e)
        if (!placed[static_cast<size_t>(e)]) run->pEchoEntries[next++] = old[static_cast<size_t>(e)];
    return 1;
}

// Removes one trailing slash in place: "/tmp/" becomes "/tmp", while "/" and "/a/" are too short
// and stay.
char *FixDirString(char *path) {
    if (!path) return path;
    const size_t n = std::strlen(path);
    if (n > 3 && path[n - 1] == '/') path[n - 1] = '\0';
    return path;
}

// The working directory belongs to the whole process, so this changes how relative paths resolve
// in every thread.
int ReturnToHomeDirectory(const char *path) { return chdir(path); }

// Returns the text after the option, or text itself when nothing was consumed. A refused value
// also empties name; a missing option leaves name alone.
char *GetINIFile(char *text, char *name, size_t nameSize) {
    if (!text) return nullptr;
    static const char *const kPrefixes[] = {"-N=", "-n="};
    std::string value;
    bool refused = false;
    char *rest = optionValue(text, kPrefixes, 2, value, refused);
    if (!rest) return text;
    // The value needs room for its terminator: a nameSize of 10 takes at most 9 characters.
    if (!name || refused || value.size() >= nameSize) {
        if (name && nameSize) name[0] = '\0';
        return text;
    }
    std::memcpy(name, value.c_str(), value.size() + 1);
    return rest;
}

// Skips the option even when its file cannot be opened or is invalid; *profile is then NULL. Text
// comes back unchanged when the option is missing or its name too long. A record returned in
// *profile was allocated with malloc and belongs to the caller.
char *GetProfileFlags(char *text, PROFILEINFO **profile) {
    if (!text) return nullptr;
    static const char *const kPrefixes[] = {"-prof="};
    std::string file;
    bool refused = false;
    char *rest = optionValue(text, kPrefixes, 1, file, refused);
    if (!rest) return text;
    if (!profile) return rest;
    *profile = nullptr;
    if (refused) {
        trace(__LINE__, 0, "GetProfileFlags- Profile File Name Too Long: ", rest);
        return text;
    }
    if (file.empty()) return rest;
    FILE *f = std::fopen(file.c_str(), "r");
    if (!f) {
        trace(__LINE__, errno, "GetProfileFlags- Unable To Open Profile File: ", file.c_str());
        return rest;
    }
    auto *info = static_cast<PROFILEINFO *>(std::malloc(sizeof(PROFILEINFO)));
    long v[7] = {};
    std::string out;
    // The file must hold these keys in this order, one to a line, with OUT= last; the index of a
    // key is also its place in v.
    static const char *const kKeys[] = {"FON=", "TON=", "FVAL=", "TVAL=", "FSON=", "TSON=", "DLM="};
    bool ok = info != nullptr;
    // Stops at the first line that does not hold its key. Nothing is stored in the record or in
    // szProfOutputFile until all the lines have been accepted.
    for (int i = 0; ok && i < 7; ++i) ok = profileLine(f, kKeys[i], v[i], nullptr);
    long unused = 0;
    ok = ok && profileLine(f, "OUT=", unused, &out) && out.size() < sizeof szProfOutputFile;
    std::fclose(f);
    if (!ok) {
        trace(__LINE__, 0, "GetProfileFlags- Invalid Profile File: ", file.c_str());
        std::free(info);
        return rest;
    }
    std::memcpy(szProfOutputFile, out.c_str(), out.size() + 1);
    // Only the low 16 bits are kept: 70000 in the file becomes 4464.
    info->sFOn = static_cast<int16_t>(v[0]);
    info->sTOn = static_cast<int16_t>(v[1]);
    info->sFVal = static_cast<int16_t>(v[2]);
    info->sTVal = static_cast<int16_t>(v[3]);
    info->sFSOn = static_cast<int16_t>(v[4]);
    info->sTSOn = static_cast<int16_t>(v[5]);
    info->nDelimiter = static_cast<int32_t>(v[6]);
    // Points to the process-wide buffer, so it must not be freed with the record, and the next
    // accepted profile changes the name seen here.
    info->pszOutputFile = szProfOutputFile;
    *profile = info;
    return rest;
}

}  // extern "C"
