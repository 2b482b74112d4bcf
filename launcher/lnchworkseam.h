// lnchworkseam.h - calls of the map-run worker into other units: the
// resource manager's run entries (quorrmgr.h), and, built later, the run-map
// cache.  Final signatures; lnchworkseam.cpp holds weak stand-ins for those
// built later that the real definitions replace at link time.
#pragma once

#include <cstdint>

#include "quorio.h"
#include "threadprm.h"

// Run entries: the resource manager (quorrmgr.h).
#include "quorrmgr.h"
void DecUsageRunMapTable(uint32_t index);
