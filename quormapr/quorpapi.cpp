// quorpapi - the platform API: map sets loaded once (from a file or an
// image in memory) and run many times, engine instances of them, card data
// passed in memory in and out, the API's start and end, its status
// procedure and the image stream a map set is read through.
#include "quorpapi.h"
#include "quormask.h"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorrmgr.h"
#include "quorrun.h"
#include "quorsem.h"
#include "quorshm.h"
#include "quorthr.h"
#include "quorutil.h"
#include "quorvthr.h"
#include "success.h"
#include "vorncore.h"
#include "vpiobject.h"
#include "vpiprofile.h"

RESALIASTABLE *mrah;
const DEBUGCALLBACKS *lpGlobalDebugCallBacks;

// The resource-manager table of the process (the launcher's, or the one
// the map-run environment or the API made).
extern void *hpt;

namespace {

constexpr const char *kSrc = "quorpapi";
constexpr uint16_t kNoRun = 0xFFFF;
constexpr char kImageName[] = "/_in_memory_";
constexpr char kDataSource[] = "<data>";

// The API's state, under gmtInitPAPI.
pthread_mutex_t gmtInitPAPI = PTHREAD_MUTEX_INITIALIZER;
int32_t cntInitPAPI;
int bDidInitAPI;             // the API made its resource-manager table
int bquorNewInitAPI;         // the map-run environment was started for the API
void *gPapiTable;            // the table the API's runs use
bool gOwnsTable;             // the API made it (not the launcher's own)
bool gOwnsAliases;           // mrah was loaded by the API
volatile int32_t gnInstanceNumber;
// Debug runs install one process-wide set of breakpoints: one at a time.
pthread_mutex_t gmtDebugRun = PTHREAD_MUTEX_INITIALIZER;

struct Locked {
    pthread_mutex_t *m;
    explicit Locked(pthread_mutex_t *mutex) : m(mutex) { pthread_mutex_lock(m); }
    ~Locked() { pthread_mutex_unlock(m); }
};

void trace(long line, const char *text, const char *data = "") { fnDoDebug(kSrc, line, 0, text, data, 1); }

VPIHANDLE vh(int64_t h) { return reinterpret_cast<VPIHANDLE>(static_cast<intptr_t>(h)); }
int64_t hv(VPIHANDLE h) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(h)); }

// Loads or reloads the process's alias table from file; false when the
// alias library refuses it.
// The values of the table's secret aliases show nowhere.
void maskSecrets() { ListResourceSecrets(mrah, [](const char *value, void *) { AddMaskedSecret(value); }, nullptr); }

bool loadAliases(const char *file) {
    unsigned short err = 0;
    if (mrah) {
        const bool ok = UpdateResourceAliasTable(mrah, file, &err) == 0 && err == 0;
        maskSecrets();
        return ok;
    }
    mrah = LoadResourceNameAliases(file, RESALIAS_OPT_FILE_REQUIRED | RESALIAS_OPT_STRICT, &err, 1);
    gOwnsAliases = mrah != nullptr;
    maskSecrets();
    return mrah != nullptr && err == 0;
}

// The table the API made is released; the launcher's own is not.
void releaseTable() {
    if (gOwnsTable && gPapiTable) {
        if (hpt == gPapiTable) hpt = nullptr;
        DestroyTable(gPapiTable);
    }
    gPapiTable = nullptr;
    gOwnsTable = false;
}

bool apiLive() {
    Locked lock(&gmtInitPAPI);
    return cntInitPAPI > 0 && bDidInitAPI;
}

void *apiTable() {
    Locked lock(&gmtInitPAPI);
    return gPapiTable;
}

// The status text of a code into the caller's buffer.
void statusText(uint16_t code, char *message, uint32_t size) {
    if (!message || size == 0) return;
    char text[QUOR_MESSAGE_TEXT + 3];
    // A warning made a failure comes back negated.
    GetMessage(code == kNoRun ? static_cast<int32_t>(code) : static_cast<int16_t>(code), text);
    std::snprintf(message, size, "%s", text);
}

uint16_t refused(uint16_t code, char *message, uint32_t size) {
    statusText(code, message, size);
    return code;
}

