// quorexlib - the exit-library table: functions of shared libraries bound by
// (library, function) once per process with dlopen and dlsym, under gmtExit,
// and released at process exit unless a map still runs; and the calls of
// library functions in progress.
#include "quorexlib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "quorcount.h"
#include "quoradpt.h"
#include "quorutil.h"

EXITENTRY *pExit = nullptr;
int32_t nExitCnt = 0;
CRITICAL_SECTION gmtExit = PTHREAD_MUTEX_INITIALIZER;
void *(*lpfnExitFn)(const char *, const char *) = nullptr;
MAPOBJECTLIST ac = {};

namespace {

constexpr const char *kSrc = "quorexlib";
constexpr size_t kShownTail = 59;  // characters of a name a failure record shows

void trace(long line, const char *message, const char *data = "") { fnDoDebug(kSrc, line, 0, message, data, 1); }

// Why this thread's last binding failed, in words for the run's cause.
thread_local std::string tBindFailure;

// The last kShownTail characters of a name (the whole name when shorter).
const char *tailOf(const char *name) {
    const size_t n = std::strlen(name);
    return n > kShownTail ? name + (n - kShownTail) : name;
}

// A name the entry can hold as it stands: not empty, shorter than its
// field, without control characters.  A longer name is refused, never cut,
// so that no other library or function than the one asked for is bound.
bool fits(const char *name, size_t field) {
    if (!name || !*name) return false;
    const size_t n = strnlen(name, field);
    if (n >= field) return false;
    for (size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(name[i]) < 0x20 || name[i] == 0x7f) return false;
    return true;
}

// The index of the entry for the pair, adding it when absent; -1.  With
// gmtExit held.
int lookup(const char *library, const char *function) {
    for (int32_t i = 0; i < nExitCnt; ++i)
        if (std::strcmp(pExit[i].szLibrary, library) == 0 && std::strcmp(pExit[i].szFunction, function) == 0)
            return i;
    char text[EXIT_LIBRARY_LEN + EXIT_FUNCTION_LEN + 80];
    std::snprintf(text, sizeof text, "FindExit(); Calling AllocExit(); Lib: [%s], Func: [%s].", library, function);
    trace(__LINE__, text);
    if (AllocExit(library, function)) return nExitCnt - 1;
    std::snprintf(text, sizeof text, "FindExit(): Entry Not Created - Lib: [%s], Func: [%s].", library, function);
    trace(__LINE__, text);
    return -1;
}

// The directory of the product's libraries: where the adapter table's own
// library is (empty when it cannot be told).  The adapter libraries are
// installed beside it.
const std::string &productLibraryDir() {
    static const std::string dir = [] {
        Dl_info info{};
        if (!dladdr(reinterpret_cast<void *>(&GetAdptString), &info) || !info.dli_fname) return std::string();
        std::string path = info.dli_fname;
        const size_t slash = path.rfind('/');
        return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
    }();
    return dir;
}

// One library-function call in progress.
struct LibraryCall {
    bool used = false;
    int outer = -1;  // the thread's call it was made in (a RUN map's), or -1
    std::string map, library, function;
};
constexpr int kMostCalls = 256;  // more calls at once are not recorded
std::mutex gCallsLock;
LibraryCall gCalls[kMostCalls];
thread_local int tCall = -1;  // this thread's, in gCalls

// The call's text into text.
void describe(const LibraryCall &c, std::string &text) {
    text += c.library + " function " + c.function;
    if (!c.map.empty()) text += " (map " + c.map + ")";
}

int copyOut(const std::string &text, char *out, size_t size) {
    if (!out || size == 0) return 0;
    std::snprintf(out, size, "%s", text.c_str());
    return 1;
}

}  // namespace

