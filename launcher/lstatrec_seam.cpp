// Stand-ins for the event recorders of the status service that are not built
// yet: the lists behind the reports of running maps, failures, pending
// requests, watched directories, exits and function failures.  Until they
// are, recording changes nothing and those reports are empty.  Weak, so the
// real recorders replace them at link time.
#include "lnchstat.h"

#define WEAK __attribute__((weak))

namespace {
void* none(uint32_t* size, uint32_t* count) {
  if (size != nullptr) *size = 0;
  if (count != nullptr) *count = 0;
  return nullptr;
}
}  // namespace

WEAK void* DoEventRunningMaps(THREADPARAM*, int, int, uint32_t* s, uint32_t* c) { return none(s, c); }
WEAK void* DoEventFailures(THREADPARAM*, int, int, uint32_t* s, uint32_t* c) { return none(s, c); }
WEAK void* DoEventInitPending(THREADPARAM*, int, int, uint32_t* s, uint32_t* c) { return none(s, c); }
WEAK void* DoEventWatchDirs(THREADPARAM*, int, int, uint32_t* s, uint32_t* c) { return none(s, c); }
WEAK void* DoEventExits(THREADPARAM*, int, int, uint32_t* s, uint32_t* c) { return none(s, c); }
WEAK void* DoEventFunctionFailures(THREADPARAM*, int, int, uint32_t* s, uint32_t* c) { return none(s, c); }
