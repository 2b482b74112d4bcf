// quorioseam.cpp - weak stand-ins for the hooks of quorioseam.h.  Each is
// replaced by the real definition once its unit is part of the build.
#include "quorioseam.h"


#define QUOR_WEAK __attribute__((weak))

extern "C" {

// DoStat and the request fields are defined with the status counters and
// the map-run requests of the launcher.

// Without a pool record no worker takes a job: the engine works on the
// calling thread.
QUOR_WEAK int32_t ThreadStart(IOSTATE *, LPFN_ENGINE_ROUTINE, void *) { return 0; }
QUOR_WEAK int32_t ThreadEnd(IOSTATE *, int32_t) { return 0; }
QUOR_WEAK int32_t ThreadsWait(IOSTATE *, int32_t *, int32_t nCount) { return nCount <= 0 ? 1 : 0; }

}  // extern "C"
