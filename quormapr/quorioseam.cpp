// quorioseam.cpp - weak stand-ins for the hooks of quorioseam.h.  Each is
// replaced by the real definition once its unit is part of the build.
#include "quorioseam.h"


#define QUOR_WEAK __attribute__((weak))

extern "C" {

QUOR_WEAK int GetInputBuffer(const char *, IOSTATE *, int32_t) { return 0; }
QUOR_WEAK int SetOutputBuffer(const char *, IOSTATE *, int32_t) { return 0; }
// DoStat and the request fields are defined with the status counters and
// the map-run requests of the launcher.

}  // extern "C"
