// lnchworkseam.h - calls of the map-run worker into units built later: the
// resource manager's run entries, the monitor service, the launcher log's
// map errors, the failure record, the adapter trace banner and the run-map
// cache.  Final signatures; lnchworkseam.cpp holds weak stand-ins that the
// real definitions replace at link time.
#pragma once

#include <cstdint>

#include "quorio.h"
#include "threadprm.h"

extern "C" {
// The run entry id, or -1 when the resource manager refuses the run.
int64_t RMAddRunEntry(void* hrm, uint32_t watch, CARDINFO* cards, uint16_t cardCount, const char* auditPath,
                      const char* enginePath, uint32_t instance, int pid, uint16_t priority, uint64_t tid,
                      uint32_t* pendingIds, uint8_t* deleteFlags);
int RMRemoveRunEntry(void* hrm, int64_t runEntry, int pid);
int RMRemovePendingEntry(void* hpt, int64_t pending, int pid);
}
void DoMonitor(THREADPARAM* request, int start);
void LLogWarningsAndErrors(THREADPARAM* request, uint32_t ms, int failed, int status);
void PMIOtoLPTP(IOFUNCTABLE* io, MAPSTORUN* run);
int WriteMapAdapterTrace(THREADPARAM* request, const char* map, int exe, int start);
void DecUsageRunMapTable(uint32_t index);
