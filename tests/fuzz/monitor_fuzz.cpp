// The monitor service's requests: the input is the byte stream a monitor
// client sends (4-byte requests, the start text asked for by a first byte
// '1', cut anywhere); the launcher's connection thread serves it to the end.
#include <cstdio>
#include <string>

#include "lnchglob.h"
#include "lnchsock.h"
#include "svcconn.h"

namespace {
EVENT_TRIGGER gWatches[3];
std::string gMapFiles[3];
EVENT_TRIGGER* gCell = gWatches;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (int i = 0; i < 3; ++i) {
    gMapFiles[i] = "maps/map" + std::to_string(i) + ".kvb";
    gWatches[i].pszMapFile = gMapFiles[i].c_str();
    snprintf(gWatches[i].szComponent, sizeof gWatches[i].szComponent, "watch%d", i);
    gWatches[i].usInputs = static_cast<uint16_t>(i);
    gWatches[i].usOutputs = 1;
  }
  se.pWatches = &gCell;
  se.dwWatchCount = 3;
  InitSocketStuff();
  InitStartBuf();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzhelp::ServeConnection(MonitorSockThread, data, size);
  return 0;
}
