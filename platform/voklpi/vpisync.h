/* vpisync.h - critical sections, events and threads of libvoklpi. */
#ifndef VPISYNC_H
#define VPISYNC_H

#include "vpibase.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A critical section lives inside the caller's record (24 bytes, so that it
 * fits where records embed it) and needs no allocation: a recursive lock the
 * owning thread may enter again, leaving it as often as it entered. */
typedef struct VPI_CRITICAL_SECTION {
    int32_t  nState;      /* 0 free, 1 held, 2 held with waiters */
    int32_t  nOwner;      /* vpiThreadId() of the holder, 0 none */
    int32_t  nRecursion;  /* entries of the holder */
    uint32_t dwMagic;     /* set by Initialize, cleared by Destroy */
    uint64_t qwReserved;
} VPI_CRITICAL_SECTION;

/* Each returns 0, or VPI_ERR_NULL / VPI_ERR_HANDLE (not initialised) /
 * VPI_ERR_FAIL (leave by a thread that does not hold it). */
int vpiCriticalSectionInitialize(VPI_CRITICAL_SECTION* cs, uint32_t flags);
int vpiCriticalSectionEnter(VPI_CRITICAL_SECTION* cs);
int vpiCriticalSectionLeave(VPI_CRITICAL_SECTION* cs);
int vpiCriticalSectionDestroy(VPI_CRITICAL_SECTION* cs);

/* Events. vpiEventCreate(attributes, manual reset, initially set, name):
 * the system passes all four as 0, which gives an auto-reset event that is
 * latched: a set before the wait is not lost, and one wait consumes it.
 * A manual-reset event stays set until vpiEventReset. */
#define VPI_INFINITE      0xFFFFFFFFu
#define VPI_WAIT_OBJECT_0 0u
#define VPI_WAIT_TIMEOUT  0x102u
#define VPI_WAIT_FAILED   0xFFFFFFFFu
VPIHANDLE vpiEventCreate(void* attributes, int manualReset, int initialState, const char* name);
int vpiEventSet(VPIHANDLE event);
int vpiEventReset(VPIHANDLE event);
int vpiEventDestroy(VPIHANDLE event);
/* Waits up to ms milliseconds (VPI_INFINITE: no time-out); returns
 * VPI_WAIT_OBJECT_0, VPI_WAIT_TIMEOUT or VPI_WAIT_FAILED. */
uint32_t vpiWaitForSingleObject(VPIHANDLE event, uint32_t ms);

/* Threads. */
typedef void* (*VPI_THREAD_ROUTINE)(void* argument);
typedef uint64_t VPI_THREAD_ID;
#define VPI_THREAD_DETACHED     0x1u  /* nobody joins the thread */
#define VPI_THREAD_SYSTEM_SCOPE 0x2u  /* system contention scope (advisory) */
/* Starts routine(argument) on a new thread. stackSize 0 is the default size.
 * Returns 0 and the thread's id in *pTid (may be NULL), or an errno value. */
int vpiThreadCreate(VPI_THREAD_ID* pTid, VPI_THREAD_ROUTINE routine, void* argument,
                    uint32_t flags, size_t stackSize);
/* Waits for a thread created without VPI_THREAD_DETACHED; 0 or an errno. */
int vpiThreadJoin(VPI_THREAD_ID tid);
/* The default stack size of new threads in bytes. */
size_t vpiThreadDefaultStackSize(void);
/* The calling thread's number as the platform interface counts threads:
 * 1 for the first thread that asks, then 2, 3, ... (never 0). */
int vpiThreadId(void);

#ifdef __cplusplus
}
#endif

#endif
