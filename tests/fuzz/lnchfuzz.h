// The launcher state the service targets start from: the watches of the
// example system file loaded, as at start-up.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "fuzzhelp.h"
#include "lnchglob.h"

// Watch records are 4-byte aligned (their stored layout), so every other
// watch's card pointers are not 8-byte aligned: the leak checker has to
// look at such words too, or it takes those cards for lost.
extern "C" const char* __lsan_default_options() { return "use_unaligned=1"; }

namespace fuzzhelp {

inline void LoadExampleWatches() {
  snprintf(gszQuorHomeDir, sizeof gszQuorHomeDir, "%s", ScratchDir().c_str());
  se.pWatches = static_cast<EVENT_TRIGGER**>(calloc(1, sizeof(EVENT_TRIGGER*)));
  if (processZpfFile("", QUOR_FUZZ_CORPUS "/zpf/demo.zpf", &se) != 1 || se.dwWatchCount == 0) {
    fprintf(stderr, "fuzz: the example watches do not load: %s\n", gszZpfError);
    abort();
  }
}

}  // namespace fuzzhelp
