// es_misc.cpp - the files of a map run besides its cards: the map directory,
// work files, the per-run name, the map trace, the audit log and its
// temporary file; elapsed times; the deletion of card and work files after
// the run, and of the run files that a launcher killed in a run left behind.
#include <dirent.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>

#include "fileappend.h"
#include "lnchlog.h"
#include "quorcard.h"
#include "quorresname.h"
#include "quorrun.h"
#include "quorstop.h"
#include "quorutil.h"
#include "success.h"

namespace {

constexpr const char *kSource = "es_misc";

const char *prefixOf(const MAPSTORUN *run) { return run->bLauncher ? "Run" : "Quo"; }

bool isDirectory(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const char *path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// Two leading slashes or backslashes, a server and a share, nothing further.
bool isTwoPartNetworkPath(const char *p) {
    auto sep = [](char c) { return c == '/' || c == '\\'; };
    if (!sep(p[0]) || !sep(p[1])) return false;
    const char *s = p + 2;
    const char *server = s;
    while (*s && !sep(*s)) ++s;
    if (s == server || !*s) return false;
    ++s;
    const char *share = s;
    while (*s && !sep(*s)) ++s;
    return s != share && !*s;
}

// The alias table of a run (the one its run options carry).
RESALIASTABLE *aliasTable(MAPSTORUN *run) {
    return run->pRunOptions ? static_cast<RESALIASTABLE *>(run->pRunOptions->pAliasTable) : nullptr;
}

void keepAlias(MAPSTORUN *run, int which, const char *masked) {
    if (!masked || !*masked) return;
    char **slot = which == 1 ? &run->pszAuditAlias : which == 2 ? &run->pszTraceAlias : &run->pszWorkAlias;
    char *copy = strdup(masked);
    if (!copy) return;  // the audit then shows the resolved form's absence
    std::free(*slot);
    *slot = copy;
}

// Resolves aliases in place, then makes path absolute against dflt; false
// when the result does not fit.
bool resolveAbsolute(MAPSTORUN *run, char *path, const char *dflt, int which) {
    if (RESALIASTABLE *table = aliasTable(run)) {
        char masked[QUOR_PATH_LEN] = "";
        int failed = 0, resolved = 0;
        if (ResolveCommandLineAlias(table, nullptr, path, path, masked, QUOR_PATH_LEN, nullptr, &failed, &resolved) ==
                1 &&
            resolved)
            keepAlias(run, which, masked);
    }
    if (!*path) return formatInto(path, QUOR_PATH_LEN, "%s", dflt);
    if (path[0] == '/') return true;
    char joined[QUOR_PATH_LEN];
    if (!formatInto(joined, sizeof joined, "%s/%s", dflt, path)) return false;
    std::memcpy(path, joined, sizeof joined);
    return true;
}

// Directory form of a trace or audit setting: "/", the name and the extension
// are added when the setting names an existing directory or a two-part
// network path that does not exist.
bool directoryForm(const char *path) {
    return isDirectory(path) || (!exists(path) && isTwoPartNetworkPath(path));
}

bool stripTrailingSlash(char *s) {
    size_t n = std::strlen(s);
    while (n > 1 && s[n - 1] == '/') s[--n] = '\0';
    return true;
}

void trace(long line, const char *text, const char *data) { fnDoDebug(kSource, line, errno, text, data, 1); }

// The mark of a running launcher, by the digits of its process-and-time
// text: an abstract local socket name bound for the launcher's whole life.
// The kernel takes the name back when the process ends (a zombie holds
// none), so a name that can be bound again is that of an ended launcher.
// The bound socket, or -1 (errno EADDRINUSE: another process holds it).
int lifeMark(const char *digits) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const int len = std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "quor-run-%s", digits);
    if (len <= 0 || static_cast<size_t>(len) >= sizeof addr.sun_path - 1) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(len));
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), size) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The stamp of a run-file name of map `map` ("Quo_<map>_<pid><time>_<n>."
// or "Run_..." followed by the suffix of a shadow, unique work file, per-run
// name or audit temporary), or an empty view for any other name.
std::string_view runFileStamp(std::string_view name, std::string_view map) {
    if (name.size() < 4 || (name.substr(0, 4) != "Quo_" && name.substr(0, 4) != "Run_")) return {};
    name.remove_prefix(4);
    if (name.substr(0, map.size()) != map || name.substr(map.size(), 1) != "_") return {};
    name.remove_prefix(map.size() + 1);
    const size_t stampEnd = name.find('_');
    if (stampEnd == std::string_view::npos) return {};
    const std::string_view stamp = name.substr(0, stampEnd);
    std::string_view rest = name.substr(stampEnd + 1);
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos || !allDigits(stamp) || !allDigits(rest.substr(0, dot))) return {};
    const std::string_view suffix = rest.substr(dot + 1);
    const bool card = !suffix.empty() && (suffix[0] == 'I' || suffix[0] == 'O');
    // K: the target a commit replaced, kept while the run's later commits run.
    const bool kept = !suffix.empty() && suffix[0] == 'K';
    const bool shadow = (card || kept) && suffix.size() > 5 && suffix.substr(suffix.size() - 4) == ".tmp" &&
                        allDigits(suffix.substr(1, suffix.size() - 5));
    auto codeChar = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); };
    const bool work = card && suffix.size() == 3 && suffix[1] >= '0' && suffix[1] <= '9' && codeChar(suffix[2]);
    if (shadow || work || suffix == "hfn" || suffix == "log.tmp") return stamp;
    return {};
}

}  // namespace

