// Status counters: the record quorStat and its only writer DoStat.
#pragma once

#include <cstdint>

#include "quorstat.h"
#include "threadprm.h"

extern QUORSTAT quorStat;

// Applies one change of kind `kind` (low 16 bits) under gmtStatus and hands
// it to the event recorders: 1, or 0 when the launcher and its service
// threads are stopping (nothing changed).
extern "C" int DoStat(int kind, long value, THREADPARAM* request = nullptr);
// Word 5, maps running now (read without the lock).
long GetStatMapsRunning();
// One word of the record, read without the lock.
uint32_t GetStatWord(int word);

// Event recorders of the status service, record mode 1 when called here.
void* DoEventRunningMaps(THREADPARAM* request, int value, int mode, uint32_t* size, uint32_t* count);
void* DoEventFailures(THREADPARAM* request, int value, int mode, uint32_t* size, uint32_t* count);
void* DoEventInitPending(THREADPARAM* request, int value, int mode, uint32_t* size, uint32_t* count);
void* DoEventWatches(THREADPARAM* request, int value, int mode, uint32_t* size, uint32_t* count);
void* DoEventWatchDirs(THREADPARAM* request, int value, int mode, uint32_t* size, uint32_t* count);
void* DoEventExits(THREADPARAM* request, int value, int mode, uint32_t* size, uint32_t* count);
void* DoEventFunctionFailures(THREADPARAM* request, int value, int mode, uint32_t* size, uint32_t* count);
int SendStateChange(int state);
