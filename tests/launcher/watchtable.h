// The launcher's watch table emptied between two loads of system files: the
// watches' locks, trigger table and records given back, every run state
// cleared.
#pragma once

#include <cstring>

#include "lnchglob.h"

inline void resetWatchTable() {
  for (uint32_t i = 0; i < kMaxWatches; ++i) {
    if (ttr[i].bLocksCreated) {
      DeleteCriticalSection(&ttr[i].csPending);
      DeleteCriticalSection(&ttr[i].csRequests);
    }
  }
  if (se.pWatches != nullptr) {
    DestroyTriggers();
    FreePET(se.pWatches, se.dwWatchCount);
  }
  memset(static_cast<void*>(ttr), 0, sizeof ttr);
  se = SYSTEM_EVENTS{};
  gnZpfWatchIndex = 0;
  gszZpfError[0] = '\0';
}