extern "C" {

int LibraryCallBegin(const char *map, const char *library, const char *function) {
    std::lock_guard<std::mutex> g(gCallsLock);
    for (int i = 0; i < kMostCalls; ++i) {
        if (gCalls[i].used) continue;
        gCalls[i].used = true;
        gCalls[i].map = map ? map : "";
        gCalls[i].library = library ? library : "";
        gCalls[i].function = function ? function : "";
        gCalls[i].outer = tCall;
        tCall = i;
        return i;
    }
    return -1;
}

void LibraryCallEnd(int token) {
    if (token < 0 || token >= kMostCalls) return;
    std::lock_guard<std::mutex> g(gCallsLock);
    gCalls[token].used = false;
    if (tCall == token) tCall = gCalls[token].outer;
}

int LibraryCallsInProgress(char *out, size_t size) {
    std::lock_guard<std::mutex> g(gCallsLock);
    std::string text;
    int count = 0;
    for (const LibraryCall &c : gCalls) {
        if (!c.used) continue;
        if (count++) text += "; ";
        describe(c, text);
    }
    copyOut(text, out, size);
    return count;
}

int CurrentLibraryCall(char *out, size_t size) {
    std::lock_guard<std::mutex> g(gCallsLock);
    if (tCall < 0 || !gCalls[tCall].used) return 0;
    std::string text;
    describe(gCalls[tCall], text);
    return copyOut(text, out, size);
}

int InitLibExit(void) {
    EnterCriticalSection(&gmtExit);
    pExit = nullptr;
    nExitCnt = 0;
    LeaveCriticalSection(&gmtExit);
    return 1;
}

int FindExitFunction(const char *library, const char *function, LPFN_EXIT_CALL *address) {
    if (address) *address = nullptr;
    tBindFailure.clear();
    if (!fits(library, EXIT_LIBRARY_LEN) || !fits(function, EXIT_FUNCTION_LEN)) {
        trace(__LINE__, "FindExit(): Name Refused, Does Not Fit - Lib: ", library ? library : "");
        tBindFailure = "the library or function name is empty, too long or holds control characters";
        return -1;
    }
    EnterCriticalSection(&gmtExit);
    const int index = lookup(library, function);
    // The table may move when it grows: the address is copied under the lock.
    if (index >= 0 && address) *address = pExit[index].lpfnFunction;
    LeaveCriticalSection(&gmtExit);
    return index;
}

int FindExit(const char *library, const char *function) { return FindExitFunction(library, function, nullptr); }

const char *ExitBindFailureText(void) { return tBindFailure.c_str(); }

void *GetExitFunction(const char *library, const char *function) {
    LPFN_EXIT_CALL address = nullptr;
    FindExitFunction(library, function, &address);
    return reinterpret_cast<void *>(address);
}

LPFN_EXIT_CALL ExitFunctionAt(int index) {
    EnterCriticalSection(&gmtExit);
    LPFN_EXIT_CALL address = index >= 0 && index < nExitCnt ? pExit[index].lpfnFunction : nullptr;
    LeaveCriticalSection(&gmtExit);
    return address;
}

int AllocExit(const char *library, const char *function) {
    void *handle = nullptr;
    int32_t shared = 0;
    for (int32_t i = 0; i < nExitCnt && !handle; ++i)
        if (std::strcmp(pExit[i].szLibrary, library) == 0) {
            handle = pExit[i].hLibrary;
            shared = 1;
        }
    if (!handle) {
        handle = dlopen(library, RTLD_LAZY);
        if (!handle) {
            const char *why = dlerror();
            // The loader's text starts with the path, which the failure names already.
            std::string reason = why ? why : "";
            const std::string lead = std::string(library) + ": ";
            if (reason.compare(0, lead.size(), lead) == 0) reason.erase(0, lead.size());
            tBindFailure = "the library cannot be loaded: " + reason;
            if (why) {
                char *copy = strdup(why);
                if (!copy) {
                    trace(__LINE__, "AllocExit(); Failure in malloc().");
                    return 0;
                }
                trace(__LINE__, "System Error Msg: ", copy);
                std::free(copy);
            }
            const std::string text = std::string("library: ") + tailOf(library) + "; unable to open.";
            trace(__LINE__, text.c_str());
            return 0;
        }
    }
    dlerror();
    void *address = dlsym(handle, function);
    if (!address) {
        // A library opened here stays loaded: the next request opens it again.
        const std::string text = std::string("library function: ") + tailOf(function) + "; unable to locate.";
        trace(__LINE__, text.c_str());
        tBindFailure = std::string("the library has no function ") + function;
        return 0;
    }
    EXITENTRY *grown = nullptr;
    if (!pExit) {
        grown = static_cast<EXITENTRY *>(std::calloc(1, sizeof(EXITENTRY)));
        if (!grown) {
            trace(__LINE__, "AllocExit(); Failure in malloc().");
            return 0;
        }
    } else {
        grown = static_cast<EXITENTRY *>(std::realloc(pExit, sizeof(EXITENTRY) * (static_cast<size_t>(nExitCnt) + 1)));
        if (!grown) {
            trace(__LINE__, "AllocExit(); Failure in re-alloc().");
            return 0;
        }
    }
    pExit = grown;
    EXITENTRY *e = &pExit[nExitCnt];
    std::memset(e, 0, sizeof *e);
    std::snprintf(e->szLibrary, sizeof e->szLibrary, "%s", library);
    std::snprintf(e->szFunction, sizeof e->szFunction, "%s", function);
    e->bShared = shared;
    e->hLibrary = handle;
    e->lpfnFunction = reinterpret_cast<LPFN_EXIT_CALL>(address);
    ++nExitCnt;
    return 1;
}

int FreeLibrary(EXITENTRY *table, int index) {
    if (!table || index < 0 || !table[index].hLibrary) return 0;
    return dlclose(table[index].hLibrary) == 0 ? 1 : 0;
}

void FreeLibExit(void) {
    // No library goes while a map may still run in one of its functions; the
    // end of the process never waits for it (the run may be the one that
    // called exit).
    if (GetStatMapsRunning() != 0) return;
    if (ac.usCount) {
        std::free(ac.pEntries);
        ac.pEntries = nullptr;
        ac.usCount = 0;
    }
    EnterCriticalSection(&gmtExit);
    for (int32_t i = 0; i < nExitCnt; ++i)
        if (!pExit[i].bShared) FreeLibrary(pExit, i);
    std::free(pExit);
    pExit = nullptr;
    nExitCnt = 0;
    LeaveCriticalSection(&gmtExit);
}

int AdapterLibraryFile(unsigned short adapterType, char *out, size_t size) {
    if (!out || size == 0) return 0;
    out[0] = '\0';
    char base[EXIT_LIBRARY_LEN] = "";
    if (!GetAdptString(base, adapterType, ADPT_STR_LIBRARY, sizeof base, nullptr) || !base[0]) return 0;
    const std::string file = "lib" + std::string(base) + ".so";
    const std::string &dir = productLibraryDir();
    std::string path = dir.empty() ? std::string() : dir + "/" + file;
    if (path.empty() || access(path.c_str(), F_OK) != 0) path = file;  // through the loader's search path
    if (path.size() >= size) return 0;
    std::memcpy(out, path.c_str(), path.size() + 1);
    return 1;
}

}  // extern "C"