// The map path of a map set: the file, or for an image the directory its
// runs work in followed by the image's name.  Empty when it does not fit.
std::string mapSetPath(const char *mapPath, bool image) {
    std::string base;
    const bool absolute = mapPath && mapPath[0] == '/';
    if (image) {
        if (absolute) {
            base = mapPath;
        } else {
            char cwd[PATH_MAX];
            if (!getcwd(cwd, sizeof cwd)) return std::string();
            base = cwd;
        }
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        base += kImageName;
    } else if (absolute) {
        base = mapPath;
    } else {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return std::string();
        const char *rel = mapPath;
        if (rel[0] == '.' && rel[1] == '/') rel += 2;
        base = std::string(cwd) + "/" + rel;
    }
    return base.size() < QUOR_PATH_LEN ? base : std::string();
}

// Card data of one list, checked against the run's cards: every entry
// names a card of its direction (outputs also 0, the audit log), no card
// twice, and data that is there.
bool echoListValid(const ECHODATA *list, int cards, bool input) {
    if (!list || list->wEntries == 0) return true;
    if (!list->pEntries) return false;
    std::vector<bool> seen(static_cast<size_t>(cards) + 1, false);
    for (uint16_t i = 0; i < list->wEntries; ++i) {
        const ECHODATAENTRY &e = list->pEntries[i];
        if ((input && e.wCard == 0) || e.wCard > cards || seen[e.wCard]) return false;
        if (input && e.dwLength && !e.pData) return false;
        seen[e.wCard] = true;
    }
    return true;
}

const ECHODATAENTRY *outputEntry(const ECHODATA *list, uint16_t card) {
    for (uint16_t i = 0; list && i < list->wEntries; ++i)
        if (list->pEntries[i].wCard == card) return &list->pEntries[i];
    return nullptr;
}

// One piece of the RUN return buffer at *pos: a decimal length, one blank,
// that many bytes.  False, and nothing taken, when the rest of the buffer
// holds no such piece.
bool takePiece(const char *buffer, uint32_t size, uint32_t *pos, uint32_t *start, uint32_t *length) {
    uint32_t p = *pos;
    uint64_t n = 0;
    const uint32_t digitsFrom = p;
    while (p < size && buffer[p] >= '0' && buffer[p] <= '9' && p - digitsFrom < 10) n = n * 10 + static_cast<unsigned>(buffer[p++] - '0');
    if (p == digitsFrom || p >= size || buffer[p] != ' ') return false;
    ++p;
    if (n > size - p) return false;
    *start = p;
    *length = static_cast<uint32_t>(n);
    *pos = p + static_cast<uint32_t>(n);
    return true;
}

// The returned buffer handed to the output list, split in the order the run
// built it: the captured output cards by number, then the audit log.  A
// run that failed returned no card data.
void splitResponse(ECHODATA *outputs, char *response, uint32_t size, int outputCards, bool succeeded) {
    for (uint16_t i = 0; i < outputs->wEntries; ++i) {
        outputs->pEntries[i].pData = nullptr;
        outputs->pEntries[i].dwLength = 0;
    }
    outputs->pBuffer = response;
    uint32_t pos = 0;
    for (int card = 1; card <= outputCards + 1; ++card) {
        const uint16_t number = card <= outputCards ? static_cast<uint16_t>(card) : 0;
        if (number != 0 && !succeeded) continue;
        const ECHODATAENTRY *found = outputEntry(outputs, number);
        if (!found) continue;
        uint32_t start = 0, length = 0;
        if (!takePiece(response, size, &pos, &start, &length)) break;
        auto *entry = const_cast<ECHODATAENTRY *>(found);
        entry->pData = response + start;
        entry->dwLength = length;
    }
}

// What a run of CallRunMap owns besides its records on the stack.
struct PapiRun {
    RUNOPTIONS o;
    RUNMAPINSTANCE console;
    MAPSTORUN run;
    MAPSETBLOCK privateSet;
    uint8_t localStatus[MAPINSTANCE_STATUS_LEN] = {};
    bool ownApi = false;

    PapiRun() {
        InitRunOptions(&o, &console, 0);
        std::memset(&run, 0, sizeof run);
        std::memset(&privateSet, 0, sizeof privateSet);
    }
    ~PapiRun() {
        FreeMapRecordParts(&o);
        std::free(o.pResponse);
        if (ownApi) ExitPAPI();
    }
};