extern "C" {

int GotoMapDirectory(MAPSTORUN *run) {
    if (!run) return 0;
    const char *path = run->szMapPath;
    const char *slash = std::strrchr(path, '/');
    if (!slash) {
        run->szMapDir[0] = '\0';
        trace(__LINE__, "GotoMapDirectory- Map Path Has No Directory: ", path);
        return 0;
    }
    std::string dir(path, static_cast<size_t>(slash - path));
    if (dir.empty()) dir = "/";
    // The directory is kept absolute: other runs change the working directory
    // while this one runs.
    if (dir[0] != '/') {
        char real[PATH_MAX];
        if (!realpath(dir.c_str(), real)) {
            trace(__LINE__, "GotoMapDirectory- Map Directory Not Found: ", dir.c_str());
            return 0;
        }
        dir = real;
    }
    std::string base(slash + 1);
    size_t dot = base.rfind('.');
    if (dot != std::string::npos) base.resize(dot);
    if (!formatInto(run->szMapDir, sizeof run->szMapDir, "%s", dir.c_str()) ||
        !formatInto(run->szMapName, sizeof run->szMapName, "%s", base.c_str())) {
        trace(__LINE__, "GotoMapDirectory- Map Path Too Long: ", path);
        return 0;
    }
    if (chdir(run->szMapDir) != 0) {
        trace(__LINE__, "GotoMapDirectory- Unable To Change To Map Directory: ", run->szMapDir);
        return 0;
    }
    return 1;
}

int ResolvePath(MAPSTORUN *run, char *path, const char *pszDefault, int which) {
    if (!run || !path) return 0;
    if (!resolveAbsolute(run, path, pszDefault ? pszDefault : "", which)) path[0] = '\0';
    return static_cast<unsigned char>(path[0]);
}

int CreateAuditShadow(MAPSTORUN *run) {
    if (!run) return 0;
    char dir[QUOR_PATH_LEN];
    formatInto(dir, sizeof dir, "%s", run->szAuditPath);
    char *slash = std::strrchr(dir, '/');
    if (slash)
        slash[slash == dir ? 1 : 0] = '\0';
    else
        formatInto(dir, sizeof dir, "%s", run->szMapDir);
    char name[QUOR_PATH_LEN];
    bool ok = UseShortShadowNames()
                  ? formatInto(name, sizeof name, "%s/A%07x.tmp", dir, static_cast<unsigned>(run->nUnique) % 0xfffffffu)
                  : formatInto(name, sizeof name, "%s/%s_%s%s%d.log.tmp", dir, prefixOf(run), run->szMapName,
                        szPIDandTIME, run->nUnique);
    if (!ok) return 0;
    char *copy = strdup(name);
    if (!copy) return 0;
    std::free(run->pszAuditTemp);
    run->pszAuditTemp = copy;
    return 1;
}

int FixDirectories(MAPSTORUN *run) {
    if (!run) return 0;
    const char *mapDir = run->szMapDir;
    const char *prefix = prefixOf(run);
    bool ok = true;

    // Work files.
    if (run->bWorkUnique) run->bWorkDelete = 1;
    char work[QUOR_PATH_LEN];
    formatInto(work, sizeof work, "%s", run->szWorkName);
    ok = ok && resolveAbsolute(run, work, mapDir, 3);
    stripTrailingSlash(work);
    if (ok) {
        ok = run->bWorkUnique ? formatInto(run->szWorkName, sizeof run->szWorkName, "%s/%s_%s%s%d.", work, prefix,
                                    run->szMapName, szPIDandTIME, run->nUnique)
                              : formatInto(run->szWorkName, sizeof run->szWorkName, "%s/%s.", work, run->szMapName);
    }

    // Per-run name.
    ok = ok && formatInto(run->szRunName, sizeof run->szRunName, "%s/%s_%s%s%d.hfn", mapDir, prefix, run->szMapName,
                   szPIDandTIME, run->nUnique);

    // Map trace.
    if (ok && run->exeOpts.bTrace) {
        ok = resolveAbsolute(run, run->szTracePath, mapDir, 2);
        if (ok && directoryForm(run->szTracePath)) {
            char joined[QUOR_PATH_LEN];
            stripTrailingSlash(run->szTracePath);
            ok = formatInto(joined, sizeof joined, "%s/%s.mtr", run->szTracePath, run->szMapName);
            if (ok) std::memcpy(run->szTracePath, joined, sizeof joined);
        }
    } else if (ok) {
        run->szTracePath[0] = '\0';
    }

    // Audit log.
    const bool audit = run->nAuditSummary || run->nAuditDataBurst || run->nAuditMapSettings ||
                       run->nAuditDataSettings || run->nAuditExecBurst;
    std::free(run->pszAuditTemp);
    run->pszAuditTemp = nullptr;
    run->bAuditConditional = 0;
    run->bAuditWritten = 0;
    if (ok && audit) {
        ok = resolveAbsolute(run, run->szAuditPath, mapDir, 1);
        if (ok && directoryForm(run->szAuditPath)) {
            char joined[QUOR_PATH_LEN];
            stripTrailingSlash(run->szAuditPath);
            ok = run->bAuditUnique ? formatInto(joined, sizeof joined, "%s/%s_%s%s%d.log", run->szAuditPath, prefix,
                                         run->szMapName, szPIDandTIME, run->nUnique)
                                   : formatInto(joined, sizeof joined, "%s/%s.log", run->szAuditPath, run->szMapName);
            if (ok) std::memcpy(run->szAuditPath, joined, sizeof joined);
        }
        if (run->bAuditUnique) run->bAuditAppend = 0;
        const uint32_t levels[] = {run->nAuditSummary, run->nAuditDataBurst, run->nAuditMapSettings,
                                   run->nAuditDataSettings, run->nAuditExecBurst};
        bool conditional = false;
        for (uint32_t level : levels) conditional = conditional || level > 1;
        bool temp;
        if (conditional) {
            run->bAuditConditional = 1;
            temp = !run->bAuditMemory;
        } else {
            temp = !run->bAuditAppend && !run->bAuditMemory;
        }
        // Without a temporary name the log is written directly.
        if (ok && temp) CreateAuditShadow(run);
    } else if (ok) {
        run->szAuditPath[0] = '\0';
    }

    // Launcher runs name their adapter trace.
    if (ok && run->pThreadParam && !(run->pRunOptions && run->pRunOptions->bLauncher))
        ok = LauncherFixAdapterTrace(run) != 0;

    run->loadOptions.pszWorkPrefix = run->bWorkMemory ? nullptr : run->szWorkName;
    run->loadOptions.pszTraceFile = run->szTracePath;
    run->loadOptions.pszRunName = run->szRunName;
    if (!ok) {
        trace(__LINE__, "FixDirectories- A Run File Name Does Not Fit: ", run->szMapPath);
        return 0;
    }
    return 1;
}

uint32_t GetMSTick(uint32_t *out) {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        if (out) *out = UINT32_MAX;
        return UINT32_MAX;
    }
    uint32_t ms = static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000u +
                                        static_cast<uint64_t>(tv.tv_usec) / 1000u);
    if (out) *out = ms;
    return ms;
}

