// quorlstn - adapter listeners (a library told of an adapter's trigger
// events through the resource manager, without a map run) and the small
// exported helpers ProfileMap and DoLauncherBLF.
#include "quorlstn.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quoradpt.h"
#include "quorio.h"
#include "quorpapi.h"
#include "quorrun.h"
#include "quorutil.h"
#include "vorncore.h"
#include "vpiobject.h"

// The built-in compiled map (blobKVB, blobKVB_len), compiled from
// listener.mps at build time.
#include "listener_map.h"

LISTENERENTRY *lfi;
uint32_t lfiMax;
uint32_t lfiCnt;
VPI_CRITICAL_SECTION lfiCS;

namespace {

constexpr const char *kSrc = "quorlstn";
// The map path of the listeners' map objects: never a file, their cards
// are read from the built-in image.
constexpr char kListenerMap[] = "adapter_listener.kvb";
// The property that numbers a trigger for the resource manager.
constexpr uint32_t kPropTriggerNumber = 102;
// The table InitListeners gave the callbacks, under lfiCS.  Triggers are
// armed only while it is still the API's: once ExitPAPI has destroyed it,
// the manager would arm them for the launcher's table, and a listener's
// events would reach a watch.
void *lfiTable;

void trace(long line, const char *text, const char *data = "") { fnDoDebug(kSrc, line, 0, text, data, 1); }

VPIHANDLE vh(int64_t h) { return reinterpret_cast<VPIHANDLE>(static_cast<intptr_t>(h)); }
int64_t hv(VPIHANDLE h) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(h)); }

// lfiCS lives as long as the process: a trigger list being delivered while
// the table goes must still find the lock, and the table gone.
void initLock() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { vpiCriticalSectionInitialize(&lfiCS, 0); });
}

struct Held {
    Held() { vpiCriticalSectionEnter(&lfiCS); }
    ~Held() { vpiCriticalSectionLeave(&lfiCS); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
};

// The entry of a live listener id, under lfiCS; null otherwise.
LISTENERENTRY *liveEntry(int id) {
    if (id < 1 || !lfi || static_cast<uint32_t>(id) > lfiMax) return nullptr;
    LISTENERENTRY *e = &lfi[id - 1];
    return e->bInUse ? e : nullptr;
}

// A map object from the built-in map whose one input card listens on the
// adapter and command; null when it cannot be made.
VPIHANDLE makeListenerObject(uint16_t adapter, const char *command) {
    IOFUNCTABLE *io = ImageStreamIO(blobKVB, blobKVB_len);
    if (!io) return nullptr;
    EXEOPTS exeOpts;
    std::memset(&exeOpts, 0, sizeof exeOpts);
    uint16_t count = 0, status = 0;
    CARDINFO *cards = GetCardInfo(kListenerMap, &count, io, &exeOpts, &status);
    FreeQuorIO(&io);
    if (!cards || count == 0 || !(cards[0].bFlags & CARDFLAG_INPUT)) {
        trace(__LINE__, "RegisterAdapterListener- the built-in map cannot be read");
        std::free(cards);
        return nullptr;
    }
    CARDINFO &card = cards[0];
    card.wAdapter = adapter;
    card.bSourceSet = 1;
    std::memset(card.szSource, 0, sizeof card.szSource);
    std::memcpy(card.szSource, command, std::strlen(command));
    VPIHANDLE object = nullptr;
    const int rc = vpiMapCreateAllObjects(&object, kListenerMap, &exeOpts, cards, count, nullptr, nullptr);
    std::free(cards);
    return rc == VPI_OK ? object : nullptr;
}

// Pauses or resumes a live listener's trigger: 0, or -1 for an id that is
// not a live listener.
int holdListener(int id, bool pause) {
    initLock();
    Held held;
    LISTENERENTRY *e = liveEntry(id);
    if (!e) return -1;
    if (pause) RMPauseTrigger(vh(e->hMapObject));
    else RMContinueTrigger(vh(e->hMapObject));
    return 0;
}

}  // namespace

