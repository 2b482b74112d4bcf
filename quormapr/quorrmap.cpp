// quorrmap - the run-map cache: maps started by RUN, loaded once through the
// engine and lent to every run that runs them, keyed by their path, with
// user counts, replacement of the least recently used idle entry once the
// table is full, and a fresh load of a map whose file changed.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "quorrun.h"
#include "quorsem.h"
#include "quorutil.h"
#include "vorncore.h"
#include "vpiprofile.h"

extern int gbUseRunMapCache;

uint32_t dwRunMapTableCount;
uint32_t gnRunMapTableMax = 300;

namespace {

constexpr const char *kSrc = "quorrmap";
constexpr size_t kKeyLen = QUOR_PATH_LEN;  // characters of the key compared
constexpr uint32_t kDefaultMax = 300, kLowestMax = 10, kHighestMax = 10000;

// What the file of a loaded map was when it was read; a lookup that finds
// it otherwise loads the map again.
struct FileId {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    timespec ctime;

    bool operator==(const FileId &o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

bool fileId(const char *path, FileId &id) {
    struct stat st;
    if (stat(path, &st) != 0) return false;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    id.ctime = st.st_ctim;
    return true;
}

// Loaded: found by its path.  Retired: its file changed while runs used it;
// never found again, unloaded when its last user releases it.  Empty: no
// map (a load that failed after the entry was chosen, a changed map); the
// next miss uses it first.
enum class EntryState : uint8_t { Empty, Loaded, Retired };

// One cached map.
struct RUNMAPCACHEENTRY {
    CARDINFO *pCards;          // owned
    int64_t hMap;
    EXEOPTS exeOpts;
    uint16_t wCards;
    char szPath[262];          // the key, the map path as given
    uint64_t tLastUse;         // hand-out order (a later hand-out is larger)
    int32_t nUsers;
    FileId file;
    EntryState state;
};

RUNMAPCACHEENTRY *prmht;
bool gbRunMapTableFull;
CRITICAL_SECTION csRunMaps = PTHREAD_MUTEX_INITIALIZER;
bool gbRunMapTableInited;
uint64_t gnHandOuts;
uint32_t gnFound, gnNew, gnReplaced;

struct Locked {
    Locked() { EnterCriticalSection(&csRunMaps); }
    ~Locked() { LeaveCriticalSection(&csRunMaps); }
};

void trace(long line, const char *text) { fnDoDebug(kSrc, line, 0, text, "", 1); }

uint64_t nowMicros() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// The entry's map and cards released; the entry is empty afterwards.
void unloadEntry(RUNMAPCACHEENTRY &e) {
    if (e.hMap) {
        IOFUNCTABLE *io = InitQuorIO();
        UnLoadQuorMap(e.hMap, io);
        if (io) FreeQuorIO(&io);
    }
    std::free(e.pCards);
    e.pCards = nullptr;
    e.hMap = 0;
    e.wCards = 0;
    e.szPath[0] = '\0';
    e.nUsers = 0;
    e.file = FileId{};
    e.state = EntryState::Empty;
}

// Reads and loads the map into the entry; false with *status set (the entry
// is then empty).
bool loadEntry(RUNMAPCACHEENTRY &e, const char *mapPath, IOFUNCTABLE *io, uint16_t *status) {
    FileId id{};
    const bool known = fileId(mapPath, id);
    e.pCards = GetCardInfo(mapPath, &e.wCards, io, &e.exeOpts, status);
    if (e.pCards) {
        LOADOPTIONS lo;
        MapSetLoadOptions(&lo, e.pCards, e.wCards, &e.exeOpts, 0);
        e.hMap = LoadQuorMap(mapPath, RunStopStatusProc, &lo, io, QuorExitProc, status);
    }
    if (!e.pCards || !e.hMap) {
        if (*status == 0) *status = 3;
        std::free(e.pCards);
        e.pCards = nullptr;
        e.hMap = 0;
        e.state = EntryState::Empty;
        return false;
    }
    std::snprintf(e.szPath, sizeof e.szPath, "%.*s", static_cast<int>(kKeyLen), mapPath);
    e.nUsers = 1;
    e.file = known ? id : FileId{};
    e.state = EntryState::Loaded;
    return true;
}

}  // namespace

extern "C" {

void MapSetLoadOptions(LOADOPTIONS *lo, CARDINFO *cards, uint16_t count, const EXEOPTS *exeOpts, int restrictions) {
    static char traceName[] = "jod";
    std::memset(lo, 0, sizeof *lo);
    lo->pCards = cards;
    lo->nCards = count;
    lo->pszTraceFile = traceName;
    if (!exeOpts) return;
    const EXEOPTS &x = *exeOpts;
    if (x.bTraceInput) {
        lo->bTraceFlags |= LOADTRACE_INPUTS;
        if (x.usInTraceMode == 2) lo->wInTraceCard = static_cast<uint16_t>(x.sInTraceCard);
        if (x.usInTraceMode == 3) {
            lo->nTraceFrom = static_cast<int32_t>(x.dwTraceFrom);
            lo->nTraceTo = static_cast<int32_t>(x.dwTraceTo);
        }
    }
    if (x.bTraceOutput) {
        lo->bTraceFlags |= LOADTRACE_OUTPUTS;
        if (x.usOutTraceMode == 2) lo->wOutTraceCard = static_cast<uint16_t>(x.sOutTraceCard);
    }
    if (x.bTraceSummary) lo->bTraceFlags |= LOADTRACE_SUMMARY;
    if (x.usPageSizeK && x.sPageCount) {
        lo->nPageSize = x.usPageSizeK * 1024;
        lo->wPageCount = static_cast<uint16_t>(x.sPageCount);
    }
    if (x.dwBurstDataLevel & 0xFFFFu) lo->bAuditAD2 = (x.dwBurstDataLevel & 0x10000u) ? 1 : 0;
    lo->wValidation = x.bValidateOption ? 1 : 0;
    lo->bValidFlags = static_cast<uint8_t>((x.bIgnorePresentation ? LOADVALID_P : 0) | (x.bIgnoreSize ? LOADVALID_S : 0));
    if (restrictions) {
        if (x.nRestrictions == 1) lo->bValidFlags |= LOADVALID_R;
        if (x.nRestrictions == 2) lo->bValidFlags |= LOADVALID_T;
    }
    lo->wCentury = static_cast<uint16_t>(x.sRunSetting);
}

int InitializeRunMapTable(int32_t max, LPFN_GETRUNMAPHANDLE *lookup, LPFN_DECUSAGERUNMAP *release) {
    Locked lock;
    const bool first = !gbRunMapTableInited;
    trace(__LINE__, first ? "InitializeRunMapTable FirstTime=YES\n" : "InitializeRunMapTable FirstTime=<NO>\n");
    if (!first) return 0;
    gbRunMapTableInited = true;
    gbUseRunMapCache = 1;
    prmht = nullptr;
    dwRunMapTableCount = 0;
    gnRunMapTableMax = max == 0 ? kDefaultMax
                       : max < static_cast<int32_t>(kLowestMax)   ? kLowestMax
                       : max > static_cast<int32_t>(kHighestMax)  ? kHighestMax
                                                                  : static_cast<uint32_t>(max);
    lpfnRunMapTableFn = GetRunMapHandle;
    lpfnDecUsageRunMapTableFn = DecUsageRunMapTable;
    if (lookup) *lookup = GetRunMapHandle;
    if (release) *release = DecUsageRunMapTable;
    return 1;
}

int64_t GetRunMapHandle(const char *mapPath, uint16_t *cardCount, EXEOPTS *exeOpts, MAPSETBLOCK *target,
                        uint32_t *index, uint16_t *status) {
    uint16_t localStatus = 0;
    if (!status) status = &localStatus;
    *status = 0;
    if (!mapPath || !*mapPath || !target) {
        *status = 3;
        return 0;
    }
    Locked lock;
    const bool tracing = gnQuorDoDebug != 0;
    const uint64_t began = tracing ? nowMicros() : 0;
    if (tracing) {
        char text[64];
        std::snprintf(text, sizeof text, "GETMAPTABLE IN: TblCount=%u\n", dwRunMapTableCount);
        trace(__LINE__, text);
    }

    FileId now{};
    const bool known = fileId(mapPath, now);
    RUNMAPCACHEENTRY *hit = nullptr;
    int32_t candidate = -1, empty = -1;
    for (uint32_t i = 0; i < dwRunMapTableCount; ++i) {
        RUNMAPCACHEENTRY &e = prmht[i];
        if (e.state == EntryState::Empty) {
            if (empty < 0) empty = static_cast<int32_t>(i);
            continue;
        }
        if (e.state == EntryState::Loaded && std::strncmp(e.szPath, mapPath, kKeyLen) == 0) {
            if (known && e.file == now) {
                hit = &e;
                break;
            }
            // The map was compiled again since it was loaded: runs that hold
            // it finish with the old one, the next ones get the new one.
            fnDoDebug(kSrc, __LINE__, 0, "GETMAPTABLE CHANGED: ", mapPath, 1);
            if (e.nUsers > 0) {
                e.state = EntryState::Retired;
            } else {
                unloadEntry(e);
                if (empty < 0) empty = static_cast<int32_t>(i);
            }
            continue;
        }
        if (gbRunMapTableFull && e.state == EntryState::Loaded && e.nUsers == 0 &&
            (candidate < 0 || e.tLastUse < prmht[candidate].tLastUse))
            candidate = static_cast<int32_t>(i);
    }

    const char *kind = "FOUND=";
    uint32_t *counter = &gnFound;
    uint32_t at = 0;
    if (hit) {
        ++hit->nUsers;
        at = static_cast<uint32_t>(hit - prmht);
    } else {
        IOFUNCTABLE *io = InitQuorIO();
        if (!io) {
            *status = 50;
            return 0;
        }
        bool grown = false;
        if (empty >= 0) {
            at = static_cast<uint32_t>(empty);
            kind = "NEW=";
            counter = &gnNew;
        } else if (gbRunMapTableFull && candidate >= 0) {
            at = static_cast<uint32_t>(candidate);
            unloadEntry(prmht[at]);
            kind = "REPLACED=";
            counter = &gnReplaced;
        } else {
            auto *table = static_cast<RUNMAPCACHEENTRY *>(
                std::realloc(prmht, sizeof(RUNMAPCACHEENTRY) * (static_cast<size_t>(dwRunMapTableCount) + 1)));
            if (!table) {
                FreeQuorIO(&io);
                *status = 50;
                return 0;
            }
            prmht = table;
            at = dwRunMapTableCount++;
            std::memset(&prmht[at], 0, sizeof prmht[at]);
            prmht[at].state = EntryState::Empty;
            grown = true;
            kind = "NEW=";
            counter = &gnNew;
        }
        const bool loaded = loadEntry(prmht[at], mapPath, io, status);
        FreeQuorIO(&io);
        if (!loaded) {
            if (grown) --dwRunMapTableCount;
            return 0;
        }
        if (dwRunMapTableCount >= gnRunMapTableMax) gbRunMapTableFull = true;
    }

    RUNMAPCACHEENTRY &e = prmht[at];
    const size_t bytes = static_cast<size_t>(e.wCards) * sizeof(CARDINFO);
    auto *copy = static_cast<CARDINFO *>(GlobalAllocPtr(1, bytes ? bytes : 1));
    if (!copy) {
        --e.nUsers;  // the caller never receives the map
        *status = 50;
        return 0;
    }
    if (bytes) std::memcpy(copy, e.pCards, bytes);
    target->pCards = copy;
    if (cardCount) *cardCount = e.wCards;
    if (exeOpts) *exeOpts = e.exeOpts;
    if (index) *index = at;
    e.tLastUse = ++gnHandOuts;
    if (tracing) {
        ++*counter;
        char text[200];
        std::snprintf(text, sizeof text, "GETMAPTABLE OUT %s%u DIFF=%llu: TblCount/MAX=%u/%u FoundInd=%u InUse=%d\n",
                      kind, *counter, static_cast<unsigned long long>(nowMicros() - began), dwRunMapTableCount,
                      gnRunMapTableMax, at, e.nUsers);
        fnDoDebug(kSrc, __LINE__, 0, text, mapPath, 1);
    }
    return e.hMap;
}

void DecUsageRunMapTable(uint32_t index) {
    Locked lock;
    if (index >= dwRunMapTableCount) return;
    RUNMAPCACHEENTRY &e = prmht[index];
    if (e.nUsers > 0) --e.nUsers;
    if (e.state == EntryState::Retired && e.nUsers == 0) unloadEntry(e);
}

int DestroyRunMapTable(void) {
    Locked lock;
    char text[80];
    std::snprintf(text, sizeof text, "DestroyRunMapTablen - dwRunMapTableCount=%u", dwRunMapTableCount);
    trace(__LINE__, text);
    for (uint32_t i = 0; i < dwRunMapTableCount; ++i) unloadEntry(prmht[i]);
    std::free(prmht);
    prmht = nullptr;
    dwRunMapTableCount = 0;
    // The table fills again from empty.
    gbRunMapTableFull = false;
    trace(__LINE__, "DestroyRunMapTablen - done!");
    return 1;
}

}  // extern "C"
