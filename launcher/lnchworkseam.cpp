// lnchworkseam.cpp - weak stand-ins for lnchworkseam.h until the resource
// manager's run entries, the monitor service, the launcher log's map errors,
// the failure record, the adapter trace banner and the run-map cache are
// built.  The resource manager stand-in accepts every run.
#include "lnchworkseam.h"

#include <atomic>

#include "lnchwork.h"

#define WEAK __attribute__((weak))

WEAK void DoMonitor(THREADPARAM*, int) {}
WEAK void LLogWarningsAndErrors(THREADPARAM*, uint32_t, int, int) {}
WEAK void PMIOtoLPTP(IOFUNCTABLE*, MAPSTORUN* run) {
  if (run) run->nActivityCard = 0;
}
WEAK int WriteMapAdapterTrace(THREADPARAM*, const char*, int, int) { return 0; }
WEAK void DecUsageRunMapTable(uint32_t) {}
WEAK void* lpfnJournalFileTrigger;
