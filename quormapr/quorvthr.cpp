// quorvthr - the engine's worker threads: the pool record supplied through
// prvt, its workers (CallValidationRoutine) and the three I/O-table slots
// through which the engine dispatches, ends and waits for jobs.
#include "quorvthr.h"

#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quorutil.h"

ENGINETHREADPOOL *prvt;
int32_t bvthreadAlive;

namespace {

constexpr const char *kSrc = "quorvthr";
// ENGINETHREADSLOT.bStarted: 0 no worker, 1 the worker takes jobs, 2 it is
// leaving.
constexpr int32_t kWorkerWaiting = 1, kWorkerLeaving = 2;

void trace(long line, const char *text, long error = 0) { fnDoDebug(kSrc, line, error, text, "", 1); }

ENGINETHREADPOOL *pool() { return __atomic_load_n(&prvt, __ATOMIC_ACQUIRE); }
bool alive() { return __atomic_load_n(&bvthreadAlive, __ATOMIC_ACQUIRE) != 0; }

int32_t load(const int32_t &v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
void store(int32_t &v, int32_t value) { __atomic_store_n(&v, value, __ATOMIC_RELEASE); }

struct PoolLock {
    ENGINETHREADPOOL *p;
    bool held;
    explicit PoolLock(ENGINETHREADPOOL *pool) : p(pool), held(vpiCriticalSectionEnter(&pool->lock) == VPI_OK) {}
    ~PoolLock() {
        if (held) vpiCriticalSectionLeave(&p->lock);
    }
};

void sleepMicro(long us) {
    timespec ts{0, us * 1000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Hands a job to a slot whose worker waits; under the pool lock.
int32_t dispatch(ENGINETHREADSLOT *slot, LPFN_ENGINE_ROUTINE routine, void *argument) {
    slot->lpfnRoutine = routine;
    slot->pArgument = argument;
    store(slot->bRunning, 1);
    store(slot->bBusy, 1);
    vpiEventSet(slot->hStart);
    return slot->nIndex + 1;
}

// One more slot with its worker, under the pool lock; NULL when none can be
// made (the pool is then as it was).  The array grows whenever no slot is
// left beyond the new one, so a new slot always lies inside it.
ENGINETHREADSLOT *addWorker(ENGINETHREADPOOL *p) {
    if (p->nUsed < 0 || p->nCapacity < 0 || p->nUsed > p->nCapacity) return nullptr;
    if (p->nUsed + 1 >= p->nCapacity) {
        const size_t capacity = static_cast<size_t>(p->nCapacity) + ENGINETHREAD_GROWTH;
        auto *grown = static_cast<ENGINETHREADSLOT *>(std::realloc(p->pSlots, capacity * sizeof(ENGINETHREADSLOT)));
        if (!grown) {
            trace(__LINE__, "ThreadStart- Unable To Grow The Engine Thread Pool.", ENOMEM);
            return nullptr;
        }
        std::memset(grown + p->nCapacity, 0, ENGINETHREAD_GROWTH * sizeof(ENGINETHREADSLOT));
        p->pSlots = grown;
        p->nCapacity = static_cast<int32_t>(capacity);
    }
    ENGINETHREADSLOT *slot = &p->pSlots[p->nUsed];
    std::memset(slot, 0, sizeof *slot);
    slot->pPool = p;
    slot->nIndex = p->nUsed;
    slot->hStart = vpiEventCreate(nullptr, 0, 0, nullptr);
    slot->hDone = vpiEventCreate(nullptr, 0, 0, nullptr);
    int rc = slot->hStart && slot->hDone ? 0 : ENOMEM;
    if (rc == 0) rc = vpiThreadCreate(nullptr, CallValidationRoutine, slot, VPI_THREAD_DETACHED | VPI_THREAD_SYSTEM_SCOPE, 0);
    if (rc != 0) {
        // A slot without a worker would take jobs that never run.
        trace(__LINE__, "ThreadStart- Unable To Start An Engine Worker Thread.", rc);
        if (slot->hStart) vpiEventDestroy(slot->hStart);
        if (slot->hDone) vpiEventDestroy(slot->hDone);
        std::memset(slot, 0, sizeof *slot);
        return nullptr;
    }
    ++p->nUsed;
    // The worker reads its slot once before it marks itself started; until
    // then the lock (and so the array) stays where it is.
    while (!load(slot->bStarted)) sleepMicro(2000);
    return slot;
}

}  // namespace

extern "C" {

int32_t ThreadStart(IOSTATE *, LPFN_ENGINE_ROUTINE lpfnRoutine, void *pArg) {
    ENGINETHREADPOOL *p = pool();
    if (!p || !lpfnRoutine) return 0;
    PoolLock lock(p);
    if (!lock.held) return 0;
    for (int32_t i = 0; p->pSlots && i < p->nUsed; ++i)
        if (!load(p->pSlots[i].bBusy) && load(p->pSlots[i].bStarted) == kWorkerWaiting)
            return dispatch(&p->pSlots[i], lpfnRoutine, pArg);
    if (!alive()) return 0;
    ENGINETHREADSLOT *slot = addWorker(p);
    return slot ? dispatch(slot, lpfnRoutine, pArg) : 0;
}

int32_t ThreadEnd(IOSTATE *, int32_t nId) {
    ENGINETHREADPOOL *p = pool();
    if (!p) return 0;
    PoolLock lock(p);
    if (!lock.held || nId < 1 || nId > p->nUsed || !p->pSlots) return 0;
    ENGINETHREADSLOT *slot = &p->pSlots[nId - 1];
    store(slot->bRunning, 0);
    vpiEventSet(slot->hDone);
    return nId;
}

int32_t ThreadsWait(IOSTATE *, int32_t *pIds, int32_t nCount) {
    if (nCount <= 0) return 1;
    ENGINETHREADPOOL *p = pool();
    if (!p || !pIds) return 0;
    // Every id is checked before anything is waited for; a job listed twice
    // is waited for once (its done event is consumed by the wait).
    std::vector<int32_t> ids;
    std::vector<VPIHANDLE> done;
    {
        PoolLock lock(p);
        if (!lock.held) return 0;
        for (int32_t i = 0; i < nCount; ++i) {
            const int32_t id = pIds[i];
            if (id < 1 || id > p->nUsed || !p->pSlots) return 0;
            bool seen = false;
            for (int32_t k : ids) seen = seen || k == id;
            if (seen) continue;
            ids.push_back(id);
            done.push_back(p->pSlots[id - 1].hDone);
        }
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        vpiWaitForSingleObject(done[i], VPI_INFINITE);
        PoolLock lock(p);
        store(p->pSlots[ids[i] - 1].bBusy, 0);
    }
    return 1;
}

void *CallValidationRoutine(void *pSlot) {
    auto *slot = static_cast<ENGINETHREADSLOT *>(pSlot);
    // The slot may move when the array grows: only its pool, index and
    // start event are taken from it here, while ThreadStart holds the lock.
    ENGINETHREADPOOL *p = slot->pPool;
    const int32_t index = slot->nIndex;
    VPIHANDLE start = slot->hStart;
    store(slot->bStarted, kWorkerWaiting);
    ENGINETHREADSLOT *own = nullptr;
    for (;;) {
        const bool woken = vpiWaitForSingleObject(start, VPI_INFINITE) == VPI_WAIT_OBJECT_0;
        // A job dispatched before bvthreadAlive was cleared still runs (its
        // run waits for its end); the worker leaves once woken without one.
        // Leaving is decided under the lock, so no job is dispatched to a
        // worker that goes.
        LPFN_ENGINE_ROUTINE routine = nullptr;
        void *argument = nullptr;
        {
            PoolLock lock(p);
            ENGINETHREADSLOT &mine = p->pSlots[index];
            routine = mine.lpfnRoutine;
            argument = mine.pArgument;
            mine.lpfnRoutine = nullptr;
            mine.pArgument = nullptr;
            if (!routine && (!woken || !alive())) {
                store(mine.bStarted, kWorkerLeaving);
                own = &mine;
            }
        }
        if (own) break;
        if (routine) routine(argument);
    }
    // The worker's last touch of the pool (the array does not move once
    // bvthreadAlive is clear): its supplier may release the slot's events
    // once this is 0.
    store(own->bStarted, 0);
    return nullptr;
}

int InitVThreadStuff(void) { return 1; }

void TerminateVThreadStuff(void) {}

}  // extern "C"
