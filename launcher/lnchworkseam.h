// lnchworkseam.h - calls of the map-run worker into units built later: the
// resource manager's run entries, the monitor service, the launcher log's
// map errors and the failure record.  Final signatures; lnchworkseam.cpp
// holds weak stand-ins that the real definitions replace at link time.
#pragma once

#include <cstdint>

#include "quorio.h"
#include "threadprm.h"

// Run entries: the resource manager (quorrmgr.h).
#include "quorrmgr.h"
void DoMonitor(THREADPARAM* request, int start);
void LLogWarningsAndErrors(THREADPARAM* request, uint32_t ms, int failed, int status);
void PMIOtoLPTP(IOFUNCTABLE* io, MAPSTORUN* run);