extern "C" {

int InitListeners(void) {
    initLock();
    void *table = PapiResourceTable();
    if (!table) {
        trace(__LINE__, "InitListeners- no resource-manager table: InitPAPI first");
        return -1;
    }
    Held held;
    RMCALLBACKS_A callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.dwSize = sizeof callbacks;
    callbacks.lpfnLaunchAdapter = reinterpret_cast<void *>(lfCallback);
    if (RMSetCallbacks(table, &callbacks) != 0) {
        trace(__LINE__, "InitListeners- the resource manager refused the callbacks");
        return -1;
    }
    lfiTable = table;
    if (lfiMax) return 0;
    lfi = static_cast<LISTENERENTRY *>(std::calloc(LISTENER_GROW, sizeof(LISTENERENTRY)));
    if (!lfi) return -1;
    lfiCnt = 0;
    lfiMax = LISTENER_GROW;
    return 0;
}

int ExitListeners(void) {
    initLock();
    Held held;
    for (uint32_t i = 0; i < lfiMax; ++i)
        if (lfi[i].bInUse) vpiObjectDestroy(vh(lfi[i].hMapObject));
    std::free(lfi);
    lfi = nullptr;
    lfiTable = nullptr;
    lfiMax = 0;
    lfiCnt = 0;
    return 0;
}

int RegisterAdapterListener(const char *adapterName, const char *commandText, LPFN_ADAPTERLISTENER callback) {
    initLock();
    if (!adapterName || !commandText || !callback) return 0;
    // Names and commands that do not fit are refused, never cut: a cut
    // command would listen to another one.
    if (std::strlen(adapterName) >= LISTENER_ADAPTER_LEN) {
        trace(__LINE__, "RegisterAdapterListener- adapter name too long: ", adapterName);
        return 0;
    }
    if (std::strlen(commandText) >= sizeof(CARDINFO::szSource)) {
        trace(__LINE__, "RegisterAdapterListener- command too long for adapter ", adapterName);
        return 0;
    }
    const uint16_t adapter = GetAdptFromString(adapterName, ADPT_STR_SHORTNAME);
    if (adapter == ADPT_UNKNOWN) {
        trace(__LINE__, "RegisterAdapterListener- no such adapter: ", adapterName);
        return 0;
    }
    Held held;
    if (!lfiMax) return 0;
    if (!lfiTable || PapiResourceTable() != lfiTable) {
        trace(__LINE__, "RegisterAdapterListener- the platform API has ended: InitPAPI and InitListeners again");
        return 0;
    }
    if (lfiCnt == lfiMax) {
        const size_t grown = static_cast<size_t>(lfiMax) + LISTENER_GROW;
        if (grown > 0xFFFF) return 0;  // trigger numbers are 16 bits
        auto *more = static_cast<LISTENERENTRY *>(std::realloc(lfi, grown * sizeof(LISTENERENTRY)));
        if (!more) return 0;
        std::memset(more + lfiMax, 0, LISTENER_GROW * sizeof(LISTENERENTRY));
        lfi = more;
        lfiMax = static_cast<uint32_t>(grown);
    }
    uint32_t index = 0;
    while (index < lfiMax && lfi[index].bInUse) ++index;
    if (index == lfiMax) return 0;
    std::printf("index is %d\n", static_cast<int>(index));
    std::fflush(stdout);

    VPIHANDLE object = makeListenerObject(adapter, commandText);
    if (!object) return 0;
    void *trigger = object;
    if (vpiPropertySetInteger(object, kPropTriggerNumber, 0, index) != VPI_OK || RMInitTriggers(1, &trigger) != 0) {
        trace(__LINE__, "RegisterAdapterListener- the resource manager refused the trigger of ", adapterName);
        vpiObjectDestroy(object);
        return 0;
    }
    LISTENERENTRY &e = lfi[index];
    std::memset(&e, 0, sizeof e);
    std::memcpy(e.szAdapter, adapterName, std::strlen(adapterName));
    e.wAdapter = static_cast<int16_t>(adapter);
    e.lpfnCallback = callback;
    e.hMapObject = hv(object);
    e.bInUse = 1;
    ++lfiCnt;
    return static_cast<int>(index) + 1;
}

int UnregisterAdapterListener(int id) {
    initLock();
    Held held;
    LISTENERENTRY *e = liveEntry(id);
    if (!e) return -1;
    e->bInUse = 0;
    vpiObjectDestroy(vh(e->hMapObject));
    e->hMapObject = 0;
    e->lpfnCallback = nullptr;
    --lfiCnt;
    return 0;
}

int PauseAdapterListener(int id) { return holdListener(id, true); }

int ResumeAdapterListener(int id) { return holdListener(id, false); }

void lfCallback(RMTRIGGERLIST *batch) {
    if (!batch) return;
    initLock();
    // The table is read under its lock, held while the callbacks run: an
    // unregistration from another thread waits until its listener's
    // callback has returned.
    Held held;
    char text[LISTENER_EVENT_LEN];
    for (uint32_t i = 0; i < batch->dwCount; ++i) {
        const RMTRIGGERITEM &item = batch->items[i];
        const char *name = item.pszName ? item.pszName : "";
        const size_t length = strnlen(name, sizeof text);
        if (length >= sizeof text) {
            trace(__LINE__, "lfCallback- event text over 2051 characters dropped, listener ",
                  std::to_string(item.usWatch + 1).c_str());
            continue;
        }
        LISTENERENTRY *e = liveEntry(static_cast<int>(item.usWatch) + 1);
        if (!e || !e->lpfnCallback) {
            trace(__LINE__, "lfCallback- event for a listener that is gone dropped: ", name);
            continue;
        }
        std::memcpy(text, name, length + 1);
        e->lpfnCallback(static_cast<int>(item.usWatch) + 1, e->szAdapter, text);
    }
}

EXIT_CALL_BLOCK *ProfileMap(EXIT_CALL_BLOCK *block, void *profileInfo) {
    static pthread_mutex_t profiling = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&profiling);
    __atomic_store_n(&pprofInfo, profileInfo, __ATOMIC_RELEASE);
    RunMap(block);
    __atomic_store_n(&pprofInfo, static_cast<void *>(nullptr), __ATOMIC_RELEASE);
    pthread_mutex_unlock(&profiling);
    return block;
}

int DoLauncherBLF(CARDINFO *card, const void *source) {
    if (!card || !source) return 1;
    uint8_t pair[20] = {};
    std::memcpy(pair, static_cast<const uint8_t *>(source) + 108, 4);
    std::memcpy(pair + 4, static_cast<const uint8_t *>(source) + 4, 4);
    std::memcpy(reinterpret_cast<uint8_t *>(card) + CARDINFO_RESULT_OFFSET, pair, sizeof pair);
    return 1;
}

}  // extern "C"