// Card data of the lists turned into the run's memory cards and echo
// entries; false when an entry cannot be served (70).
bool setMemoryCards(MAPSTORUN *run, const ECHODATA *inputs, const ECHODATA *outputs) {
    CARDINFO *cards = run->loadOptions.pCards;
    const int count = run->loadOptions.nCards;
    int nInputs = 0;
    for (int c = 0; c < count; ++c)
        if (cards[c].bFlags & CARDFLAG_INPUT) ++nInputs;
    const int nOutputs = count - nInputs;
    if (!echoListValid(inputs, nInputs, true) || !echoListValid(outputs, nOutputs, false)) return false;
    const int total = (inputs ? inputs->wEntries : 0) + (outputs ? outputs->wEntries : 0);
    if (total == 0) return true;
    auto *entries = static_cast<ECHOENTRY *>(std::calloc(static_cast<size_t>(total), sizeof(ECHOENTRY)));
    if (!entries) return false;
    run->pEchoEntries = entries;
    int n = 0;
    auto memoryCard = [](CARDINFO &card) {
        card.wAdapter = CARD_KIND_MEMORY;
        std::memset(card.szSource, 0, sizeof card.szSource);
        std::memcpy(card.szSource, kDataSource, sizeof kDataSource);
    };
    for (uint16_t i = 0; inputs && i < inputs->wEntries; ++i) {
        const ECHODATAENTRY &in = inputs->pEntries[i];
        ECHOENTRY &e = entries[n++];
        e.pData = in.pData;
        e.dwLength = in.dwLength;
        e.bInput = 1;
        e.bBorrowed = 1;
        e.wCard = static_cast<int16_t>(in.wCard);
        memoryCard(cards[in.wCard - 1]);
    }
    for (uint16_t i = 0; outputs && i < outputs->wEntries; ++i) {
        const ECHODATAENTRY &out = outputs->pEntries[i];
        if (out.wCard == 0) {
            run->bAuditMemory = 1;
            run->bAuditToCaller = 1;
            continue;
        }
        ECHOENTRY &e = entries[n++];
        e.bInput = 0;
        e.bLengthPrefix = 1;
        e.wCard = static_cast<int16_t>(out.wCard);
        run->bCaptureOutput = 1;
        memoryCard(cards[nInputs + out.wCard - 1]);
    }
    run->nEchoEntries = n;
    return true;
}

