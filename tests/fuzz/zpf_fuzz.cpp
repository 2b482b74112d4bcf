// The system-file reader of the launcher: the input is a system file
// (*.zpf) of any record version, loaded into a fresh watch table as at
// start-up, then given back as at stop.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzhelp.h"
#include "lnchglob.h"

namespace {

void resetWatchTable() {
  for (uint32_t i = 0; i < kMaxWatches; ++i) {
    if (ttr[i].bLocksCreated) {
      DeleteCriticalSection(&ttr[i].csPending);
      DeleteCriticalSection(&ttr[i].csRequests);
      ttr[i].bLocksCreated = 0;
    }
  }
  if (se.pWatches != nullptr) {
    DestroyTriggers();
    FreePET(se.pWatches, se.dwWatchCount);
  }
  se = SYSTEM_EVENTS{};
  gnZpfWatchIndex = 0;
  gszZpfError[0] = '\0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    snprintf(gszQuorHomeDir, sizeof gszQuorHomeDir, "%s", fuzzhelp::ScratchDir().c_str());
    return true;
  }();
  (void)ready;
  const std::string path = fuzzhelp::WriteScratch("fuzz.zpf", data, size);
  se.pWatches = static_cast<EVENT_TRIGGER**>(calloc(1, sizeof(EVENT_TRIGGER*)));
  const int rc = processZpfFile("", path.c_str(), &se);
  if (rc != 1 && gszZpfError[0] == '\0') abort();  // a refusal says why
  if (se.dwWatchCount > kMaxWatches) abort();
  resetWatchTable();
  return 0;
}
