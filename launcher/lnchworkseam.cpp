// lnchworkseam.cpp - weak stand-ins for lnchworkseam.h until the launcher
// log's map errors and the run-map cache are built.  Run entries are the resource manager's (libquorrmgr).
#include "lnchworkseam.h"

#include "lnchwork.h"

#define WEAK __attribute__((weak))

WEAK void LLogWarningsAndErrors(THREADPARAM*, uint32_t, int, int) {}
WEAK void DecUsageRunMapTable(uint32_t) {}
WEAK void* lpfnJournalFileTrigger;
