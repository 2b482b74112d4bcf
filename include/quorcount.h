// The status counters the map-run code raises: the engine calls these, the
// program it runs in keeps the record (the launcher's quorStat, lnchstat).
#pragma once

#include "threadprm.h"

// Applies one change of kind `kind` (low 16 bits) to the status record and
// hands it to its event recorders: 1, or 0 when the program is stopping and
// nothing changed.  The map-run code raises 6 (an input card waits for its
// file or its target, counted nowhere) and 14 (a function failure, its
// record handed over in the request).
extern "C" int DoStat(int kind, long value, THREADPARAM* request = nullptr);
// Maps running now (read without the lock).
long GetStatMapsRunning();
