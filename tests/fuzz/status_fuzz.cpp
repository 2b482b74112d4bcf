// The status service's request framing: the input is the byte stream a
// status client sends (length-prefixed requests of any type, cut anywhere);
// the launcher's connection thread serves it to the end.  The watches of a
// system file are loaded first, so that the reports have records to carry.
#include <cstdlib>

#include "lnchfuzz.h"
#include "lnchsock.h"
#include "svcconn.h"

// As at start-up: the watches read, then the client table set up.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzhelp::LoadExampleWatches();
  if (InitEventLogStuff() != 1) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzhelp::ServeConnection(StatSockThread, data, size);
  return 0;
}
