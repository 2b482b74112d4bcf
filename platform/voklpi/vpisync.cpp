// vpisync - critical sections, events and threads.
#include "vpisync.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <linux/futex.h>
#include <mutex>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Gives threads a recursive lock, events, thread numbers, and thread start and join, built on
// futexes, the C++ library and pthreads. The lock keeps its whole state in the caller's record and
// sleeps in the kernel only under contention, while an event is a heap object behind an opaque
// handle. Both carry a magic number that is tested before use and cleared on destruction. Thread
// numbers come from one shared counter and tell a critical section who holds it.
constexpr uint32_t kCsMagic = 0x56435331u;  // "VCS1"

// The kernel lets the thread sleep only while *addr still equals expected, so a release just
// before this call makes it return at once instead of missing the wake. It can also return early,
// so the caller has to test the state again.
int futexWait(int32_t* addr, int32_t expected)
{
    return static_cast<int>(syscall(SYS_futex, addr, FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0));
}

void futexWake(int32_t* addr, int count)
{
    syscall(SYS_futex, addr, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

int32_t gnNextThreadId = 0;
thread_local int tnThreadId = 0;

struct VpiEvent {
    uint32_t dwMagic = 0x56455631u;  // "VEV1"
    std::mutex lock;
    std::condition_variable cond;
    bool bSet = false;
    bool bManual = false;
};

VpiEvent* asEvent(VPIHANDLE h)
{
    VpiEvent* e = static_cast<VpiEvent*>(h);
    return (e && e->dwMagic == 0x56455631u) ? e : nullptr;
}

}  // namespace

extern "C" int vpiThreadId(void)
{
    // The number is cached per thread, so the shared counter is touched only on a thread's first
    // call. 0 means not drawn yet, which leaves 0 free to mean no owner in a critical section.
    if (tnThreadId == 0) {
        int n = __atomic_add_fetch(&gnNextThreadId, 1, __ATOMIC_SEQ_CST);
        if (n <= 0) {  // after 2^31 threads: start again at 1
            __atomic_store_n(&gnNextThreadId, 1, __ATOMIC_SEQ_CST);
            n = 1;
        }
        tnThreadId = n;
    }
    return tnThreadId;
}

extern "C" int vpiCriticalSectionInitialize(VPI_CRITICAL_SECTION* cs, uint32_t)
{
    if (!cs)
        return VPI_ERR_NULL;
    __atomic_store_n(&cs->nState, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&cs->nOwner, 0, __ATOMIC_SEQ_CST);
    cs->nRecursion = 0;
    cs->qwReserved = 0;
    // Written last, so a thread that finds the magic in Enter also sees the cleared state.
    __atomic_store_n(&cs->dwMagic, kCsMagic, __ATOMIC_SEQ_CST);
    return VPI_OK;
}

extern "C" int vpiCriticalSectionEnter(VPI_CRITICAL_SECTION* cs)
{
    if (!cs)
        return VPI_ERR_NULL;
    if (__atomic_load_n(&cs->dwMagic, __ATOMIC_ACQUIRE) != kCsMagic)
        return VPI_ERR_HANDLE;
    const int self = vpiThreadId();
    // A relaxed load is enough: only this thread stores its own number here, so a stale value can
    // name another thread but not give a false match.
    if (__atomic_load_n(&cs->nOwner, __ATOMIC_RELAXED) == self) {
        ++cs->nRecursion;
        return VPI_OK;
    }
    int32_t c = 0;
    if (!__atomic_compare_exchange_n(&cs->nState, &c, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        // State 2 tells the holder that somebody sleeps. Example: the holder has set 1, the
        // exchange here returns 1 and leaves 2, and this thread sleeps; Leave then stores 0 and
        // wakes it, and the next exchange returns 0, which means the lock is taken. It is held as
        // 2 although perhaps nobody waits, which costs at most a needless wake.
        if (c != 2)
            c = __atomic_exchange_n(&cs->nState, 2, __ATOMIC_ACQUIRE);
        while (c != 0) {
            futexWait(&cs->nState, 2);
            c = __atomic_exchange_n(&cs->nState, 2, __ATOMIC_ACQUIRE);
        }
    }
    __atomic_store_n(&cs->nOwner, self, __ATOMIC_RELAXED);
    cs->nRecursion = 1;
    return VPI_OK;
}

extern "C" int vpiCriticalSectionLeave(VPI_CRITICAL_SECTION* cs)
{
    if (!cs)
        return VPI_ERR_NULL;
    if (__atomic_load_n(&cs->dwMagic, __ATOMIC_ACQUIRE) != kCsMagic)
        return VPI_ERR_HANDLE;
    if (__atomic_load_n(&cs->nOwner, __ATOMIC_RELAXED) != vpiThreadId())
        return VPI_ERR_FAIL;
    if (--cs->nRecursion > 0)
        return VPI_OK;
    // Cleared while the lock is still held; after the release a new holder may already have stored
    // its number, and this store would wipe it.
    __atomic_store_n(&cs->nOwner, 0, __ATOMIC_RELAXED);
    // From 1 the subtraction frees the lock without a system call. From 2 it leaves 1, so 0 is
    // stored before one sleeper is woken.
    if (__atomic_fetch_sub(&cs->nState, 1, __ATOMIC_RELEASE) != 1) {
        __atomic_store_n(&cs->nState, 0, __ATOMIC_RELEASE);
        futexWake(&cs->nState, 1);
    }
    return VPI_OK;
}

extern "C" int vpiCriticalSectionDestroy(VPI_CRITICAL_SECTION* cs)
{
    if (!cs)
        return VPI_ERR_NULL;
    if (__atomic_load_n(&cs->dwMagic, __ATOMIC_ACQUIRE) != kCsMagic)
        return VPI_ERR_HANDLE;
    __atomic_store_n(&cs->dwMagic, 0u, __ATOMIC_SEQ_CST);
    return VPI_OK;
}

extern "C" VPIHANDLE vpiEventCreate(void*, int manualReset, int initialState, const char*)
{
    VpiEvent* e = new (std::nothrow) VpiEvent;
    if (!e)
        return nullptr;
    e->bManual = manualReset != 0;
    e->bSet = initialState != 0;
    return e;
}

extern "C" int vpiEventSet(VPIHANDLE h)
{
    VpiEvent* e = asEvent(h);
    if (!e)
        return VPI_ERR_HANDLE;
    // Notified under the lock: a waiter that wakes may destroy the event at
    // once, so the setter must be done with it before the lock is free.
    std::lock_guard<std::mutex> g(e->lock);
    e->bSet = true;
    // A manual-reset event lets every waiter through, an auto-reset event just the one that
    // consumes it.
    if (e->bManual)
        e->cond.notify_all();
    else
        e->cond.notify_one();
    return VPI_OK;
}

extern "C" int vpiEventReset(VPIHANDLE h)
{
    VpiEvent* e = asEvent(h);
    if (!e)
        return VPI_ERR_HANDLE;
    std::lock_guard<std::mutex> g(e->lock);
    e->bSet = false;
    return VPI_OK;
}

extern "C" int vpiEventDestroy(VPIHANDLE h)
{
    VpiEvent* e = asEvent(h);
    if (!e)
        return h ? VPI_ERR_HANDLE : VPI_OK;
    e->dwMagic = 0;
    delete e;
    return VPI_OK;
}

extern "C" uint32_t vpiWaitForSingleObject(VPIHANDLE h, uint32_t ms)
{
    VpiEvent* e = asEvent(h);
    if (!e)
        return VPI_WAIT_FAILED;
    std::unique_lock<std::mutex> g(e->lock);
    // Tested before sleeping and after each wake, so an earlier set is seen and a spurious wake is
    // not taken for one. With ms 0 this is a plain poll.
    auto ready = [e] { return e->bSet; };
    if (ms == VPI_INFINITE) {
        e->cond.wait(g, ready);
    } else if (!e->cond.wait_for(g, std::chrono::milliseconds(ms), ready)) {
        return VPI_WAIT_TIMEOUT;
    }
    // Consumed under the lock the wait returned with, so two waiters cannot both take one set.
    if (!e->bManual)
        e->bSet = false;
    return VPI_WAIT_OBJECT_0;
}

extern "C" size_t vpiThreadDefaultStackSize(void)
{
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_attr_init(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size ? size : 8u * 1024u * 1024u;
}

extern "C" int vpiThreadCreate(VPI_THREAD_ID* pTid, VPI_THREAD_ROUTINE routine, void* argument,
                               uint32_t flags, size_t stackSize)
{
    if (!routine)
        return EINVAL;
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0)
        return rc;
    if (flags & VPI_THREAD_DETACHED)
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (flags & VPI_THREAD_SYSTEM_SCOPE)
        pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);  // advisory; Linux has only this scope
    if (stackSize) {
        // pthreads refuses sizes below its minimum, so a small request is raised rather than
        // failed.
        if (stackSize < static_cast<size_t>(PTHREAD_STACK_MIN))
            stackSize = PTHREAD_STACK_MIN;
        rc = pthread_attr_setstacksize(&attr, stackSize);
        if (rc != 0) {
            pthread_attr_destroy(&attr);
            return rc;
        }
    }
    pthread_t tid;
    rc = pthread_create(&tid, &attr, routine, argument);
    pthread_attr_destroy(&attr);
    if (rc == 0 && pTid)
        *pTid = static_cast<VPI_THREAD_ID>(tid);
    return rc;
}

extern "C" int vpiThreadJoin(VPI_THREAD_ID tid)
{
    return pthread_join(static_cast<pthread_t>(tid), nullptr);
}