int GetTimeBuf(MAPSTORUN *, char *out, int, uint32_t ms) {
    if (!out) return 1;
    std::snprintf(out, 32, "%u.%03u", ms / 1000u, ms % 1000u);
    return 1;
}

void DoReturnCode(MAPSTORUN *run, IOFUNCTABLE *table, int32_t status, long, uint32_t ms) {
    if (!run) return;
    char elapsed[32];
    GetTimeBuf(run, elapsed, 0, ms);
    if (run->nAuditSummary) WriteAuditMsg(table, elapsed, status, run->dwFailIgnore);
    RUNOPTIONS *opts = run->pRunOptions;
    // Console runs with a refresh interval (-R0 asks for no screen output).
    if (!opts || !opts->pConsole || !opts->pConsole->bConsole || nInterval == 0) return;
    char statusText[256];
    GetStatusString(status, statusText, sizeof statusText);
    int32_t verdict = 0;
    const int success = IsSuccess(&verdict, run->dwFailIgnore, status);
    const char *key = success ? "MapCompletedSec" : verdict < 0 ? "MapFailedWarningSec" : "MapCouldNotCompleteSec";
    char format[512];
    GetStringFromResource(0, key, format, sizeof format);
    // The resource text takes the code, the status text and the elapsed time
    // (the third form also the code again); only %d and %s are honoured.
    std::string text;
    int arg = 0;
    for (const char *p = format; *p; ++p) {
        if (p[0] == '%' && (p[1] == 'd' || p[1] == 's')) {
            char piece[300];
            if (arg == 0 || arg == 3)
                std::snprintf(piece, sizeof piece, "%d", status);
            else if (arg == 1)
                std::snprintf(piece, sizeof piece, "%s", statusText);
            else
                std::snprintf(piece, sizeof piece, "%s", elapsed);
            text += piece;
            ++arg;
            ++p;
        } else {
            text += *p;
        }
    }
    // A failed run says why, when it knows.
    if (!success && run->szCause[0]) text += std::string("\n") + run->szCause;
    // With the other console messages on standard error: standard output
    // carries the data of echo outputs (-OE).
    quor_printf(("\n" + text + "\n\n").c_str());
}