uint16_t callRunMap(VPIHANDLE mapObject, RUNMAPINSTANCE *mapSet, MAPINSTANCE *instance, EXEOPTS *exeOpts,
                    CARDINFO *cards, uint16_t cardCount, ECHODATA *inputs, ECHODATA *outputs, char *message,
                    uint32_t messageSize, const DEBUGCALLBACKS *debug) {
    MAPSETBLOCK *set = mapSet ? mapSet->pMapSet : instance ? instance->pMapSet : nullptr;
    if (!set || !set->szMapPath[0]) return refused(kNoRun, message, messageSize);

    PapiRun p;
    if (!apiLive()) {
        // A run without InitPAPI gets the API for its own duration.
        p.ownApi = true;
        const int rc = InitPAPI(nullptr);
        if (rc != 0) return refused(static_cast<uint16_t>(rc == 1 ? 191 : rc), message, messageSize);
    }
    RUNOPTIONS &o = p.o;
    MAPSTORUN &run = p.run;
    if (mapSet) {
        o.pStatusArea = p.localStatus;
    } else {
        // An instance runs its own engine instance, through a private copy
        // of its map set.
        p.privateSet = *set;
        p.privateSet.hInstance = instance->hInstance;
        p.privateSet.hMap = instance->hInstance;
        set = &p.privateSet;
        o.pStatusArea = instance->bStatusArea;
    }
    o.hPool = apiTable();
    o.lpfnPAPIStatus = PAPIStatusProc;
    o.lpfnStatus = nullptr;
    o.bLauncher = 0;
    o.pMapSet = set;
    o.pConsole = &p.console;
    o.pDebugCallBacks = debug;
    std::snprintf(o.szAppName, sizeof o.szAppName, "%s", "Nimbrel Ostrevin");
    std::snprintf(o.szTitle, sizeof o.szTitle, "%s", "Platform API");
    o.wMaps = 1;
    o.pMaps = &run;

    run.pRunOptions = &o;
    std::memcpy(run.szMapPath, set->szMapPath, sizeof run.szMapPath);
    run.szMapPath[sizeof run.szMapPath - 1] = '\0';
    run.exeOpts = exeOpts ? *exeOpts : set->exeOpts;
    // The run's cards: a copy of the caller's (or of the map's own), so the
    // caller's array stays as it was whatever the run does with its copy.
    const CARDINFO *from = cards && cardCount ? cards : set->pCards;
    const int count = cards && cardCount ? cardCount : set->nCards;
    if (!from || count <= 0) return refused(50, message, messageSize);
    run.loadOptions.pCards = static_cast<CARDINFO *>(std::malloc(static_cast<size_t>(count) * sizeof(CARDINFO)));
    if (!run.loadOptions.pCards) return refused(50, message, messageSize);
    std::memcpy(run.loadOptions.pCards, from, static_cast<size_t>(count) * sizeof(CARDINFO));
    run.loadOptions.nCards = count;
    if (!InitStuff(&run, 0)) return refused(143, message, messageSize);
    if (mapObject) run.hMapObject = hv(mapObject);
    if (!setMemoryCards(&run, inputs, outputs)) return refused(70, message, messageSize);
    int nOutputs = 0;
    for (int c = 0; c < count; ++c)
        if (!(run.loadOptions.pCards[c].bFlags & CARDFLAG_INPUT)) ++nOutputs;

    const uint16_t status = RunAllMaps(&o);
    // The run's map object is the caller's: RunAllMaps used it, never made it.
    run.hMapObject = 0;

    if (outputs && outputs->wEntries && o.pResponse && o.dwResponseLen) {
        int32_t verdict = 0;
        const bool succeeded = IsSuccess(&verdict, 0, static_cast<int16_t>(status)) != 0;
        splitResponse(outputs, o.pResponse, o.dwResponseLen, nOutputs, succeeded);
        o.pResponse = nullptr;
        o.dwResponseLen = 0;
    }
    statusText(status, message, messageSize);
    return status;
}

}  // namespace

