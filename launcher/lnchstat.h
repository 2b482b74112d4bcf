// Status counters: the record quorStat and its only writer DoStat.
#pragma once

#include <cstdint>

#include "quorcount.h"
#include "quorstat.h"
#include "threadprm.h"

extern QUORSTAT quorStat;

// DoStat (quorcount.h) applies each change under gmtStatus; it changes
// nothing once the launcher and its service threads are stopping.
// GetStatMapsRunning is word 5.
// One word of the record, read without the lock.
uint32_t GetStatWord(int word);
// A step of the system clock by `moved` seconds: the start time moves with
// it, so the up time stays the time the launcher has run (a step back of
// more than that made it wrap round to years).
void lnchStatClockStepped(long moved);

// Event recorders of the status service, record mode 1 when called here.
void* DoEventRunningMaps(THREADPARAM* request, int value, int mode, uint32_t* size, uint32_t* count);
void* DoEventFailures(THREADPARAM* request, int value, int mode, uint32_t* size, uint32_t* count);
void* DoEventInitPending(THREADPARAM* request, int value, int mode, uint32_t* size, uint32_t* count);
void* DoEventWatches(THREADPARAM* request, int value, int mode, uint32_t* size, uint32_t* count);
void* DoEventWatchDirs(THREADPARAM* request, int value, int mode, uint32_t* size, uint32_t* count);
void* DoEventExits(THREADPARAM* request, int value, int mode, uint32_t* size, uint32_t* count);
void* DoEventFunctionFailures(THREADPARAM* request, int value, int mode, uint32_t* size, uint32_t* count);
// How many of the newest failed runs, and of the newest function failures,
// the failure reports keep (the older ones are dropped); tests may lower it.
extern uint32_t gnFailuresKept;
int SendStateChange(int state);
// A stop taken (by the control service or a signal) is told at once, as a
// pause is: the state says stopping from then on, not running until the
// main thread takes the stop up.  A launcher stopping or stopped already
// keeps its state.
void lnchStopTaken();
// Kind 6, an open or a commit waiting for a file another process holds
// (change +1 as the wait begins, -1 as it ends): the run's activity shows
// the wait and the file's name meanwhile, then what it showed before.
void lnchShowFileWait(THREADPARAM* request, int change);
