// lnchworkseam.h - calls of the map-run worker into units built later: the
// resource manager's run entries, the launcher log's map errors and the
// run-map cache.  Final signatures; lnchworkseam.cpp holds weak stand-ins that the
// real definitions replace at link time.
#pragma once

#include <cstdint>

#include "quorio.h"
#include "threadprm.h"

// Run entries: the resource manager (quorrmgr.h).
#include "quorrmgr.h"
void LLogWarningsAndErrors(THREADPARAM* request, uint32_t ms, int failed, int status);
void DecUsageRunMapTable(uint32_t index);
