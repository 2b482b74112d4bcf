// lnchworkseam.h - calls of the map-run worker into other units: the
// resource manager's run entries (quorrmgr.h), and, built later, the monitor
// service and the activity record of a failed run.  Final signatures;
// lnchworkseam.cpp holds weak stand-ins for those built later that the real
// definitions replace at link time.
#pragma once

#include <cstdint>

#include "quorio.h"
#include "threadprm.h"

// Run entries: the resource manager (quorrmgr.h).
#include "quorrmgr.h"
void DoMonitor(THREADPARAM* request, int start);
void PMIOtoLPTP(IOFUNCTABLE* io, MAPSTORUN* run);
