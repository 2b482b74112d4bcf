/*
 * The engine's worker threads: a pool through which the map engine hands
 * pieces of a run to other threads (slots 15, 16 and 23 of the I/O function
 * table: ThreadStart, ThreadEnd, ThreadsWait).
 *
 * The pool record is process-wide, reached through the exported prvt, and
 * belongs to whoever supplies it: a library loaded into the process (or a
 * program linked with the map-run code) that wants the engine's work spread
 * over threads zeroes a record, initialises its lock
 * (vpiCriticalSectionInitialize), points prvt at it and sets bvthreadAlive.
 * Nothing in the system does so: without a pool ThreadStart takes no job
 * and the engine does its work on the calling thread.  Workers are started
 * on demand, one per slot, and live while bvthreadAlive is set.  To end
 * them (once, when the pool is no longer wanted): clear bvthreadAlive and
 * set every used slot's start event; a worker finishes the job it was
 * given and clears its slot's started flag as its last act, after which
 * the slot, its events and the record may be released.
 *
 * A RUN request hands its caller's pool on (RUNMAPINSTANCE.pThreadPool),
 * and RunMap in a launcher run points prvt at it.
 */
#ifndef QUOR_QUORVTHR_H
#define QUOR_QUORVTHR_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#include "quorio.h"
#include "vpisync.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ENGINETHREADSLOT_SIZE 56
#define ENGINETHREADPOOL_SIZE 40
#define ENGINETHREAD_GROWTH 20      /* slots added each time the array grows */

struct ENGINETHREADPOOL;

/* One worker of the pool, 56 bytes.  running, busy and started are read and
 * written atomically (__atomic builtins); the rest changes only under the
 * pool lock. */
typedef struct ENGINETHREADSLOT {
    struct ENGINETHREADPOOL *pPool; /*  0  the pool the slot belongs to */
    LPFN_ENGINE_ROUTINE lpfnRoutine; /*  8  the job's routine */
    VPIHANDLE hStart;               /* 16  set to wake the worker for a job */
    VPIHANDLE hDone;                /* 24  set when the job has ended (ThreadEnd) */
    void     *pArgument;            /* 32  handed to the routine */
    int32_t   bRunning;             /* 40  1 from dispatch until ThreadEnd */
    int32_t   bBusy;                /* 44  1 from dispatch until ThreadsWait saw the end */
    int32_t   bStarted;             /* 48  1 while the slot's worker takes jobs, 2 while it leaves, 0 after */
    int32_t   nIndex;               /* 52  the slot's index; its pool id is nIndex + 1 */
} ENGINETHREADSLOT;

/* The pool record, 40 bytes; its address is its lock's. */
typedef struct ENGINETHREADPOOL {
    VPI_CRITICAL_SECTION lock;      /*  0 */
    ENGINETHREADSLOT *pSlots;       /* 24  capacity slots, the first used have a worker */
    int32_t   nUsed;                /* 32 */
    int32_t   nCapacity;            /* 36 */
} ENGINETHREADPOOL;

/* The pool of the process (NULL: none) and whether its workers live. */
extern ENGINETHREADPOOL *prvt;
extern int32_t bvthreadAlive;

/* Slot 15: dispatches routine(argument) to a free worker; its pool id
 * (1 and up), or 0 when no worker can take the job (no pool, no free slot
 * and bvthreadAlive clear, no memory or thread).  The routine runs on the
 * worker and must end its job with ThreadEnd. */
int32_t ThreadStart(IOSTATE *io, LPFN_ENGINE_ROUTINE lpfnRoutine, void *pArg);
/* Slot 16: marks the job of pool id nId ended; nId, or 0 for an id that
 * names no used slot. */
int32_t ThreadEnd(IOSTATE *io, int32_t nId);
/* Slot 23: waits until every job of the list has ended and frees their
 * slots; 1 (also for a count of 0 or less), or 0 without waiting when an id
 * names no used slot. */
int32_t ThreadsWait(IOSTATE *io, int32_t *pIds, int32_t nCount);
/* The body of each worker (argument: its slot). */
void *CallValidationRoutine(void *pSlot);

/* Hooks around stand-alone RUN requests, platform-API runs and the
 * launcher's start and stop: the pool is its supplier's, so they have
 * nothing to set up.  InitVThreadStuff returns 1. */
int InitVThreadStuff(void);
void TerminateVThreadStuff(void);

#ifdef __cplusplus
}
#endif

static_assert(sizeof(ENGINETHREADSLOT) == ENGINETHREADSLOT_SIZE, "ENGINETHREADSLOT is 56 bytes");
static_assert(offsetof(ENGINETHREADSLOT, lpfnRoutine) == 8, "ENGINETHREADSLOT routine");
static_assert(offsetof(ENGINETHREADSLOT, hStart) == 16, "ENGINETHREADSLOT start event");
static_assert(offsetof(ENGINETHREADSLOT, hDone) == 24, "ENGINETHREADSLOT done event");
static_assert(offsetof(ENGINETHREADSLOT, pArgument) == 32, "ENGINETHREADSLOT argument");
static_assert(offsetof(ENGINETHREADSLOT, bRunning) == 40, "ENGINETHREADSLOT running");
static_assert(offsetof(ENGINETHREADSLOT, bBusy) == 44, "ENGINETHREADSLOT busy");
static_assert(offsetof(ENGINETHREADSLOT, bStarted) == 48, "ENGINETHREADSLOT started");
static_assert(offsetof(ENGINETHREADSLOT, nIndex) == 52, "ENGINETHREADSLOT index");
static_assert(sizeof(ENGINETHREADPOOL) == ENGINETHREADPOOL_SIZE, "ENGINETHREADPOOL is 40 bytes");
static_assert(offsetof(ENGINETHREADPOOL, pSlots) == 24, "ENGINETHREADPOOL slot array");
static_assert(offsetof(ENGINETHREADPOOL, nUsed) == 32, "ENGINETHREADPOOL used");
static_assert(offsetof(ENGINETHREADPOOL, nCapacity) == 36, "ENGINETHREADPOOL capacity");

#endif