void NoteInputRead(CARDSTATE *cs, int fd) {
    struct stat st;
    if (!cs || cs->bReadNoted || fd < 0 || fstat(fd, &st) != 0) return;
    cs->dwReadDev = static_cast<uint64_t>(st.st_dev);
    cs->dwReadIno = static_cast<uint64_t>(st.st_ino);
    cs->lReadSize = static_cast<int64_t>(st.st_size);
    cs->tReadMtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    cs->bReadNoted = 1;
}

int IsInputAsRead(const CARDSTATE *cs, const char *path) {
    if (!cs || !cs->bReadNoted) return 1;
    struct stat st;
    if (!path || stat(path, &st) != 0) return 1;  // gone: nothing to act on
    return static_cast<uint64_t>(st.st_dev) == cs->dwReadDev && static_cast<uint64_t>(st.st_ino) == cs->dwReadIno &&
                   static_cast<int64_t>(st.st_size) == cs->lReadSize &&
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec == cs->tReadMtimeNs
               ? 1
               : 0;
}

// Whether an input whose removal failed with err is gone: only when its
// directory is still reached by its name.  A name that leads to no
// directory any more (a relative card name goes through the map's
// directory, which a new deployment may have moved away meanwhile) says
// nothing of the input, which may well still be there.  errno stays err.
static bool inputGone(const char *path, int err) {
    if (err != ENOENT) return false;
    struct stat st;
    const bool gone = stat(directoryOf(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    errno = err;
    return gone;
}

int DeleteIOfiles(IOFUNCTABLE *table, int success) {
    IOSTATE *io = table ? table->pIOState : nullptr;
    MAPSTORUN *run = io ? io->pRun : nullptr;
    if (!run || !run->pCardStates || !run->loadOptions.pCards || run->loadOptions.nCards <= 0) return 1;
    // What a card asks to delete is deleted only after a run that succeeded:
    // a run that failed or was stopped keeps its inputs (and its targets)
    // whatever their rollback setting, so that the input can run again.
    if (!success) return 1;
    QUOR_TEST_STOP("inputs.delete");
    const bool console = run->pRunOptions && run->pRunOptions->pConsole && run->pRunOptions->pConsole->bConsole;
    int kept = 1;
    for (int i = 0; i < run->loadOptions.nCards; ++i) {
        CARDSTATE *cs = &run->pCardStates[i];
        CARDINFO *ci = &run->loadOptions.pCards[i];
        const uint16_t kind = ci->wAdapter;
        bool del = (cs->wOnSuccess & 1) != 0;
        if (!del && (cs->wOnSuccess & 2) && kind == CARD_KIND_FILE) {
            struct stat st;
            del = stat(ci->szSource, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
        }
        if (!del) continue;
        EXIT_CALL_BLOCK block;
        std::memset(&block, 0, sizeof block);
        block.dwSize = EXIT_CALL_BLOCK_SIZE;
        block.pContext = cs->pContext;
        block.pszCommand = ci->szSource;
        if (console || kind != CARD_KIND_FILE) {
            if (cs->lpfnDelete) cs->lpfnDelete(&block);
        } else if (cs->bInput && !IsInputAsRead(cs, ci->szSource)) {
            // A producer put a newer file under the input's name (or took
            // it away) after the run read it: the newer file stays, and runs.
            trace(__LINE__, "DeleteIOfiles- Input Replaced During The Run, Kept: ", ci->szSource);
            RunLogMsg(run, 2152, ci->szSource, kSource, __LINE__);
        } else if (std::remove(ci->szSource) != 0 && !inputGone(ci->szSource, errno)) {
            const int err = errno;
            trace(__LINE__, "DeleteIOfiles- Unable To Remove File: ", ci->szSource);
            // The run's outputs are delivered: the input that stays must not
            // pass for one still to run.  The launcher holds it and says what
            // becomes of it; a run of its own says it stays.
            if (!LauncherInputNotDeleted(run, ci->szSource, err)) {
                const std::string what = std::string(ci->szSource) + ": " + std::strerror(err) + "; it stays";
                RunLogMsg(run, 3134, what.c_str(), kSource, __LINE__);
            }
            kept = 0;
        }
    }
    return kept;
}

void WorkFileCode(int index, char out[3]) {
    if (index < 0) {
        std::memcpy(out, "00", 3);
    } else if (index < 99) {
        out[0] = static_cast<char>('0' + (index + 1) / 10);
        out[1] = static_cast<char>('0' + (index + 1) % 10);
        out[2] = '\0';
    } else if (index == 99) {
        std::memcpy(out, "00", 3);
    } else {
        out[0] = static_cast<char>('0' + ((index - 100) / 26) % 10);
        out[1] = static_cast<char>('A' + (index - 100) % 26);
        out[2] = '\0';
    }
}

void DeleteWorkFiles(MAPSTORUN *run) {
    if (!run || run->bWorkMemory || !run->loadOptions.pCards) return;
    const int cards = run->loadOptions.nCards;
    const int inputs = run->nInputCards;
    for (int i = 0; i < cards; ++i) {
        const bool input = i < inputs;
        if (input && (run->loadOptions.pCards[i].bFlags & CARDFLAG_REUSE_WORK)) continue;
        char code[3];
        WorkFileCode(input ? i : i - inputs, code);
        char name[QUOR_PATH_LEN + 8];
        if (!formatInto(name, sizeof name, "%s%c%s", run->szWorkName, input ? 'I' : 'O', code)) continue;
        if (std::remove(name) != 0 && errno != ENOENT) trace(__LINE__, "DeleteWorkFiles- Unable To Remove: ", name);
    }
}

void _splitpath(const char *path, char *drive, char *dir, char *name, char *ext) {
    if (drive) drive[0] = '\0';
    if (!path) path = "";
    const char *slash = std::strrchr(path, '/');
    const char *base = slash ? slash + 1 : path;
    const char *dot = std::strrchr(base, '.');
    if (!dot) dot = base + std::strlen(base);
    if (dir) std::snprintf(dir, SPLITPATH_PART, "%.*s", static_cast<int>(base - path), path);
    if (name) std::snprintf(name, SPLITPATH_PART, "%.*s", static_cast<int>(dot - base), base);
    if (ext) std::snprintf(ext, SPLITPATH_PART, "%s", dot);
}

int HasReuseWFOn(const char *name, IOSTATE *io) {
    if (!name || !io || !io->pRun || !io->pRun->loadOptions.pCards) return 0;
    size_t n = std::strlen(name);
    if (n <= 2) return 0;
    char io3 = name[n - 3];
    if (io3 != 'I' && io3 != 'i') return 0;
    char last = name[n - 1];
    int card;
    if (last >= '1' && last <= '9')
        card = last - '1';
    else if (last >= 'A' && last <= 'Z')
        card = 10 + (last - 'A');
    else
        return 0;  // designates no card
    if (card >= io->pRun->nInputCards) return 0;
    return (io->pRun->loadOptions.pCards[card].bFlags & CARDFLAG_REUSE_WORK) ? 1 : 0;
}

int GetDBTraceFileName(MAPSTORUN *run, char *out, size_t size) {
    if (!run || !out) return 0;
    return formatInto(out, size, "%s/%s.dbl", run->szMapDir, run->szMapName) ? 1 : 0;
}

int MarkRunStampAlive(const char *digits) {
    static int mark = -1;
    if (mark >= 0) return 0;
    const int fd = lifeMark(digits);
    if (fd < 0) return -1;
    mark = fd;  // open until the process ends
    return 0;
}

int HoldRunStamp(const char *digits) {
    if (!digits || !allDigits(digits)) return -1;
    return lifeMark(digits);
}

int RunStampIsStale(const char *digits) {
    // The process id, then the start time in seconds (ten digits).
    constexpr size_t kTimeDigits = 10;
    if (!digits || !allDigits(digits)) return 0;
    const size_t n = std::strlen(digits);
    if (n <= kTimeDigits || n > kTimeDigits + 9) return 0;
    if (szPIDandTIME[0] && std::string_view(szPIDandTIME).substr(1, n) == digits &&
        szPIDandTIME[n + 1] == '_')
        return 0;  // this process's own
    // Its mark can be taken: nobody holds it, the launcher has ended.  One
    // that cannot be made for another reason says nothing: it may run.
    const int fd = lifeMark(digits);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

int RemoveStaleRunFiles(const char *dir, const char *mapName, void (*report)(const char *path, void *context),
                        void *context) {
    return RemoveStaleRunFilesSparing(dir, mapName, nullptr, report, context);
}

int RemoveStaleRunFilesSparing(const char *dir, const char *mapName, int (*spare)(const char *digits),
                               void (*report)(const char *path, void *context), void *context) {
    if (!dir || !*dir || !mapName || !*mapName) return 0;
    DIR *d = opendir(dir);
    if (!d) return 0;
    int removed = 0;
    while (struct dirent *e = readdir(d)) {
        const std::string_view stamp = runFileStamp(e->d_name, mapName);
        if (stamp.empty()) continue;
        const std::string digits(stamp);
        if (!RunStampIsStale(digits.c_str()) || (spare && spare(digits.c_str()))) continue;
        const std::string path = std::string(dir) + (dir[std::strlen(dir) - 1] == '/' ? "" : "/") + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (unlink(path.c_str()) != 0) {
            trace(__LINE__, "RemoveStaleRunFiles- Unable To Remove: ", path.c_str());
            continue;
        }
        ++removed;
        if (report) report(path.c_str(), context);
    }
    closedir(d);
    return removed;
}

}  // extern "C"
