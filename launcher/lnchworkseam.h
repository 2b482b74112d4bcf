// lnchworkseam.h - calls of the map-run worker into units built later: the
// resource manager's run entries and the run-map cache.  Final signatures;
// lnchworkseam.cpp holds weak stand-ins that the real definitions replace at
// link time.
#pragma once

#include <cstdint>

#include "quorio.h"
#include "threadprm.h"

// Run entries: the resource manager (quorrmgr.h).
#include "quorrmgr.h"
void DecUsageRunMapTable(uint32_t index);