extern "C" {

int InitPAPI(const char *aliasFile) {
    Locked lock(&gmtInitPAPI);
    ++cntInitPAPI;
    if (cntInitPAPI > 1) {
        if (!aliasFile) return 0;
        return loadAliases(aliasFile) ? 0 : 1;
    }
    void *table = InitTable(nullptr, nullptr);
    if (!table) {
        bDidInitAPI = 0;
        return 1;
    }
    // Inside the launcher the table may be the launcher's own: the API uses
    // it, and never releases it.
    gPapiTable = table;
    gOwnsTable = table != hpt;
    if (!hpt) hpt = table;
    bDidInitAPI = 1;
    InitVThreadStuff();
    // The map-run environment comes before the aliases: a refused alias
    // file fails this call, never the runs of the users that follow.
    if (!bquorNewInitAPI) {
        if (quorNewInitAPI(0) != 0) {
            TerminateVThreadStuff();
            releaseTable();
            bDidInitAPI = 0;
            return 179;
        }
        bquorNewInitAPI = 1;
        if (gnQuorDoFileLocks) {
            if (gnQuorDoDebug) {
                EnterCriticalSection(nullptr);
                initThreadSpecificData(nullptr);
                LeaveCriticalSection(nullptr);
            }
            const int rc = openShm();
            if (rc != 0) {
                trace(__LINE__, "Error - RunMap(); Unable To Open Shared Memory, Exiting.");
                bquorNewInitAPI = 0;
                return rc;
            }
        }
    }
    if (aliasFile && !loadAliases(aliasFile)) return 1;
    return 0;
}

void ExitPAPI(void) {
    Locked lock(&gmtInitPAPI);
    if (cntInitPAPI <= 0) return;  // an ExitPAPI without its InitPAPI
    if (--cntInitPAPI > 0) return;
    if (bDidInitAPI) {
        releaseTable();
        TerminateVThreadStuff();
    }
    bDidInitAPI = 0;
    if (gOwnsAliases && mrah) {
        FreeResourceAliasTable(mrah);
        mrah = nullptr;
    }
    gOwnsAliases = false;
}

int RefreshResourceNames(const char *aliasFile) {
    Locked lock(&gmtInitPAPI);
    if (!mrah) return 1;
    unsigned short err = 0;
    UpdateResourceAliasTable(mrah, aliasFile, &err);
    maskSecrets();
    return err ? 1 : 0;
}

IOFUNCTABLE *ImageStreamIO(const void *image, uint32_t imageLength) {
    if (!image || imageLength > static_cast<uint32_t>(INT32_MAX)) return nullptr;
    IOFUNCTABLE *io = InitQuorIO();
    if (!io) return nullptr;
    io->lpfnOpen = runquorOpen;
    io->lpfnSeek = runquorSeek;
    io->lpfnRead = runquorRead;
    io->lpfnClose = runquorClose;
    IOSLOT &stream = io->pIOState->pSlots[0];
    stream.pBuffer = static_cast<char *>(const_cast<void *>(image));
    stream.nSize = static_cast<int32_t>(imageLength);
    stream.nPos = 0;
    stream.bBufferLent = 1;
    return io;
}

void *PapiResourceTable(void) { return apiTable(); }

RUNMAPINSTANCE *LoadMapSet(const char *mapPath, EXEOPTS **exeOpts, CARDINFO **cards, uint16_t *cardCount,
                           uint16_t *status, const void *image, uint32_t imageLength) {
    uint16_t localStatus = 0;
    if (!status) status = &localStatus;
    *status = kNoRun;
    if (!exeOpts || !cards || !cardCount) return nullptr;
    *exeOpts = nullptr;
    *cards = nullptr;
    *cardCount = 0;
    const bool fromImage = image && imageLength;
    if ((!fromImage && (!mapPath || !*mapPath)) || imageLength > static_cast<uint32_t>(INT32_MAX)) return nullptr;

    auto *mapSet = static_cast<RUNMAPINSTANCE *>(GlobalAllocPtr(1, sizeof(RUNMAPINSTANCE)));
    auto *set = static_cast<MAPSETBLOCK *>(GlobalAllocPtr(1, sizeof(MAPSETBLOCK)));
    auto *options = static_cast<EXEOPTS *>(GlobalAllocPtr(1, sizeof(EXEOPTS)));
    auto fail = [&](CARDINFO *loaded) -> RUNMAPINSTANCE * {
        std::free(loaded);
        std::free(options);
        std::free(set);
        std::free(mapSet);
        return nullptr;
    };
    if (!mapSet || !set || !options) return fail(nullptr);
    const std::string path = mapSetPath(mapPath, fromImage);
    if (path.empty()) {
        trace(__LINE__, "LoadMapSet- Map Path Too Long: ", mapPath ? mapPath : "");
        return fail(nullptr);
    }

    IOFUNCTABLE *io = fromImage ? ImageStreamIO(image, imageLength) : InitQuorIO();
    if (!io) return fail(nullptr);
    uint16_t count = 0;
    CARDINFO *loaded = GetCardInfo(path.c_str(), &count, io, options, status);
    if (!loaded) {
        FreeQuorIO(&io);
        return fail(nullptr);
    }
    LOADOPTIONS lo;
    MapSetLoadOptions(&lo, loaded, count, options, 1);
    const int64_t hMap = LoadQuorMap(path.c_str(), PAPIStatusProc, &lo, io, QuorExitProc, status);
    FreeQuorIO(&io);
    if (!hMap) return fail(loaded);

    set->pCards = loaded;
    set->exeOpts = *options;
    set->hMap = hMap;
    set->nCards = count;
    std::memcpy(set->szMapPath, path.c_str(), path.size() + 1);
    mapSet->pMapSet = set;
    *exeOpts = options;
    *cards = loaded;
    *cardCount = count;
    return mapSet;
}

int FreeMapSet(RUNMAPINSTANCE *mapSet, EXEOPTS *exeOpts) {
    // A map set is a pre-loaded map instance of its own.
    FreeRunMapInstance(mapSet);
    std::free(exeOpts);
    return 1;
}

MAPINSTANCE *LoadMapInstance(RUNMAPINSTANCE *mapSet) {
    MAPSETBLOCK *set = mapSet ? mapSet->pMapSet : nullptr;
    if (!set || !set->hMap) return nullptr;
    auto *instance = static_cast<MAPINSTANCE *>(GlobalAllocPtr(1, sizeof(MAPINSTANCE)));
    if (!instance) return nullptr;
    IOFUNCTABLE *io = InitQuorIO();
    if (!io) {
        std::free(instance);
        return nullptr;
    }
    instance->hInstance = GetInstance(set->hMap, io);
    FreeQuorIO(&io);
    if (!instance->hInstance) {
        std::free(instance);
        return nullptr;
    }
    instance->pMapSet = set;
    __atomic_add_fetch(&set->nInstances, 1, __ATOMIC_ACQ_REL);
    return instance;
}

MAPINSTANCE *LoadMapInstanceEx(RUNMAPINSTANCE *mapSet, LPFN_RUNSTATUSPROC *statusProc, void **statusContext) {
    MAPINSTANCE *instance = LoadMapInstance(mapSet);
    if (instance) {
        if (statusProc) *statusProc = PAPIStatusProc;
        if (statusContext) *statusContext = instance->bStatusArea;
    }
    return instance;
}

int FreeMapInstance(MAPINSTANCE *instance) {
    if (!instance) return 1;
    IOFUNCTABLE *io = InitQuorIO();
    if (!io) return 0;
    FreeInstance(instance->hInstance, io);
    FreeQuorIO(&io);
    if (instance->pMapSet) __atomic_sub_fetch(&instance->pMapSet->nInstances, 1, __ATOMIC_ACQ_REL);
    std::free(instance);
    return 1;
}

uint16_t CallRunMap(VPIHANDLE mapObject, RUNMAPINSTANCE *mapSet, MAPINSTANCE *instance, EXEOPTS *exeOpts,
                    CARDINFO *cards, uint16_t cardCount, ECHODATA *inputs, ECHODATA *outputs, char *message,
                    uint32_t messageSize) {
    return callRunMap(mapObject, mapSet, instance, exeOpts, cards, cardCount, inputs, outputs, message, messageSize,
                      nullptr);
}

uint16_t RunMapSet(RUNMAPINSTANCE *mapSet, EXEOPTS *exeOpts, CARDINFO *cards, uint16_t cardCount, ECHODATA *inputs,
                   ECHODATA *outputs, char *message, uint32_t messageSize) {
    if (!mapSet) return refused(kNoRun, message, messageSize);
    return CallRunMap(nullptr, mapSet, nullptr, exeOpts, cards, cardCount, inputs, outputs, message, messageSize);
}

namespace {
// The caller's map object numbered once (property 101) from the process's
// instance counter.
void numberMapObject(VPIHANDLE mapObject) {
    int64_t number = 0;
    if (mapObject && vpiPropertyGetInteger(mapObject, VPI_PROP_MAP_INSTANCE, 0, &number) == VPI_OK && number == 0)
        vpiPropertySetInteger(mapObject, VPI_PROP_MAP_INSTANCE, 0, vpiInterlockedIncrement(&gnInstanceNumber));
}
}  // namespace

uint16_t RunMapInstance(MAPINSTANCE *instance, VPIHANDLE mapObject, EXEOPTS *exeOpts, CARDINFO *cards,
                        uint16_t cardCount, ECHODATA *inputs, ECHODATA *outputs, char *message,
                        uint32_t messageSize) {
    if (!instance) return refused(kNoRun, message, messageSize);
    numberMapObject(mapObject);
    return CallRunMap(mapObject, nullptr, instance, exeOpts, cards, cardCount, inputs, outputs, message, messageSize);
}

uint16_t DebugMapInstance(MAPINSTANCE *instance, VPIHANDLE mapObject, EXEOPTS *exeOpts, CARDINFO *cards,
                          uint16_t cardCount, ECHODATA *inputs, ECHODATA *outputs, char *message,
                          uint32_t messageSize, const DEBUGCALLBACKS *callbacks) {
    if (!instance) return refused(kNoRun, message, messageSize);
    numberMapObject(mapObject);
    Locked debugRun(&gmtDebugRun);
    __atomic_store_n(&lpGlobalDebugCallBacks, callbacks, __ATOMIC_RELEASE);
    const uint16_t status = callRunMap(mapObject, nullptr, instance, exeOpts, cards, cardCount, inputs, outputs,
                                       message, messageSize, callbacks);
    __atomic_store_n(&lpGlobalDebugCallBacks, static_cast<const DEBUGCALLBACKS *>(nullptr), __ATOMIC_RELEASE);
    return status;
}

int FreeEchoData(ECHODATA *echoData) {
    if (!echoData || !echoData->wEntries || !echoData->pBuffer) return 1;
    std::free(echoData->pBuffer);
    echoData->pBuffer = nullptr;
    for (uint16_t i = 0; echoData->pEntries && i < echoData->wEntries; ++i) {
        echoData->pEntries[i].pData = nullptr;
        echoData->pEntries[i].dwLength = 0;
    }
    echoData->wEntries = 0;
    return 1;
}

int32_t PAPIStatusProc(void *state, const char *, void *record) {
    auto *io = static_cast<IOSTATE *>(state);
    if (!io || !record || !io->pRun) return 1;
    MAPSTORUN *run = io->pRun;
    VPIHANDLE object = vh(run->hMapObject);
    uint32_t inCount = 0, outCount = 0, phase = 0;
    std::memcpy(&inCount, static_cast<const char *>(record) + 4, 4);
    std::memcpy(&outCount, static_cast<const char *>(record) + 12, 4);
    std::memcpy(&phase, static_cast<const char *>(record) + 36, 4);
    const int32_t burst = static_cast<int32_t>(io->dwBurstCount + 1);
    if (run->nLastProgress == 0) vpiMapReportEvent(object, VPI_MAPEVENT_BURST_START, burst, 1);
    if (phase != 0) {
        if (static_cast<int32_t>(inCount) != run->nLastProgress || static_cast<int32_t>(phase) != run->nLastPhase) {
            vpiMapReportEvent(object, VPI_MAPEVENT_PROGRESS_IN, burst, static_cast<int32_t>(inCount));
            run->nLastPhase = 1;
            run->nLastProgress = static_cast<int32_t>(inCount);
        }
    } else if (static_cast<int32_t>(outCount) != run->nLastProgress || run->nLastPhase != 0) {
        vpiMapReportEvent(object, VPI_MAPEVENT_PROGRESS_OUT, burst, static_cast<int32_t>(outCount));
        run->nLastPhase = 0;
        run->nLastProgress = static_cast<int32_t>(outCount);
    }
    return vpiMapStatusProcedure(object);
}

int32_t runquorOpen(IOSTATE *io, const char *, uint16_t, uint16_t) {
    if (!io || !io->pSlots) return -1;
    io->pSlots[0].nPos = 0;
    return 1;
}

int32_t runquorSeek(IOSTATE *io, int32_t, int32_t offset, uint16_t whence) {
    if (!io || !io->pSlots) return -1;
    IOSLOT &s = io->pSlots[0];
    int64_t pos = s.nPos;
    if (whence == 0) pos = offset;
    else if (whence == 1) pos += offset;
    else if (whence == 2) pos = static_cast<int64_t>(s.nSize) - offset;
    if (pos < 0) pos = 0;
    if (pos > s.nSize) pos = s.nSize;
    s.nPos = static_cast<int32_t>(pos);
    return s.nPos;
}

int32_t runquorRead(IOSTATE *io, int32_t, void *buffer, uint32_t length) {
    if (!io || !io->pSlots || (!buffer && length)) return -1;
    IOSLOT &s = io->pSlots[0];
    if (s.nPos >= s.nSize || !s.pBuffer) return 0;
    const uint32_t left = static_cast<uint32_t>(s.nSize - s.nPos);
    const uint32_t n = length < left ? length : left;
    std::memcpy(buffer, s.pBuffer + s.nPos, n);
    s.nPos += static_cast<int32_t>(n);
    return static_cast<int32_t>(n);
}

int32_t runquorClose(IOSTATE *, int32_t, int32_t) { return 0; }

}  // extern "C"
