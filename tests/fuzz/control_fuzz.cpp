// The control service's commands: the input is the byte stream a control
// client sends (command codes, the sized commands 5 and 7 with their bodies,
// cut anywhere); the launcher's connection thread serves it to the end, with
// two watches loaded whose trace settings the commands may change.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzhelp.h"
#include "lnchglob.h"
#include "lnchsock.h"
#include "svcconn.h"

namespace {
EVENT_TRIGGER gWatches[2];
std::string gMapFiles[2];
EVENT_TRIGGER* gCell = gWatches;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A home with a map directory; trace paths are judged against it.
  const std::string home = fuzzhelp::ScratchDir();
  snprintf(gszQuorHomeDir, sizeof gszQuorHomeDir, "%s", home.c_str());
  snprintf(gszQuorTmpDir, sizeof gszQuorTmpDir, "%s/tmp", home.c_str());
  mkdir(gszQuorTmpDir, 0700);
  mkdir((home + "/maps").c_str(), 0700);
  for (int i = 0; i < 2; ++i) {
    gMapFiles[i] = home + "/maps/m" + std::to_string(i) + ".kvb";
    gWatches[i].pszMapFile = gMapFiles[i].c_str();
    snprintf(gWatches[i].szComponent, sizeof gWatches[i].szComponent, "w%d", i);
  }
  se.pWatches = &gCell;
  se.dwWatchCount = 2;
  InitSocketStuff();
  InitMapAdapterTraceFlags();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzhelp::ServeConnection(ControlSockThread, data, size);
  // A stop or pause command only sets the flags the main thread acts on;
  // the next input meets a launcher that runs again.
  gnStopLauncher = 0;
  gnPauseLauncher = 0;
  // A watch keeps a trace path only while it traces to a file, and one that
  // fits the record it is given back in.
  for (uint32_t w = 0; w < 2; ++w) {
    const char* path = ttr[w].pszTracePath;
    if (path != nullptr && (ttr[w].bTraceMode != 3 || strlen(path) >= sizeof(MAPADAPTERTRACE::szPath))) abort();
  }
  return 0;
}
